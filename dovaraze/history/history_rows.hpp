// What the bot remembers of each guild, as the database holds it: the rows the loop hands the
// history thread to write, and those it reads back at start. Every moment is on the bot's clock
// (wall seconds), written in the row itself.
#pragma once
#include "dovaraze/history/pending_creations.hpp"
#include "dovaraze/history/pending_acts.hpp"
#include "dovaraze/history/restoration_rows.hpp"
#include "dovaraze/history/seen_rows.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dovaraze {

// A stretch of time in which the guild was under attack or being rebuilt: a punished attacker's,
// from their first action a repair undoes to the end of that repair (or, with no repair, until
// every loss of theirs is closed); a restoration's, from its confirmation to its answer.
struct RepairSpan {
    enum class What : std::uint8_t { attack, restoration };
    What what = What::attack;
    Snowflake who = 0;  // the attacker, or who asked for the restoration
    double from = 0;
    std::optional<double> to;
    // An attack no repair follows (repairs off, or its repair given up): it stays open, a stop
    // included, until the owner restores the guild or every loss of the attacker is closed.
    bool unrepaired = false;
    bool holds(double moment) const { return from <= moment && (!to || moment <= *to); }
};

// One backup of a guild: never changed once written.
struct BackupVersion {
    std::int64_t id = 0;     // its row
    double read_at = 0;      // when its snapshot was read
    double written_at = 0;   // when it was written (or found)
    // A newest file the bot did not write (an operator's copy), taken as a backup from the moment
    // it was found.
    bool found = false;
    bool operator==(const BackupVersion&) const = default;
};

namespace history_rows {

struct Run {
    std::int64_t id = 0;
    double started_at = 0;
    double alive_at = 0;
    std::optional<double> stopped_at;
};

struct Span {
    std::uint64_t id = 0;
    Snowflake guild_id = 0;
    RepairSpan span;
};

struct Made {
    Snowflake backed_up_id = 0;
    Snowflake made_id = 0;
    double made_at = 0;
    Snowflake for_loss = 0;  // the deletion whose loss it paid; 0 for a restoration's
};

// An action counted against an actor for an audit entry, at its own moment: what a start reads
// back so that nothing counted before a stop is counted again, and every limit's window goes on
// across it.
struct Counted {
    Snowflake guild_id = 0;
    Snowflake entry_id = 0;
    std::string action_type;
    Snowflake actor = 0;
    double at = 0;
};

// A loss of a guild's, as its row holds it: what was deleted, by whom and when, the form it is
// made again from (its record and what goes with it, as JSON text) and from which backup, and how
// far its repair went.
struct LossRow {
    Snowflake deleted_id = 0;
    Snowflake item = 0;
    Snowflake actor = 0;
    double lost_at = 0;
    std::string kind;
    Snowflake backed_up_id = 0;
    double form_read_at = 0;
    std::string record;
    std::string children;
    std::string places;
    std::string state;
    Snowflake made_id = 0;
    std::optional<Snowflake> waits_for;
    std::string reason;
    // Not back yet: the backup version its form was read from is kept while it is. No column of
    // its own: its state says it.
    bool open = false;
};

// How an attacker's repair was asked for.
struct PunishedRow {
    Snowflake actor = 0;
    double caught_at = 0;
    bool nuker = false;
    bool unpunished = false;
    bool reported = false;
};

// One guild's debt and ledger rows that changed: each set, or gone. What goes is written before
// what is set, so that a change noted after another one of the same guild merges into it
// (history_batch.cpp).
struct DebtChanges {
    Snowflake guild_id = 0;
    bool cleared = false;  // every row of the guild goes first
    std::vector<LossRow> losses;
    std::vector<Snowflake> losses_gone;
    std::vector<PunishedRow> punished;
    std::vector<Snowflake> punished_gone;
    struct Attacker {
        Snowflake attacker = 0;
        double covered_until = 0;
        double last_action = 0;
    };
    std::vector<Attacker> attackers;
    std::vector<Snowflake> attackers_gone;  // with their actions
    struct Action {
        Snowflake attacker = 0;
        Snowflake entry_id = 0;
        double at = 0;
        bool taken_up = false;
    };
    std::vector<Action> actions;
    std::vector<std::pair<Snowflake, Snowflake>> actions_gone;
    bool empty() const {
        return !cleared && losses.empty() && losses_gone.empty() && punished.empty() && punished_gone.empty() &&
               attackers.empty() && attackers_gone.empty() && actions.empty() && actions_gone.empty();
    }
};

// Everything noted since the last write, committed as one transaction. A write that fails keeps it
// merged with what is noted next (history_batch.cpp): each field is merged there.
struct Batch {
    std::optional<double> alive_at;
    std::optional<double> stopped_at;
    std::vector<Span> spans;
    std::vector<std::uint64_t> spans_gone;
    std::vector<std::int64_t> versions_gone;
    std::vector<std::pair<Snowflake, Made>> made;
    std::vector<std::pair<Snowflake, Snowflake>> made_gone;  // guild, backed-up id
    std::vector<DebtChanges> debts;
    std::vector<Counted> counted;
    // What was counted before this moment goes: no limit's window reaches it (nor a read-back from
    // its guild's last seen moment).
    std::optional<double> counted_before;
    PendingActChanges pending_acts;
    // Where the protected guilds' watch had reached, with the beat.
    std::vector<Seen> seen;
    // Since when a guild's protection has been on, noted as it is turned on.
    std::vector<Protected> protected_since;
    // What is about to be made again, and what no longer is (made, or not to be made).
    std::vector<PendingCreationChange> pending_creations;
    // The owner's restorations that changed, each as it is now.
    std::vector<Restoration> restorations;
    bool empty() const { return !alive_at && !counted_before && seen.empty() && only_beat(); }
    // Nothing but a beat (or nothing): what a crash of the machine may lose without harm (the
    // sign of life, how far the watch had reached, and what is too old for any limit or start
    // going): a start then reads back a little more and prunes again.
    bool only_beat() const {
        return !stopped_at && spans.empty() && spans_gone.empty() && versions_gone.empty() && made.empty() &&
               made_gone.empty() && debts.empty() && counted.empty() && protected_since.empty() &&
               pending_acts.punishments.empty() &&
               pending_acts.reports.empty() && pending_creations.empty() && restorations.empty();
    }
};

// What a start reads, whole, before any guild's events are handled.
struct Loaded {
    std::int64_t run_id = 0;                  // this run's row
    std::optional<Run> previous;              // the run before it
    std::map<Snowflake, std::vector<BackupVersion>> versions;  // oldest first
    std::map<Snowflake, std::vector<Span>> spans;
    std::uint64_t next_span = 1;
    std::map<Snowflake, std::vector<Made>> made;
    // Each guild's debt and ledger rows, as they stand (none gone), for their owner to check.
    std::map<Snowflake, DebtChanges> debts;
    // What was counted within the hour before the start (or before its guild's last seen moment),
    // oldest first.
    std::vector<Counted> counted;
    PendingActs pending_acts;
    // Where the last run's watch of each guild had reached.
    std::map<Snowflake, double> seen;
    // Since when each guild's protection has been on, as far as the bot noted it.
    std::map<Snowflake, double> protected_since;
    // The creations a stop cut between their request and its answer, by guild, oldest first.
    std::map<Snowflake, std::vector<PendingCreation>> pending_creations;
    // The owner's restorations a stop cut.
    std::vector<Restoration> restorations;
};

}  // namespace history_rows
}  // namespace dovaraze
