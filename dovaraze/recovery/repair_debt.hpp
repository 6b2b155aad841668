// What a guild lost and is owed back. Every backed-up item the gateway shows deleted is pinned as
// the backup in force held it at that moment (with, for a category, the channels the backup had in
// it and, for a role, the channel permissions that named it), whoever deleted it: a loss. Once the
// audit log names who did it and that actor is punished, their losses are owed to their repair,
// and stay owed until they are back (made again, or found standing) or could not be made for a
// named reason. A loss whose actor is never punished (a moderator tidying up) is never owed, and
// goes when it ages out. No later write of the backup file or of the record of what was made again
// changes what is owed. The recovery runs change it; their reports only read it.
#pragma once
#include "host/json.hpp"
#include "host/models/base.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace dovaraze {

using host::Snowflake;

// A run reads what its attacker did from ten minutes before they were caught at the least.
inline constexpr std::chrono::minutes kRecoveryWindow{10};
inline constexpr double kRecoveryWindowSeconds = std::chrono::duration<double>(kRecoveryWindow).count();
// How long a loss is kept without a repair: the hour over which the guild's limits count, so that a
// punishment for the last of an attacker's actions still repairs the first.
inline constexpr double kDebtMemorySeconds = 3600;

enum class LostKind : std::uint8_t { category, text_channel, voice_channel, role };

// A channel's permissions for a role, as the backup held them: given back to the role once it is
// made again, in the channel standing for the backed-up one.
struct RolePlace {
    Snowflake channel = 0;  // backed-up
    std::uint64_t allow = 0;
    std::uint64_t deny = 0;
};

// How an attacker's repair was asked for: what the run after a restart needs to go on.
struct Punished {
    bool nuker = false;
    double caught_at = 0;  // wall seconds
    bool unpunished = false;
};

struct Loss {
    enum class State : std::uint8_t {
        pinned,      // kept; nobody punished is charged with it (yet)
        owed,        // to be made again, for its punished actor
        made,        // back (made again, or found standing)
        impossible,  // could not be made; `reason` says why
    };

    LostKind kind = LostKind::text_channel;
    Snowflake backed_up_id = 0;
    // What was deleted: the backed-up item itself, or one made again in its place.
    Snowflake deleted_id = 0;
    // Who deleted it (0 until the audit log says), and when (wall seconds).
    Snowflake actor = 0;
    double lost_at = 0;
    // The item as the backup held it when it was lost.
    host::json record;
    std::vector<Snowflake> children;  // a category: the channels the backup had in it, backed-up ids
    std::vector<RolePlace> places;    // a role: the channel permissions that named it

    State state = State::pinned;
    Snowflake made_id = 0;  // made: the item standing for it
    // Owed after its creation failed because its category went meanwhile: that category's
    // backed-up id. It is made again once the category is back, inside it.
    std::optional<Snowflake> waits_for;
    std::string reason;  // impossible: why

    std::string name() const;
    bool is_role() const { return kind == LostKind::role; }
    bool owed() const { return state == State::owed; }
    // A channel the backup had in a category: that category's backed-up id.
    std::optional<Snowflake> category() const;
    // "text channel x-0", "role Mods": how the reports name it.
    std::string described() const;
};

class RepairDebt {
public:
    explicit RepairDebt(Snowflake guild_id) : guild_id_(guild_id) {}

    Snowflake guild_id() const { return guild_id_; }

    // The loss pinned for a backed-up id; none when none is.
    Loss* find(Snowflake backed_up_id);
    const Loss* find(Snowflake backed_up_id) const;
    // The loss the deletion of `deleted_id` took, in whatever state; none when nothing is pinned
    // for that deletion, or when the item came back under that very id (a deletion of it now is
    // a new one).
    Loss* taken_by(Snowflake deleted_id);
    // Keeps a loss: a new one, or an item made again that was deleted again (lost anew, to whoever
    // deleted it now, in the form it was first pinned with). A loss not back yet keeps the form it
    // was pinned with. The loss is owed at once when its actor is punished already. True when it
    // is new or lost anew.
    bool pin(Loss loss);
    // The audit log names who deleted `deleted_id` (at `at`, wall seconds): their loss, owed at
    // once when they are punished already. A deletion whose loss is not pinned yet (its backup is
    // being read, or it is pinned anew after it was back) is theirs once it is.
    void charge(Snowflake deleted_id, Snowflake actor, double at);
    // The actor is punished (or could not be, and is repaired after all): every loss of theirs not
    // back is owed to their repair from now on, and so is every loss of theirs pinned later.
    void owe(Snowflake actor, Punished how);
    // How the actor's repair was asked for; none when they are not punished.
    const Punished* punished(Snowflake actor) const;
    const std::map<Snowflake, Punished>& punished() const { return punished_; }

    // The actor's losses owed: categories first, then channels, then roles, each kind in backed-up
    // id order (the order the guild made them in first).
    std::vector<Snowflake> owed_by(Snowflake actor) const;
    // Every loss owed that belongs in the backed-up category `category_id`, or waits for it.
    std::vector<Snowflake> owed_in(Snowflake category_id) const;
    // Every loss owed, of anyone.
    std::vector<const Loss*> owed() const;
    // The actor's earliest loss not back, owed or not yet (wall seconds); none when there is none.
    std::optional<double> earliest_unrepaired(Snowflake actor) const;
    // Every loss, in backed-up id order.
    const std::map<Snowflake, Loss>& losses() const { return losses_; }

    // Puts back a loss, or a punishment, as a saved debt held it (its file, after a restart).
    void put_back(Loss loss);
    void put_back(Snowflake actor, Punished how) { punished_.insert_or_assign(actor, how); }

    // The losses owed since the last call, by backed-up id: for whoever tells of them.
    std::vector<Snowflake> take_newly_owed() { return std::exchange(newly_owed_, {}); }

    // Forgets, as of `now` (wall seconds), the losses older than the memory and the punishments
    // older than it that nothing owed is left for. True when nothing is left.
    bool prune(double now);

private:
    void owe_if_punished(Loss& loss);

    Snowflake guild_id_;
    std::map<Snowflake, Loss> losses_;           // by backed-up id
    std::map<Snowflake, Snowflake> by_deleted_;  // deleted id -> backed-up id
    std::map<Snowflake, Punished> punished_;     // by actor
    // Deletions charged before their loss was pinned: deleted id -> actor, and when.
    std::map<Snowflake, std::pair<Snowflake, double>> charged_early_;
    std::vector<Snowflake> newly_owed_;
};

}  // namespace dovaraze
