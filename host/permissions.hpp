// Discord permission sets and per-channel overwrites.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

// Every permission flag with Discord's bit number, in bit order. The names are the ones the
// flag-name table (and so backups) use.
#define HOST_PERMISSION_FLAGS(X)                    \
    X(create_instant_invite, 0)                     \
    X(kick_members, 1)                              \
    X(ban_members, 2)                               \
    X(administrator, 3)                             \
    X(manage_channels, 4)                           \
    X(manage_guild, 5)                              \
    X(add_reactions, 6)                             \
    X(view_audit_log, 7)                            \
    X(priority_speaker, 8)                          \
    X(stream, 9)                                    \
    X(view_channel, 10)                             \
    X(send_messages, 11)                            \
    X(send_tts_messages, 12)                        \
    X(manage_messages, 13)                          \
    X(embed_links, 14)                              \
    X(attach_files, 15)                             \
    X(read_message_history, 16)                     \
    X(mention_everyone, 17)                         \
    X(use_external_emojis, 18)                      \
    X(view_guild_insights, 19)                      \
    X(connect, 20)                                  \
    X(speak, 21)                                    \
    X(mute_members, 22)                             \
    X(deafen_members, 23)                           \
    X(move_members, 24)                             \
    X(use_vad, 25)                                  \
    X(change_nickname, 26)                          \
    X(manage_nicknames, 27)                         \
    X(manage_roles, 28)                             \
    X(manage_webhooks, 29)                          \
    X(manage_expressions, 30)                       \
    X(use_application_commands, 31)                 \
    X(request_to_speak, 32)                         \
    X(manage_events, 33)                            \
    X(manage_threads, 34)                           \
    X(create_public_threads, 35)                    \
    X(create_private_threads, 36)                   \
    X(use_external_stickers, 37)                    \
    X(send_messages_in_threads, 38)                 \
    X(use_embedded_activities, 39)                  \
    X(moderate_members, 40)                         \
    X(view_creator_monetization_analytics, 41)      \
    X(use_soundboard, 42)                           \
    X(create_expressions, 43)                       \
    X(create_events, 44)                            \
    X(use_external_sounds, 45)                      \
    X(send_voice_messages, 46)                      \
    X(send_polls, 49)                               \
    X(use_external_apps, 50)

// Other names callers use for the same bits.
#define HOST_PERMISSION_ALIASES(X)                  \
    X(read_messages, 10)                            \
    X(manage_emojis, 30)                            \
    X(manage_emojis_and_stickers, 30)               \
    X(create_guild_expressions, 43)                 \
    X(external_emojis, 18)                          \
    X(external_stickers, 37)                        \
    X(use_voice_activation, 25)                     \
    X(use_slash_commands, 31)

// One row of the flag table: the name as callers spell it and the position of its bit, not its
// mask.
struct PermissionFlag {
    std::string_view name;
    int bit;
};

// A set of permissions held as one 64-bit mask. It is a small value type: copies are independent,
// and bits that have no flag name are kept as they came, though names() and items() do not show
// them.
class Permissions {
public:
    constexpr Permissions() = default;
    // Explicit, so that a plain integer, such as a bit number, is not taken for a mask by
    // accident. Nothing is filtered out.
    constexpr explicit Permissions(std::uint64_t bits) : value(bits) {}

    // The raw mask; bit n stands for the flag listed with number n.
    std::uint64_t value = 0;

    static constexpr Permissions none() { return Permissions(0); }
    // Every bit that has a flag name.
    static Permissions all();
    // Built from named flags set to true (or false, which clears nothing on an empty set).
    static Permissions from_names(std::initializer_list<std::pair<std::string_view, bool>> flags);

    // The bit must be 0 to 63, as a wider shift is undefined. For value 2048, 2048 >> 11 is 1, so
    // bit 11 is set; 2048 >> 10 is 2, whose lowest bit is 0, so bit 10 is not.
    constexpr bool has_bit(int bit) const { return (value >> bit) & 1u; }
    // Changes this one bit and leaves the others. The one being shifted has to be 64 bits wide,
    // since flags go past bit 31, where shifting a plain int would fail. The same 0 to 63 range
    // holds.
    constexpr void set_bit(int bit, bool on) {
        if (on)
            value |= (std::uint64_t{1} << bit);
        else
            value &= ~(std::uint64_t{1} << bit);
    }

    // By name, aliases included; throws std::invalid_argument for an unknown name.
    bool get(std::string_view name) const;
    void set(std::string_view name, bool on);
    // True for aliases as well; lets a caller test a name first, where get() and set() would
    // throw.
    static bool has_flag(std::string_view name);
    // Gives an empty optional for an unknown name instead of throwing.
    static std::optional<int> bit_of(std::string_view name);
    // The flag table in bit order (no aliases).
    static const std::vector<PermissionFlag>& flags();
    // Names of the flags that are set, in bit order.
    std::vector<std::string> names() const;
    // (name, value) for every flag, in bit order.
    std::vector<std::pair<std::string, bool>> items() const;

