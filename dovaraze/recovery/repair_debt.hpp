// What a guild is owed after its attackers, until it is back: every backed-up item an attacker
// deleted, pinned as the backup held it when it was lost (with, for a category, the channels the
// backup had in it and, for a role, the channel permissions that named it), and what became of
// it: still owed, made again, or impossible for a named reason; and, per attacker, which of their
// actions a run has taken up. It outlives the runs: whichever punishment of an attacker leads to
// a repair, the repair reaches back to everything of theirs still owed, and no later write of the
// backup or of the record of what was made again changes what it makes. The runs change it; their
// reports only read it.
#pragma once
#include "host/json.hpp"
#include "host/models/base.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dovaraze {

using host::Snowflake;

// A run reads what its attacker did from ten minutes before they were caught at the least.
inline constexpr std::chrono::minutes kRecoveryWindow{10};
inline constexpr double kRecoveryWindowSeconds = std::chrono::duration<double>(kRecoveryWindow).count();
// How long what an attacker did stays owed without a repair: the hour over which the guild's
// limits count, so that a punishment for the last of their actions still repairs the first.
inline constexpr double kDebtMemorySeconds = 3600;

enum class OwedKind : std::uint8_t { category, text_channel, voice_channel, role };

// A channel's permissions for a role, as the backup held them: given back to the role once it is
// made again, in the channel standing for the backed-up one.
struct RolePlace {
    Snowflake channel = 0;  // backed-up
    std::uint64_t allow = 0;
    std::uint64_t deny = 0;
};

struct OwedItem {
    enum class State : std::uint8_t {
        owed,        // to be made again
        made,        // back (made again, or found standing)
        impossible,  // could not be made; `reason` says why
    };

    OwedKind kind = OwedKind::text_channel;
    Snowflake backed_up_id = 0;
    // What was deleted: the backed-up item itself, or one made again in its place.
    Snowflake deleted_id = 0;
    // Who deleted it, and when (wall seconds, as the audit entry has it).
    Snowflake attacker = 0;
    double lost_at = 0;
    // The item as the backup held it when it was lost.
    host::json record;
    std::vector<Snowflake> children;  // a category: the channels the backup had in it, backed-up ids
    std::vector<RolePlace> places;    // a role: the channel permissions that named it

    State state = State::owed;
    Snowflake made_id = 0;  // made: the item standing for it
    // Owed after its creation failed because its category went meanwhile: that category's
    // backed-up id. It is made again once the category is back, inside it.
    std::optional<Snowflake> waits_for;
    std::string reason;  // impossible: why

    std::string name() const;
    bool is_role() const { return kind == OwedKind::role; }
    // A channel the backup had in a category: that category's backed-up id.
    std::optional<Snowflake> category() const;
    // "text channel x-0", "role Mods": how the reports name it.
    std::string described() const;
};

class RepairDebt {
public:
    explicit RepairDebt(Snowflake guild_id) : guild_id_(guild_id) {}

    Snowflake guild_id() const { return guild_id_; }

    // The item pinned for a backed-up id, or for the id that was deleted; none when none is.
    OwedItem* item(Snowflake backed_up_id);
    const OwedItem* item(Snowflake backed_up_id) const;
    OwedItem* lost(Snowflake deleted_id);
    // Takes a loss: a new item, or one made again that was deleted again (owed anew, to whoever
    // deleted it now). An item still owed keeps the form it was pinned with. True when it is new
    // or owed anew.
    bool pin(OwedItem item);
    // The attacker's items still owed: categories first, then channels, then roles, each kind in
    // backed-up id order.
    std::vector<Snowflake> owed_by(Snowflake attacker) const;
    // Every item still owed of the guild that belongs in the backed-up category `category_id`.
    std::vector<Snowflake> owed_in(Snowflake category_id) const;
    // Every item pinned, in backed-up id order.
    const std::map<Snowflake, OwedItem>& items() const { return items_; }

    // An action of the attacker's of a kind a run gives back, charged as its audit entry `entry_id`
    // written at `at` (wall seconds). An action a run took up already is not noted again.
    void note_action(Snowflake attacker, Snowflake entry_id, double at);
    // A run of the attacker read the entry: it is the run's, and never starts another.
    void take_up(Snowflake attacker, Snowflake entry_id, double at);
    // A run of the attacker ended without reading what they did (the backup missing or unreadable):
    // everything they did up to `until` was its, and another run would end the same way.
    void cover(Snowflake attacker, double until);
    // Whether a run took up (or covered) the attacker's action.
    bool covered(Snowflake attacker, Snowflake entry_id, double at) const;
    // Whether the attacker has actions noted that no run took up yet.
    bool has_uncovered(Snowflake attacker) const;
    // The attacker's earliest action no run took up, and their earliest loss still owed (wall
    // seconds); none when there is neither.
    std::optional<double> earliest_unrepaired(Snowflake attacker) const;

    // Forgets what is older than the memory, as of `now` (wall seconds): losses no longer owed,
    // losses never repaired, and actions. True when nothing is left.
    bool prune(double now);

private:
    struct Attacker {
        std::map<Snowflake, double> uncovered;  // entry id -> written at
        std::map<Snowflake, double> taken_up;   // the same, for entries a run read
        double covered_until = 0;
        double last_seen = 0;
    };

    Snowflake guild_id_;
    std::map<Snowflake, OwedItem> items_;        // by backed-up id
    std::map<Snowflake, Snowflake> by_deleted_;  // deleted id -> backed-up id
    std::map<Snowflake, Attacker> attackers_;
};

}  // namespace dovaraze
