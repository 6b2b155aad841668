// What a guild lost and is owed back. Every deletion of a backed-up item the gateway shows is a
// loss of its own, captured as a backup from before the deletion held the item (with, for a
// category, the channels the backup had in it and, for a role, the channel permissions that named
// it), whoever deleted it. Once the audit log names who did it and that actor is punished, the loss
// is owed to their repair, and stays owed until it is back (made again, or found standing) or
// could not be made for a named reason. A loss whose actor is never punished (a moderator tidying
// up) is never owed, and goes when it ages out. An item made again (by a repair or a restoration)
// and deleted again is a new loss, owed to whoever deleted it that time; the earlier loss of the
// same item is closed, since the item stood again. No later write of the backup file or of the
// record of what was made again changes what is owed. The recovery runs change it, through the
// calls below, each of which notes what it changed for the file that keeps the debt; the reports
// only read it.
#pragma once
#include "dovaraze/core/repair_reach.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovaraze {

using host::Snowflake;

enum class LostKind : std::uint8_t { category, text_channel, voice_channel, role };

// A channel's permissions for a role, as the backup held them: given back to the role once it is
// made again, in the channel standing for the backed-up one.
struct RolePlace {
    Snowflake channel = 0;  // backed-up
    std::uint64_t allow = 0;
    std::uint64_t deny = 0;
    bool operator==(const RolePlace&) const = default;
};

// How an attacker's repair was asked for: what the run after a restart needs to go on.
struct Punished {
    bool nuker = false;
    double caught_at = 0;  // wall seconds
    bool unpunished = false;
    // Whether a report of their attack went out: one a stop kept from going out is sent by the
    // run that goes on after the start, even when nothing is left to make, however long the stop
    // (the record is kept until then).
    bool reported = false;
};

// What a backup held of a lost item: its record and what goes with it.
struct LostForm {
    LostKind kind = LostKind::text_channel;
    // The item's id in the backup the form is from.
    Snowflake backed_up_id = 0;
    // When that backup's snapshot was read (wall seconds; 0 when it is not known).
    double read_at = 0;
    host::json record;
    std::vector<Snowflake> children;  // a category: the channels the backup had in it, backed-up ids
    std::vector<RolePlace> places;    // a role: the channel permissions that named it
};

struct Loss {
    enum class State : std::uint8_t {
        unclaimed,   // kept; nobody punished is charged with it (yet)
        owed,        // to be made again, for its punished actor
        made,        // back (made again, or found standing)
        impossible,  // could not be made; `reason` says why
    };

    // What was deleted: the backed-up item itself, or one made again in its place. A loss is one
    // deletion, and this is its key.
    Snowflake deleted_id = 0;
    // The item lost, as the record of what was made again traces it back to the first backed-up
    // item it stands for: the same for every loss of that item, however often it was made again.
    Snowflake item = 0;
    // Who deleted it (0 until the audit log says), and when (wall seconds).
    Snowflake actor = 0;
    double lost_at = 0;
    // The item as a backup from before the deletion held it.
    LostForm form;

    State state = State::unclaimed;
    Snowflake made_id = 0;  // made: the item standing for it
    // Owed after its creation failed because its category went meanwhile: that category's
    // backed-up id. It is made again once the category is back, inside it.
    std::optional<Snowflake> waits_for;
    std::string reason;  // impossible: why

    LostKind kind() const { return form.kind; }
    Snowflake backed_up_id() const { return form.backed_up_id; }
    const host::json& record() const { return form.record; }
    std::string name() const;
    bool is_role() const { return form.kind == LostKind::role; }
    bool owed() const { return state == State::owed; }
    // Not back yet: unclaimed or owed.
    bool open() const { return state == State::unclaimed || state == State::owed; }
    // A channel the backup had in a category: that category's backed-up id.
    std::optional<Snowflake> category() const;
    // "text channel x-0", "role Mods": how the reports name it.
    std::string described() const;
};

// The names the history gives a loss's kind and state; none for a name of no kind or state.
const char* kind_name(LostKind kind);
std::optional<LostKind> kind_named(std::string_view name);
const char* state_name(Loss::State state);
std::optional<Loss::State> state_named(std::string_view name);

class RepairDebt {
public:
    explicit RepairDebt(Snowflake guild_id) : guild_id_(guild_id) {}

    Snowflake guild_id() const { return guild_id_; }

