// Recovering a guild after an attacker was punished: undoing what they did in the last ten
// minutes from the audit log and the guild's backup, deleting their recent messages, reporting
// the run and alerting the guild's owner. One recovery per guild at a time; the recoveries of
// other attackers of the guild wait for their turn, a nuker's ahead of the rest.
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
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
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

    // Undoes the punished user's recent changes and reports them. A call for an attacker whose
    // recovery is under way (running or waiting) returns at once; one for another attacker of a
    // guild whose recovery is running waits for its turn (`call.first` ahead of the others, and
    // among equals in the order they came). Nothing but cancellation leaves it.
    host::Async<void> recover_changes(host::GuildPtr guild, host::AccountPtr member, RecoveryCall call = {});
    // Whether the attacker did, in the window a run caught at `caught_at` reads, anything a run
    // gives back or undoes: channels and roles deleted or made, bans, permissions changed, as
    // counted against them or as the audit entries the gateway pushed show (a deletion just before
    // a raider's pings may not be counted yet when the pings have them punished). A raider who only
    // posted leaves a run nothing to do, and none is started for them. Never waits.
    bool has_work(Snowflake guild_id, Snowflake attacker_id, host::TimePoint caught_at);
    // What follows a punishment: the run, when the attacker left it something to do (has_work
    // from when they were caught, the call when `call` does not say); otherwise one log line.
    host::Async<void> after_punishment(host::GuildPtr guild, host::AccountPtr attacker, RecoveryCall call);
    // Deletes the member's newest messages of the last day, up to ten, in each text channel where
    // the bot may manage messages; returns how many it deleted (0 when it failed as a whole).
    host::Async<int> cleanup_malicious_messages(host::GuildPtr guild, host::AccountPtr member);
    // Tells the guild's owner by direct message what the attack was and what the recovery did;
    // in the log channel only when the owner's direct messages refuse it. `not_looked_at` names
    // what the recovery could not read, when it could not read everything; `unpunished` says the
    // attacker could not be punished and is still there.
    host::Async<void> send_owner_alert(host::GuildPtr guild, host::AccountPtr attacker,
                                       std::vector<std::string> recovery_actions,
                                       std::vector<std::string> not_looked_at = {}, bool unpunished = false);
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

    // The attacker's audit entries since the run's cut-off of every kind the run undoes, oldest
    // first, into `run.entries`; what could not be read (a read that failed, or reached its
    // bound first) goes to `run.not_looked_at`. False when nothing at all could be read.
    host::Async<bool> attacker_window(RecoveryRun& run);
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
    // (guild, attacker) of every run under way or waiting.
    std::set<std::pair<Snowflake, Snowflake>> under_way_;
    // Per guild, the deletions of the last window, oldest first.
    std::map<Snowflake, std::deque<SeenDeletion>> seen_deletions_;
};

}  // namespace dovaraze
