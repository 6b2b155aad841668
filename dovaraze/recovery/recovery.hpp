// Recovering a guild after an attacker was punished: undoing what they did in the last ten
// minutes (and whatever of theirs is still owed from before) from the audit log and the guild's
// backup, deleting their recent messages, reporting the run and alerting the guild's owner. A run
// is a task of its own (the stop ends it) that goes through named stages (RecoveryRun): its first
// pass in the guild's repair turn, then open for the attacker while the audit log may still show
// what they did late, then, when it does, a late pass in the turn again. The recoveries of other
// attackers of the guild, and restorations, take the same turn, a nuker's recovery ahead of the
// rest; what is counted against an attacker punished already, once no run is under way for them,
// starts another; what a guild was still owed when the bot stopped is repaired once it is back.
// An attacker who left a run nothing to do (a raid's senders) still has their recent messages
// deleted, in the guild's raid clean-up.
//
// The parts, each owning one thing: the guild's turn (RepairTurns, shared with the restoration);
// what each guild lost and is owed, captured as it was lost, and the runs' ledger (RepairDebts); the
// passes' work (RecoveryPhases); the reports (RecoveryReports); what the gateway showed of
// deletions (ShownDeletions); message deletion (MessageCleanup); the raid clean-up (RaidCleanup).
// This object owns which attackers have a run under way, and moves each run through its stages.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/core/repair_turns.hpp"
#include "dovaraze/core/scoped_key.hpp"
#include "dovaraze/creations/unanswered.hpp"
#include "dovaraze/recovery/message_cleanup.hpp"
#include "dovaraze/recovery/raid_cleanup.hpp"
#include "dovaraze/recovery/recovery_phases.hpp"
#include "dovaraze/recovery/recovery_reports.hpp"
#include "dovaraze/recovery/repair_debts.hpp"
#include "dovaraze/recovery/shown_deletions.hpp"
#include "dovaraze/recovery/pending_posts.hpp"
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/models/base.hpp"
#include "host/spawn.hpp"
#include "host/time_text.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovaraze {

class Attribution;
class Backup;
class ConfigStore;
class Enforcement;
class RateLimiter;
struct RecoveryRun;

// What a recovery is asked for after: what the attacker was taken for, the moment its window
// reaches back from, and whether the attacker is still there.
struct RecoveryCall {
    // A nuker's run goes ahead of the other attackers' runs waiting for the guild (a raider's),
    // never behind them; unless the call says so, it waits its turn behind a nuker's.
    AttackerKind kind = AttackerKind::raider;
    // When the attacker was caught: the run reads their entries from ten minutes before it. None:
    // the call. A recovery that had to wait for Discord still finds what was done before.
    std::optional<host::TimePoint> caught_at;
    // The attacker could not be punished: the owner's alert must not say the threat is over.
    bool unpunished = false;
    // A run that goes on after the bot was stopped while it was owed: its reports say so, and name
    // these lines (what could not be made in time) among what failed.
    bool resumed = false;
    std::vector<std::string> not_resumed;
    // The attack was not reported before the stop: the run reports it, whatever it finds to do.
    bool unreported = false;
    // Its reports may have gone out before a stop from this moment on (wall seconds), nothing of
    // them kept (a punishment found carried out at a start, a run that goes on unreported): each is
    // looked for before it is sent.
    std::optional<double> reported_since;
};

class Recovery {
public:
    Recovery(const Context& context, ConfigStore& configs, Enforcement& enforcement, Attribution& attribution,
             Backup& backup, RateLimiter& rate_limiter, RepairTurns& turns);

