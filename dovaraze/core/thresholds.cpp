/*
 * An insertion-ordered map from action type to number, kept in one of two forms. The compact form
 * is a bit mask and an array indexed by the fixed list of known names, and can only express keys
 * standing in that list's order. An unknown key, or a known one added out of order, moves
 * everything to a general ordered map; an erase there may move it back, and clearing always does.
 * Whether the general map exists decides which form each method reads.
 */
#include "dovaraze/core/thresholds.hpp"

#include <bit>
#include <stdexcept>

namespace dovaraze {

namespace {

// The position of a name is its bit and its array slot, and the order here is the only key order
// the compact form can represent.
constexpr std::array<std::string_view, Thresholds::kKnown> kKnownNames{
    "channel_create",     "channel_delete",  "role_create",       "role_delete",           "ban",
    "kick",               "bot_add",         "webhook_create",    "permissions_update",    "dangerous_permissions",
    "mass_mentions",      "everyone_ping",   "multiple_actions",  "server_name_change",    "nickname_change",
    "admin_grant",        "mass_timeout",    "invite_create",
};
static_assert(Thresholds::kKnown < 32, "the compact form keeps one bit per known type");

constexpr std::size_t kNotKnown = Thresholds::kKnown;

// Returns kNotKnown, one past the last index, for a name outside the list; callers must test for
// it before using the result as a bit or slot.
std::size_t known_index(std::string_view key) {
    for (std::size_t i = 0; i < kKnownNames.size(); ++i)
        if (kKnownNames[i] == key) return i;
    return kNotKnown;
}

constexpr std::uint32_t bit(std::size_t index) { return std::uint32_t{1} << index; }

// The first known type held at or after `from`; kKnown when there is none.
std::size_t next_present(std::uint32_t present, std::size_t from) {
    // Stepping on from the last known type asks for kKnown itself, which ends the walk.
    if (from >= Thresholds::kKnown) return Thresholds::kKnown;
    const std::uint32_t rest = present >> from;
    // With bits 1 and 4 held and `from` 2, the mask 18 shifts down to 4, whose lowest set bit is
    // 2, giving 2 + 2 = 4.
    return rest ? from + static_cast<std::size_t>(std::countr_zero(rest)) : Thresholds::kKnown;
}

}  // namespace

const std::array<std::string, Thresholds::kKnown>& Thresholds::known_names() {
    // Immutable once made: the keys iteration hands out for the compact form.
    static const std::array<std::string, kKnown> names = [] {
        std::array<std::string, kKnown> out;
        for (std::size_t i = 0; i < kKnown; ++i) out[i] = std::string(kKnownNames[i]);
        return out;
    }();
    return names;
}

// ---------------------------------------------------------------- iteration

Thresholds::value_type Thresholds::const_iterator::operator*() const {
    // The form is read from the owner at every step, so an iterator must not be used after a
    // change that switches the form.
    if (owner_->general_) return {general_->first, general_->second};
    return {known_names()[known_], owner_->values_[known_]};
}

Thresholds::const_iterator& Thresholds::const_iterator::operator++() {
    if (owner_->general_)
        ++general_;
    else
        known_ = next_present(owner_->present_, known_ + 1);
    return *this;
}

Thresholds::const_iterator Thresholds::begin() const {
    if (general_) return {this, kKnown, general_->begin()};
    return {this, next_present(present_, 0), {}};
}

Thresholds::const_iterator Thresholds::end() const {
    if (general_) return {this, kKnown, general_->end()};
    // The same index next_present gives when nothing is left, so a finished walk compares equal to
    // the end.
    return {this, kKnown, {}};
}

// ---------------------------------------------------------------- building and copying

Thresholds::Thresholds(std::initializer_list<std::pair<std::string_view, std::int64_t>> items) {
    // A key listed twice keeps the last value given.
    for (const auto& item : items) insert_or_assign(item.first, item.second);
}

// The general map is owned through a unique_ptr, so a copy needs a map of its own.
Thresholds::Thresholds(const Thresholds& other)
    : values_(other.values_), present_(other.present_),
      general_(other.general_ ? std::make_unique<General>(*other.general_) : nullptr) {}

Thresholds& Thresholds::operator=(const Thresholds& other) {
    if (this != &other) {
        // The map is copied before any member changes: if that allocation throws, this object is
        // still whole.
        std::unique_ptr<General> general = other.general_ ? std::make_unique<General>(*other.general_) : nullptr;
        values_ = other.values_;
        present_ = other.present_;
        general_ = std::move(general);
    }
    return *this;
}

Thresholds::~Thresholds() = default;

// Switches to the general form if needed, adding the held types in list order so that iteration
// gives the same sequence as before. References into the compact array no longer reach the live
// values afterwards.
Thresholds::General& Thresholds::make_general() {
    if (!general_) {
        auto general = std::make_unique<General>();
        for (std::size_t i = next_present(present_, 0); i < kKnown; i = next_present(present_, i + 1))
            general->insert_or_assign(known_names()[i], values_[i]);
        // Installed only once filled, so a throw while copying leaves the compact form in use.
        general_ = std::move(general);
        present_ = 0;
    }
    return *general_;
}

// Returns to the compact form when every key is known and they stand in strictly rising list
// order; otherwise changes nothing. Ban (4) then kick (5) qualifies, kick then ban does not, and
// an empty map does.
void Thresholds::try_compact() {
    if (!general_ || general_->size() > kKnown) return;
    std::uint32_t present = 0;
    std::array<std::int64_t, kKnown> values{};
    std::size_t last = 0;
    for (const auto& [key, value] : *general_) {
        const std::size_t index = known_index(key);
        // `last` means nothing until a key has been seen, hence the test of `present`: without it
        // a first key of index 0 would be refused.
        if (index == kNotKnown || (present && index <= last)) return;
        present |= bit(index);
        values[index] = value;
        last = index;
    }
    values_ = values;
    present_ = present;
    general_.reset();
}

// ---------------------------------------------------------------- reading

Thresholds::size_type Thresholds::size() const noexcept {
    return general_ ? general_->size() : static_cast<size_type>(std::popcount(present_));
}

const std::int64_t* Thresholds::get(std::string_view key) const {
    if (general_) return general_->get(std::string(key));
    const std::size_t index = known_index(key);
    // The bit decides whether a type is held, not the value, since 0 can be stored like any other
    // number.
    return index != kNotKnown && (present_ & bit(index)) ? &values_[index] : nullptr;
}

std::int64_t* Thresholds::get(std::string_view key) {
    // Casting const away is sound because this overload is only called on a non-const object.
    return const_cast<std::int64_t*>(static_cast<const Thresholds&>(*this).get(key));
}

const std::int64_t& Thresholds::at(std::string_view key) const {
    const std::int64_t* value = get(key);
    if (!value) throw std::out_of_range("Thresholds::at: key not found");
    return *value;
}

std::int64_t& Thresholds::at(std::string_view key) {
    return const_cast<std::int64_t&>(static_cast<const Thresholds&>(*this).at(key));
}

std::vector<std::string> Thresholds::keys() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (const auto& [key, value] : *this) out.push_back(key);
    return out;
}