    // The loss the deletion of `deleted_id` is; none when none is captured for it.
    Loss* find(Snowflake deleted_id);
    const Loss* find(Snowflake deleted_id) const;
    // The loss not back yet of the backed-up item `backed_up_id` (by the id its form has); none
    // when there is none.
    Loss* open(Snowflake backed_up_id);
    const Loss* open(Snowflake backed_up_id) const;
    // Adds a deletion's loss. One of an item whose earlier loss is not back yet closes that one:
    // what was deleted now stood for it. The loss is owed at once when its actor is punished
    // already. False when the deletion's loss was added before (the call changes nothing).
    bool add(Loss loss);
    // The audit log names who deleted `deleted_id` (at `at`, wall seconds): their loss, owed at
    // once when they are punished already. A deletion whose loss is not captured yet (its backup is
    // being read) is theirs once it is.
    void charge(Snowflake deleted_id, Snowflake actor, double at);
    // The actor is punished (or could not be, and is repaired after all): every loss of theirs not
    // back is owed to their repair from now on, and so is every loss of theirs captured later.
    void owe(Snowflake actor, Punished how);
    // A report of the actor's attack went out.
    void reported(Snowflake actor);
    // How the actor's repair was asked for; none when they are not punished.
    const Punished* punished(Snowflake actor) const;
    const std::map<Snowflake, Punished>& punished() const { return punished_; }

    // What a run did with a loss. `made`: the item standing for it now (made again or found).
    void made(Snowflake deleted_id, Snowflake made_id);
    // Could not be made, for `reason`.
    void impossible(Snowflake deleted_id, std::string reason);
    // Waits for its category (backed-up id) to be made again.
    void waits_for(Snowflake deleted_id, Snowflake category_id);
    // Takes its form from another backup (one from before the attack): the item's id there may
    // differ from the one it had.
    void reform(Snowflake deleted_id, LostForm form);

    // The actor's losses owed, by deletion: categories first, then channels, then roles, each kind
    // in backed-up id order (the order the guild made them in first).
    std::vector<Snowflake> owed_by(Snowflake actor) const;
    // Every loss owed (by deletion) that belongs in the backed-up category `category_id`, or waits
    // for it.
    std::vector<Snowflake> owed_in(Snowflake category_id) const;
    // Every loss owed, of anyone.
    std::vector<const Loss*> owed() const;
    // The actor's losses not back, owed or not yet, by deletion.
    std::vector<Snowflake> open_of(Snowflake actor) const;
    // The actor's earliest loss not back, owed or not yet (wall seconds); none when there is none.
    std::optional<double> earliest_unrepaired(Snowflake actor) const;
    // Every loss, by deletion.
    const std::map<Snowflake, Loss>& losses() const { return losses_; }

    // Puts back a loss, or a punishment, as a saved debt held it (its file, after a restart).
    void put_back(Loss loss);
    void put_back(Snowflake actor, Punished how) { punished_.insert_or_assign(actor, how); }

    // The losses owed since the last call, by deletion: for whoever tells of them.
    std::vector<Snowflake> take_newly_owed() { return std::exchange(newly_owed_, {}); }

    // What changed since the last call, for whoever keeps the debt in a file: losses by deletion
    // (one no longer there was forgotten) and punished actors (likewise).
    struct Changes {
        std::set<Snowflake> losses;
        std::set<Snowflake> punished;
        bool empty() const { return losses.empty() && punished.empty(); }
    };
    Changes take_changes() { return std::exchange(changes_, {}); }

    // Forgets, as of `now` (wall seconds), the losses older than the memory and the punishments
    // older than it that nothing owed is left for. True when nothing is left.
    bool prune(double now);

private:
    void owe_if_punished(Loss& loss);
    void changed(const Loss& loss) { changes_.losses.insert(loss.deleted_id); }
    // Keeps `open_` true to the loss's state and form.
    void index(const Loss& loss);
    void unindex(const Loss& loss);

    Snowflake guild_id_;
    std::map<Snowflake, Loss> losses_;        // by deletion
    std::map<Snowflake, Snowflake> open_;     // backed-up id -> the loss not back yet of it
    std::map<Snowflake, Snowflake> open_items_;  // item -> the loss not back yet of it
    std::map<Snowflake, Punished> punished_;  // by actor
    // Deletions charged before their loss was captured: deleted id -> actor, and when.
    std::map<Snowflake, std::pair<Snowflake, double>> charged_early_;
    std::vector<Snowflake> newly_owed_;
    Changes changes_;
};

}  // namespace dovaraze