    // Undoes the punished user's recent changes and reports them; then, once whatever the audit
    // log shows late has had time to show (the monitors' own patience), reads the attacker's
    // entries again and undoes and reports what it had not seen. The run is claimed for the
    // attacker as this is called, before anything is awaited: a call for an attacker whose run is
    // under way (running, waiting or open) returns at once. Awaiting it waits for the first pass;
    // the rest goes on by itself. Nothing but cancellation leaves it.
    host::Async<void> recover_changes(host::GuildPtr guild, host::AccountPtr member, RecoveryCall call = {});
    // Whether the attacker did, in the window a run caught at `caught_at` reads, anything a run
    // gives back or undoes: channels and roles deleted or made, bans, permissions changed, as
    // counted against them or as the audit entries the gateway pushed show (a deletion just before
    // a raider's pings may not be counted yet when the pings have them punished). A raider who only
    // posted leaves a run nothing to do, and none is started for them. Never waits.
    bool has_work(Snowflake guild_id, Snowflake attacker_id, host::TimePoint caught_at);
    // What follows a punishment, decided and claimed as it is called: the run, when the attacker
    // left it something to do (has_work from when they were caught, the call when `call` does not
    // say); otherwise one log line, and the attacker's messages go in the guild's raid clean-up.
    host::Async<void> after_punishment(host::GuildPtr guild, host::AccountPtr attacker, RecoveryCall call);
    // An audit entry was charged to its actor: when it is of a kind a run gives back, the guild's
    // ledger notes it, and a deletion's loss is the actor's. Never waits.
    void on_charged(const host::Guild& guild, Snowflake actor_id, const host::AuditLogEntry& entry);
    // The attacker was punished in a guild whose repairs are off: what they did, from their first
    // action known to now, is an attack no backup taken meanwhile describes the guild before. Never
    // waits.
    void unrepaired(const host::Guild& guild, Snowflake attacker_id);
    // The gateway shows a channel or role of the guild deleted: in a protected guild, what it was
    // is captured from the guild's backup as its file holds it now, whoever deleted it.
    host::Async<void> on_guild_channel_delete(host::ChannelPtr channel);
    host::Async<void> on_guild_role_delete(host::RolePtr role);
    // An action of `action_type` was counted against an attacker punished in the guild already
    // (`call` from that punishment); `entry_id` and `at` (wall seconds) name its audit entry, when
    // it has one (0 and the moment it was counted otherwise). When it is one a run gives back, the
    // guild has auto-recovery on, no run is under way or open for them (the one that is reads
    // it) and no run read it or ended covering it, a run is started for them on a task of its
    // own, reading from when they were caught. Never waits.
    void after_late_action(Snowflake guild_id, Snowflake attacker_id, std::string_view action_type, RecoveryCall call,
                           Snowflake entry_id, double at);
    // Deletes the member's newest messages of the last day, up to ten, in each text channel where
    // the bot may manage messages; returns how many it deleted (0 when it failed as a whole).
    host::Async<int> cleanup_malicious_messages(host::GuildPtr guild, host::AccountPtr member) {
        return messages_.cleanup_malicious_messages(std::move(guild), std::move(member));
    }
    // Puts the attacker's newest messages in the guild's raid clean-up (RaidCleanup). Never waits.
    void clean_up_messages(host::GuildPtr guild, host::AccountPtr attacker) {
        raid_cleanup_.clean_up(std::move(guild), std::move(attacker));
    }
    // At start, once the bot is ready: what a stop may have cut between a creation's request and its
    // answer (every row about to be made, and every item owed) is looked for among the bot's own
    // creations on Discord first (UnansweredCreations). Then every protected guild still owed
    // something by a punished attacker's repair when the bot stopped gets it, on a task of its own per attacker; what was
    // lost longer ago than a repair reaches back is not made, and the run's reports say so. A
    // guild with a deletion captured before the stop whose actor was not punished yet has the audit
    // log read back around the stop (through the catch-up hook), so that the attack is counted,
    // punished and repaired as it would have been live. A guild whose protection is off keeps what
    // it is owed until it is turned on, and its owner is told. Once per process.
    host::Async<void> resume_owed();
    // The history is read: once this returns, what the guilds were owed when the bot stopped is in
    // the debts.
    host::Async<void> history_read();
    // What the history held at start of the attacks' reports: each is sent once across the stop.
    void reports_read(const std::vector<history_rows::PendingPost>& reports) { pending_posts_.adopt(reports); }
    // Protection was turned on in the guild: what it was owed from before the start goes on.
    void protection_on(host::GuildPtr guild);
    // Reads back and counts what was done in a guild from a moment on, leaving alone the actors
    // given, the history having held what was done up to `kept_until` (the detection's catch-up);
    // answers who it found at a limit, each with the moment they reached it (wall seconds).
    using CatchUp = std::function<host::Async<std::map<Snowflake, double>>(
        host::GuildPtr, double since, std::set<Snowflake> left_alone, std::optional<double> kept_until)>;
    void set_catch_up(CatchUp catch_up) { catch_up_ = std::move(catch_up); }
    // The stop has begun: no run starts and nothing changes the debts from now on. Never waits.
    void stopping() noexcept { stopping_ = true; }
    // Ends every run (what they still owe stays in the guilds' files, for the next start) and
    // waits for them, and for the files to be written.
    host::Async<void> stop();

    // Whether a recovery holds the guild's repair turn now.
    bool in_progress(Snowflake guild_id) const;
    // Whether a run for this attacker of the guild is under way: running, waiting or open.
    bool in_progress(Snowflake guild_id, Snowflake attacker_id) const;

    // What the gateway shows of deletions, for the reports.
    ShownDeletions& shown_deletions() noexcept { return shown_; }
    // What the bot made itself, found on Discord after a stop.
    UnansweredCreations& unanswered() noexcept { return unanswered_; }

private:
    // The attackers of each guild with a run under way. Shared with the runs, which may outlive
    // this object when the loop is torn down with one still open.
    using Claims = std::set<std::pair<Snowflake, Snowflake>>;
    using Claim = ScopedKey<Claims>;