bool operator==(const Thresholds& a, const Thresholds& b) {
    if (!a.general_ && !b.general_) {
        if (a.present_ != b.present_) return false;
        // Only slots whose bit is set are compared; the others don't count.
        for (std::size_t i = next_present(a.present_, 0); i < Thresholds::kKnown; i = next_present(a.present_, i + 1))
            if (a.values_[i] != b.values_[i]) return false;
        return true;
    }
    // With a general map on either side, order is ignored: equal sizes and every key of one found
    // in the other with the same value are enough, as keys are unique.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        const std::int64_t* other = b.get(key);
        if (!other || *other != value) return false;
    }
    return true;
}

// ---------------------------------------------------------------- changing

bool Thresholds::insert_or_assign(std::string_view key, std::int64_t value) {
    if (!general_) {
        const std::size_t index = known_index(key);
        if (index != kNotKnown && (present_ & bit(index))) {
            values_[index] = value;
            return false;
        }
        // Added at the end, a known type after every one held keeps the usual order.
        if (index != kNotKnown && (present_ >> index) == 0) {
            present_ |= bit(index);
            values_[index] = value;
            return true;
        }
    }
    // With ban (4) held the mask is 16: kick (5) shifts it to 0 and is added compactly, while
    // role_delete (3) leaves 2 and comes here, to be kept after ban.
    return make_general().insert_or_assign(std::string(key), value).second;
}

std::int64_t& Thresholds::operator[](std::string_view key) {
    if (std::int64_t* value = get(key)) return *value;
    insert_or_assign(key, 0);
    // Looked up afresh because the insertion may have switched the form and so moved the values.
    return *get(key);
}

Thresholds::size_type Thresholds::erase(std::string_view key) {
    if (general_) {
        const size_type erased = general_->erase(std::string(key));
        // The key removed may have been the one that was unknown or out of order.
        if (erased) try_compact();
        return erased;
    }
    const std::size_t index = known_index(key);
    if (index == kNotKnown || !(present_ & bit(index))) return 0;
    // Removing a type cannot disturb the order of the rest, so the compact form stays.
    present_ &= ~bit(index);
    values_[index] = 0;
    return 1;
}

void Thresholds::clear() noexcept {
    general_.reset();
    present_ = 0;
    values_ = {};
}

}  // namespace dovaraze
