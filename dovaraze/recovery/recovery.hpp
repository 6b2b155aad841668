// Recovering a guild after an attacker was punished: undoing what they did in the last ten
// minutes from the audit log and the guild's backup, deleting their recent messages, reporting
// the run and alerting the guild's owner. One recovery per guild at a time; the recoveries of
// other attackers of the guild wait for their turn, a nuker's ahead of the rest. A recovery stays
// open for its attacker while the audit log may still show what they did late, then looks again and
// undoes that too; what is counted against an attacker punished already, once nothing is open for
// them, starts another. An attacker who left a run nothing to do (a raid's senders) still has their
// recent messages deleted, in one clean-up of the guild's raiders that waits for the repairs.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/keyed_locks.hpp"
#include "dovaraze/core/ordered_map.hpp"
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/models/base.hpp"
#include "host/time_text.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {
class AuditLogEntry;
}

namespace dovaraze {

class Attribution;
class Backup;
class ConfigStore;
class Enforcement;
class RateLimiter;
struct RecoveryRun;

// What a recovery is asked for after: where it stands among the guild's waiting runs, the moment
// its window reaches back from, and whether the attacker is still there.
struct RecoveryCall {
    // The attacker crossed one of the guild's destructive thresholds: their run goes ahead of the
    // other attackers' runs waiting for the guild (a raider's), never behind them.
    bool first = false;
    // When the attacker was caught: the run reads their entries from ten minutes before it. None:
    // the call. A recovery that had to wait for Discord still finds what was done before.
    std::optional<host::TimePoint> caught_at;
    // The attacker could not be punished: the owner's alert must not say the threat is over.
    bool unpunished = false;
};

class Recovery {
public:
    // How far back a run reads what the attacker did.
    static constexpr std::chrono::minutes kWindow{10};

    Recovery(const Context& context, ConfigStore& configs, Enforcement& enforcement, Attribution& attribution,
             Backup& backup, RateLimiter& rate_limiter);

    // Undoes the punished user's recent changes and reports them; then, once whatever the audit
    // log shows late has had time to show (the monitors' own patience), reads the attacker's
    // entries again and undoes and reports what it had not seen. A call for an attacker whose
    // recovery is under way (running, waiting or open) returns at once; one for another attacker
    // of a guild whose recovery is running waits for its turn (`call.first` ahead of the others,
    // and among equals in the order they came). Nothing but cancellation leaves it.
    host::Async<void> recover_changes(host::GuildPtr guild, host::AccountPtr member, RecoveryCall call = {});
    // Whether the attacker did, in the window a run caught at `caught_at` reads, anything a run
    // gives back or undoes: channels and roles deleted or made, bans, permissions changed, as
    // counted against them or as the audit entries the gateway pushed show (a deletion just before
    // a raider's pings may not be counted yet when the pings have them punished). A raider who only
    // posted leaves a run nothing to do, and none is started for them. Never waits.
    bool has_work(Snowflake guild_id, Snowflake attacker_id, host::TimePoint caught_at);
    // What follows a punishment: the run, when the attacker left it something to do (has_work
    // from when they were caught, the call when `call` does not say); otherwise one log line, and
    // the attacker's messages go in the guild's raid clean-up.
    host::Async<void> after_punishment(host::GuildPtr guild, host::AccountPtr attacker, RecoveryCall call);
    // An action of `action_type` was counted against an attacker punished in the guild already
    // (`call` from that punishment). When it is one a run gives back, the guild has auto-recovery
    // on and no run is under way or open for them, a run is started for them on a task of its
    // own, reading from when they were caught; the actions counted while it is under way are its
    // to find. Never waits.
    void after_late_action(Snowflake guild_id, Snowflake attacker_id, std::string_view action_type, RecoveryCall call);
    // Deletes the member's newest messages of the last day, up to ten, in each text channel where
    // the bot may manage messages; returns how many it deleted (0 when it failed as a whole).
    host::Async<int> cleanup_malicious_messages(host::GuildPtr guild, host::AccountPtr member);
    // Puts the attacker's newest messages in the guild's raid clean-up: one task per guild, at the
    // raid clean-up's priority, that gathers the raiders punished within a moment of each other
    // and looks through each text channel once for all of them (up to ten messages each of the
    // last day per channel, deleted in bulk). It never takes the guild's recovery turn, and waits
    // while a nuker is being punished or a recovery holds the guild. Never waits.
    void clean_up_messages(host::GuildPtr guild, host::AccountPtr attacker);
    // Tells the guild's owner by direct message what the attack was and what the recovery did;
    // in the log channel only when the owner's direct messages refuse it. `not_looked_at` names
    // what the recovery could not read, when it could not read everything; `not_yet_undone` the
    // deletions it has not undone yet because the audit log does not show them yet; `unpunished`
    // says the attacker could not be punished and is still there.
    host::Async<void> send_owner_alert(host::GuildPtr guild, host::AccountPtr attacker,
                                       std::vector<std::string> recovery_actions,
                                       std::vector<std::string> not_looked_at = {},
                                       std::vector<std::string> not_yet_undone = {}, bool unpunished = false);
    // Whether a recovery of the guild is running now.
    bool in_progress(Snowflake guild_id) const;
    // Whether a recovery of the guild for this attacker is running or waiting for its turn.
    bool in_progress(Snowflake guild_id, Snowflake attacker_id) const;

    // What the gateway shows of deletions, kept for the window a recovery reads: when the audit
    // log cannot be read, the report names at least these.
    host::Async<void> on_guild_channel_delete(host::ChannelPtr channel);
    host::Async<void> on_guild_role_delete(host::RolePtr role);

private:
    // A deletion the gateway delivered: what it was, and when it came.
    struct SeenDeletion {
        double at = 0;  // the loop's monotonic clock
        Snowflake id = 0;
        std::string name;
        bool role = false;
    };