    // Tells whoever awaits a run (the punishment that asked for it) that its first pass is over.
    struct FirstPass;
    // Starts the run for the attacker `claim` holds, as a task of its own that the stop ends; the
    // attacker may be known by id alone (`member` none). `first` hears of the end of its first pass.
    void start_run(Claim claim, host::GuildPtr guild, host::AccountPtr member, Snowflake attacker_id, RecoveryCall call,
                   std::shared_ptr<FirstPass> first);
    // The run, through every stage.
    host::Async<void> run(Claim claim, host::GuildPtr guild, host::AccountPtr member, Snowflake attacker_id,
                          RecoveryCall call, std::shared_ptr<FirstPass> first);
    // The attacker known by id alone, as the cache or Discord knows them; none when neither does.
    host::Async<host::AccountPtr> attacker_of(const host::Guild& guild, Snowflake attacker_id);
    // The attacker is owed their repair from now on, as `call` asks for it: noted as it is asked
    // for, in the turn of the punishment's end, so that both are committed together. Never waits.
    Punished owe(Snowflake guild_id, Snowflake attacker_id, const RecoveryCall& call);
    // The first pass's run, set up: the debt owed to it, how far back it reads, the attack's span.
    host::Async<std::shared_ptr<RecoveryRun>> set_up(host::GuildPtr guild, host::AccountPtr member, RecoveryCall call);
    // The backup the run works from: the newest read before the first action of the attacker's it
    // has read that no other attack or repair holds. False when there is none, or it cannot be
    // read (logged).
    host::Async<bool> choose_backup(RecoveryRun& run);
    // The open stage and what follows it: the look again, and the late pass when it finds more.
    host::Async<void> follow_up(RecoveryRun& run);
    // Runs `pass` in the guild's turn (a nuker's ahead of the other waiters), saying so when it
    // has to wait; the release is logged however the pass ends.
    host::Async<void> in_turn(const RecoveryRun& run, host::Async<void> pass);
    // The first pass: the backup, the attacker's entries, the phases and the report.
    host::Async<void> first_pass(RecoveryRun& run);
    // A run after a punishment whose notes a stop or a disk lost: the run that punished may have
    // made some of what is owed already. What the bot made for each owed item since it was lost, as
    // the reasons of its creations in the audit log name them, is taken as made, never made again.
    host::Async<void> recognise_made_before(RecoveryRun& run);
    // The guild's owed repairs from before the start, each on a task of its own.
    void resume_guild(const host::GuildPtr& guild);
    // The read-back after a stop: every protected guild's audit log back to a while before the last
    // thing the bot saw of it, however long ago.
    void read_back_after_stop();
    // Where the guild's read-back after the stop begins (wall seconds): a while before the last
    // thing the last run saw of it, else before its last sign of life, else before its start (the
    // first of them not ahead of the clock), else a day back; and before a deletion captured before
    // the stop that nobody was punished for.
    double read_back_start(Snowflake guild_id, double now) const;
    // The last thing the last run saw of the guild, else its last sign of life, else its start (the
    // first of them not ahead of the clock): how far the history held what was done there. None
    // when it knows nothing of it.
    std::optional<double> kept_until(Snowflake guild_id, double now) const;
    // Reads the guild's audit log back from `from` (wall seconds), the punished left alone, on a
    // task of its own; each attack it finds is one for the guild's backups (known_again).
    void read_back(const host::GuildPtr& guild, double from, std::optional<double> kept_until);
    host::Async<void> read_back_task(host::GuildPtr guild, double from, std::set<Snowflake> left_alone,
                                     std::optional<double> kept_until);
    // The read-back found `attacker` at a limit at `reached_at` (wall seconds). Unless a span of
    // theirs holds it already, their attack is one for the guild's backups again, whatever the
    // history still knew of it: from their first action (within the hour the limits count over)
    // until then when repairs are on (the bot repaired it as it punished them), else until the
    // guild is restored, so that no backup taken during it is read as clean.
    void known_again(const host::Guild& guild, Snowflake attacker, double reached_at);
    // A run that could not read what the attacker did (no backup, or one that cannot be read)
    // ends, covering everything they did up to now.
    void end_unread(RecoveryRun& run);
    // At the run's end, what its attacker is still owed is given up as impossible, and named in a
    // last report: no run is left to make it.
    host::Async<void> give_up_owed(RecoveryRun& run);
    // The look again, once the audit log has had time to show what it shows late: the entries no
    // pass saw yet, read outside the guild's turn. True when they call for a late pass.
    host::Async<bool> look_again(RecoveryRun& run);
    // The late pass: the phases over what the look again found, and the report of the whole run.
    host::Async<void> late_pass(RecoveryRun& run);
    // The report of the run as it stands, and what it said.
    host::Async<void> report(RecoveryRun& run);

    const Context& context_;
    ConfigStore& configs_;
    Enforcement& enforcement_;
    Attribution& attribution_;
    Backup& backup_;
    RepairTurns& turns_;
    ShownDeletions shown_;
    MessageCleanup messages_;
    RaidCleanup raid_cleanup_;
    RepairDebts debts_;
    PendingPosts pending_posts_;
    RecoveryReports reports_;
    RecoveryPhases phases_;
    UnansweredCreations unanswered_;
    std::shared_ptr<Claims> claims_;
    // The runs under way, each a task the stop ends.
    std::map<std::uint64_t, host::TaskHandle> runs_;
    std::uint64_t next_run_ = 0;
    bool stopping_ = false;
    bool resumed_ = false;
    CatchUp catch_up_;
};

}  // namespace dovaraze
