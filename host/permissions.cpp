/*
 * Translates between permission names and bit numbers, and builds permission sets and overwrites
 * from names or from the API's text. Lookups by name go through bit_of(), which tries the flags
 * and then the aliases; getters and setters reach it through require_bit(), which turns an unknown
 * name into an exception. Both tables are filled from the header's macro lists on first use, so a
 * flag added there shows up here without further edits.
 */
#include "host/permissions.hpp"

#include <charconv>
#include <stdexcept>

namespace host {

namespace {

// The name views a string literal made by the macro's #name, so it never dangles.
struct Alias {
    std::string_view name;
    int bit;
};

const std::vector<Alias>& aliases() {
    static const std::vector<Alias> table = {
#define HOST_ALIAS_ROW(name, bit) {#name, bit},
        HOST_PERMISSION_ALIASES(HOST_ALIAS_ROW)
#undef HOST_ALIAS_ROW
    };
    return table;
}

int require_bit(std::string_view name) {
    auto bit = Permissions::bit_of(name);
    if (!bit) throw std::invalid_argument("unknown permission flag: " + std::string(name));
    return *bit;
}

// Takes the whole text as one decimal number: "2048" gives bit 11 alone, while "2048x", "-1" or a
// number past 64 bits throws.
std::uint64_t parse_bits(std::string_view text) {
    std::uint64_t out = 0;
    // from_chars reports an error for empty text, so without this line an empty value would throw
    // instead of meaning no bits.
    if (text.empty()) return 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || ptr != text.data() + text.size())
        throw std::invalid_argument("bad permission value: " + std::string(text));
    return out;
}

}  // namespace

const std::vector<PermissionFlag>& Permissions::flags() {
    static const std::vector<PermissionFlag> table = {
#define HOST_FLAG_ROW(name, bit) {#name, bit},
        HOST_PERMISSION_FLAGS(HOST_FLAG_ROW)
#undef HOST_FLAG_ROW
    };
    return table;
}

// Bits without a name stay clear: the list skips 47 and 48, so this is not the same as all 64 bits
// set.
Permissions Permissions::all() {
    Permissions p;
    for (const auto& f : flags()) p.set_bit(f.bit, true);
    return p;
}

Permissions Permissions::from_names(std::initializer_list<std::pair<std::string_view, bool>> list) {
    Permissions p;
    // Applied in order, so the last entry for a bit wins, even when one entry uses an alias.
    for (const auto& [name, on] : list) p.set(name, on);
    return p;
}

std::optional<int> Permissions::bit_of(std::string_view name) {
    for (const auto& f : flags())
        if (f.name == name) return f.bit;
    for (const auto& a : aliases())
        if (a.name == name) return a.bit;
    return std::nullopt;
}

bool Permissions::has_flag(std::string_view name) { return bit_of(name).has_value(); }
bool Permissions::get(std::string_view name) const { return has_bit(require_bit(name)); }
void Permissions::set(std::string_view name, bool on) { set_bit(require_bit(name), on); }

// A bit set through an alias comes out under its flag name (read_messages as view_channel), and
// set bits without a name are left out.
std::vector<std::string> Permissions::names() const {
    std::vector<std::string> out;
    for (const auto& f : flags())
        if (has_bit(f.bit)) out.emplace_back(f.name);
    return out;
}

std::vector<std::pair<std::string, bool>> Permissions::items() const {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& f : flags()) out.emplace_back(std::string(f.name), has_bit(f.bit));
    return out;
}

PermissionOverwrite::PermissionOverwrite(
    std::initializer_list<std::pair<std::string_view, std::optional<bool>>> list) {
    for (const auto& [name, state] : list) set(name, state);
}

// With allow 6 and deny 3, bit 1 is in both: deny becomes 3 & ~6 = 1 and allow stays 6.
PermissionOverwrite PermissionOverwrite::from_pair(Permissions allow, Permissions deny) {
    PermissionOverwrite o;
    o.allow_ = allow;
    // A bit both allowed and denied counts as allowed, as Discord applies allow after deny.
    o.deny_ = Permissions(deny.value & ~allow.value);
    return o;
}

PermissionOverwrite PermissionOverwrite::from_api(std::string_view allow, std::string_view deny) {
    return from_pair(Permissions(parse_bits(allow)), Permissions(parse_bits(deny)));
}

std::optional<bool> PermissionOverwrite::get_bit(int bit) const {
    if (allow_.has_bit(bit)) return true;
    if (deny_.has_bit(bit)) return false;
    return std::nullopt;
}

// An empty optional equals neither true nor false, so none clears the bit in both masks, and a
// true or false moves it to one mask and out of the other.
PermissionOverwrite& PermissionOverwrite::set_bit(int bit, std::optional<bool> state) {
    allow_.set_bit(bit, state == true);
    deny_.set_bit(bit, state == false);
    return *this;
}

std::optional<bool> PermissionOverwrite::get(std::string_view name) const {
    return get_bit(require_bit(name));
}

PermissionOverwrite& PermissionOverwrite::set(std::string_view name, std::optional<bool> state) {
    return set_bit(require_bit(name), state);
}

// Unset flags are listed too, with an empty state.
std::vector<std::pair<std::string, std::optional<bool>>> PermissionOverwrite::items() const {
    std::vector<std::pair<std::string, std::optional<bool>>> out;
    for (const auto& f : Permissions::flags()) out.emplace_back(std::string(f.name), get_bit(f.bit));
    return out;
}

}  // namespace host