    // True when no bit is set here that other lacks: 5 within 7 gives 5 & ~7 = 0, but 5 within 6
    // leaves 1. The empty set is a subset of any set. Bits are compared as they are: administrator
    // does not count as holding the other flags.
    bool is_subset(Permissions other) const { return (value & ~other.value) == 0; }
    bool is_superset(Permissions other) const { return other.is_subset(*this); }

    // Compares the whole mask, so two sets that differ only in a bit without a name are unequal.
    friend constexpr bool operator==(Permissions, Permissions) = default;
    friend constexpr Permissions operator|(Permissions a, Permissions b) { return Permissions(a.value | b.value); }
    friend constexpr Permissions operator&(Permissions a, Permissions b) { return Permissions(a.value & b.value); }
    // Flips all 64 bits, those without a name included, so ~none() does not equal all(); combine
    // with & all() to keep to named flags.
    constexpr Permissions operator~() const { return Permissions(~value); }

// Makes two overloads per row: name() reads the bit, and name(bool) writes it and returns the set,
// so calls chain, as in p.send_messages(true).embed_links(true). The row's name becomes a member,
// so it cannot be one the class already uses, such as value.
#define HOST_PERM_ACCESSOR(name, bit)                                   \
    constexpr bool name() const { return has_bit(bit); }                \
    constexpr Permissions& name(bool on) {                              \
        set_bit(bit, on);                                               \
        return *this;                                                   \
    }
    // Both lists expand into the same class, so a name may stand in only one of them; an alias
    // gets its own pair of accessors on the flag's bit.
    HOST_PERMISSION_FLAGS(HOST_PERM_ACCESSOR)
    HOST_PERMISSION_ALIASES(HOST_PERM_ACCESSOR)
#undef HOST_PERM_ACCESSOR
};

// A channel overwrite: each flag is allowed, denied or left to the role/guild setting.
class PermissionOverwrite {
public:
    // Leaves every flag unset, neither allowed nor denied.
    PermissionOverwrite() = default;
    // Named flags: true allows, false denies, none leaves unset.
    PermissionOverwrite(std::initializer_list<std::pair<std::string_view, std::optional<bool>>> flags);

    static PermissionOverwrite from_pair(Permissions allow, Permissions deny);
    // The API's decimal strings (or numbers).
    static PermissionOverwrite from_api(std::string_view allow, std::string_view deny);

    // Allow first, then deny. Passing the two back to from_pair() gives an equal overwrite, as
    // they share no bit.
    std::pair<Permissions, Permissions> pair() const { return {allow_, deny_}; }
    // A copy: changing it does not change the overwrite, which is done through set(), set_bit() or
    // the named setters.
    Permissions allow() const { return allow_; }
    Permissions deny() const { return deny_; }
    // A denied flag counts as content; only an overwrite with every flag unset is empty.
    bool is_empty() const { return allow_.value == 0 && deny_.value == 0; }

    // An empty result means the flag is unset; an unknown name throws instead.
    std::optional<bool> get(std::string_view name) const;
    PermissionOverwrite& set(std::string_view name, std::optional<bool> state);
    // Takes any bit from 0 to 63, named or not, without a check.
    std::optional<bool> get_bit(int bit) const;
    PermissionOverwrite& set_bit(int bit, std::optional<bool> state);
    // (name, state) for every flag in bit order.
    std::vector<std::pair<std::string, std::optional<bool>>> items() const;

    friend bool operator==(const PermissionOverwrite&, const PermissionOverwrite&) = default;

// The getter returns an optional, so testing it in an if asks whether the flag is set at all: a
// denied flag tests true. Compare with == true to ask whether it is allowed.
#define HOST_OW_ACCESSOR(name, bit)                                                       \
    std::optional<bool> name() const { return get_bit(bit); }                             \
    PermissionOverwrite& name(std::optional<bool> state) { return set_bit(bit, state); }
    HOST_PERMISSION_FLAGS(HOST_OW_ACCESSOR)
    HOST_PERMISSION_ALIASES(HOST_OW_ACCESSOR)
#undef HOST_OW_ACCESSOR

private:
    // The two masks never share a bit: from_pair() strips the overlap and set_bit() writes both
    // together. A new way to write them must keep to this.
    Permissions allow_;
    // A bit in neither mask is unset, which is how the third state is stored.
    Permissions deny_;
};

}  // namespace host