    // A run's key in `under_way_` while the run holds it: forgotten however the run ends, unless
    // it was handed on to the run's follow-up.
    using RunKeys = std::set<std::pair<Snowflake, Snowflake>>;
    struct UnderWay {
        std::shared_ptr<RunKeys> runs;
        std::pair<Snowflake, Snowflake> key;
        bool handed_on = false;
        ~UnderWay();
    };
    // Per guild, the raiders whose messages wait for the guild's clean-up; a guild is there while
    // its clean-up task runs. Shared with that task, which may outlive this object.
    using RaidSweeps = std::map<Snowflake, std::set<Snowflake>>;

    // The run for the attacker whose key `forget` holds in `under_way_`.
    host::Async<void> run_claimed(host::GuildPtr guild, host::AccountPtr member, RecoveryCall call, UnderWay& forget);
    // The run after a late action, its key claimed already.
    host::Async<void> recover_late(host::GuildPtr guild, Snowflake attacker_id, RecoveryCall call);
    // The guild's raid clean-up: batch after batch until no raider waits.
    host::Async<void> sweep_raid(host::GuildPtr guild);
    // Returns once no nuker is being punished in the guild and no recovery holds it.
    host::Async<void> repairs_done(Snowflake guild_id);
    // The newest messages of the last day of each of `authors`, up to ten each per text channel
    // where the bot may manage messages, deleted: in bulk where Discord allows it, else one by one.
    // `before_read` is awaited before each page of a channel's history, `before_delete` (when
    // given) before each deletion request. Returns how many went; a channel that fails is logged
    // and passed over. `whose` names the authors in the log.
    host::Async<int> delete_recent_messages(host::GuildPtr guild, const std::set<Snowflake>& authors,
                                            const std::string& whose,
                                            const std::function<host::Async<void>()>& before_read,
                                            const std::function<host::Async<void>()>& before_delete);

    // The attacker's audit entries since the run's cut-off of every kind the run undoes, oldest
    // first, into `run.entries`; what could not be read (a read that failed, or reached its
    // bound first) goes to `run.not_looked_at`. False when nothing at all could be read.
    host::Async<bool> attacker_window(RecoveryRun& run);
    // Runs `work` in the guild's turn, the guild's flag set meanwhile and released after.
    host::Async<void> in_turn(RecoveryRun& run, host::Async<void> work);
    // The first pass: the backup, the attacker's entries, the phases and the report.
    host::Async<void> first_pass(RecoveryRun& run);
    // What follows the first pass, on its own: the look again, and the late pass when due.
    host::Async<void> follow_up(std::shared_ptr<RecoveryRun> run);
    // The look again, once the audit log has had time to show what it shows late: the entries no
    // pass saw yet, read outside the guild's turn. True when a late pass is due (there is
    // something to undo, or an earlier report to put right).
    host::Async<bool> look_again(RecoveryRun& run);
    // The late pass: the phases over what the look again found, and the report of the whole run.
    host::Async<void> late_pass(RecoveryRun& run);
    // The guild as Discord has it now, and what was made again for the backup, for a pass.
    host::Async<void> take_stock(RecoveryRun& run);
    // The phases over the pass's entries, in the order the run takes them.
    host::Async<void> undo(RecoveryRun& run);
    // Records that the item the backup knows as `backed_up_id` was made again as `made_id`.
    host::Async<void> note_made(RecoveryRun& run, Snowflake backed_up_id, Snowflake made_id);
    // The deletions the gateway showed since the run's cut-off of items the backup holds that the
    // run has not taken up and the guild still lacks: what the audit log may name the attacker
    // for late. One line each.
    std::vector<std::string> deletions_not_undone(const RecoveryRun& run) const;
    // The run's phases, in the order the run takes them; each handles its items' failures.
    host::Async<bool> read_attacker_entries(RecoveryRun& run);
    host::Async<void> undo_attacker_additions(RecoveryRun& run);
    host::Async<void> recreate_deleted_channels(RecoveryRun& run);
    host::Async<void> recreate_deleted_roles(RecoveryRun& run);
    host::Async<void> restore_recreated_role_overwrites(RecoveryRun& run);
    host::Async<void> revert_role_permissions(RecoveryRun& run);
    host::Async<void> revert_channel_overwrites(RecoveryRun& run);
    host::Async<void> report(RecoveryRun& run);
    // The report of a run that could not read what the attacker did: nothing was undone, and
    // these are the deletions the gateway showed within the window.
    host::Async<void> report_unreadable(RecoveryRun& run, const std::string& error);
    // The channels that were in the deleted category `backed_up_id` and outlived it (Discord put
    // them at the top level) go back into the category made in its place.
    host::Async<void> move_survivors_into(RecoveryRun& run, Snowflake backed_up_id, host::ChannelPtr category);
    void note_deletion(Snowflake guild_id, SeenDeletion seen);

    const Context& context_;
    ConfigStore& configs_;
    Enforcement& enforcement_;
    Attribution& attribution_;
    Backup& backup_;
    RateLimiter& rate_limiter_;
    // Per guild, true while a run holds the guild.
    OrderedMap<Snowflake, bool> recovery_locks;
    // One run of a guild at a time, the waiting ones in the order they came.
    KeyedLocks guild_runs_;
    // (guild, attacker) of every run under way, waiting or open. Shared with the runs, which may
    // outlive this object when the loop is torn down with one still open.
    std::shared_ptr<RunKeys> under_way_;
    std::shared_ptr<RaidSweeps> raid_sweeps_;
    // Per guild, the deletions of the last window, oldest first.
    std::map<Snowflake, std::deque<SeenDeletion>> seen_deletions_;
};

}  // namespace dovaraze
