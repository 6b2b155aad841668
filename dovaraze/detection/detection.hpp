// The gateway monitors of destructive actions: channels and roles created or deleted, bans,
// kicks, bot additions, webhooks, integrations and invites. Each finds the audit entry behind its
// event, charges it to the actor, counts it against the guild's limit and, at the limit, acts.
#pragma once
#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/attribution/audit_guard.hpp"
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/marks.hpp"
#include "dovaraze/detection/last_seen.hpp"
#include "host/clock.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"
#include "host/models/misc.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dovaraze {

class ConfigStore;
class Enforcement;

class Detection {
public:
    struct StructureWatch;

    Detection(const Context& context, ConfigStore& configs, Attribution& attribution, Enforcement& enforcement);

    host::Async<void> on_guild_channel_create(host::ChannelPtr channel);
    host::Async<void> on_guild_channel_delete(host::ChannelPtr channel);
    host::Async<void> on_guild_role_create(host::RolePtr role);
    host::Async<void> on_guild_role_delete(host::RolePtr role);
    host::Async<void> on_member_ban(host::GuildPtr guild, host::UserPtr user);
    host::Async<void> on_member_remove(host::MemberPtr member);
    host::Async<void> on_member_join(host::MemberPtr member);
    host::Async<void> on_webhooks_update(host::ChannelPtr channel);
    host::Async<void> on_guild_integrations_update(host::GuildPtr guild);
    host::Async<void> on_invite_create(host::InvitePtr invite);
    // The guild is back after its session identified anew: what was done in the gap, whose
    // events were lost, is read from the audit log (back to the last event the old session
    // delivered, however long ago) and counted as it would have been (the changes the change
    // listeners watch by them, through `set_missed_changes`).
    host::Async<void> on_guild_resync(host::GuildPtr guild);
    // The guild's session resumed after hearing nothing from Discord since `heard_until` (wall
    // seconds): what Discord sent meanwhile came replayed, late. Longer than kLateSeconds, it is a
    // gap, read back as one.
    host::Async<void> on_guild_resumed(host::GuildPtr guild, double heard_until);
    // Watches the loop for as long as the protection runs: a turn that comes kLateSeconds or more
    // after the one asked for (the process stopped, the machine suspended or migrated, the loop
    // held) is a gap in every protected guild, from the turn before it.
    host::Async<void> watch_the_loop();
    // An audit entry pushed older than a live lookup takes one: the guild's events are handled
    // later than they happened, a gap from the entry on.
    void on_late_entry(const host::AuditLogEntry& entry);
    // Events handled this late are a gap: past this, the freshness window a live lookup takes
    // entries in (a minute) no longer holds once an event waits for its entry.
    static constexpr double kLateSeconds = 30;
    // How often the loop is looked at; a turn this far apart costs an idle bot next to nothing, and
    // a hold long enough to lose an event (a minute) still comes kLateSeconds late.
    static constexpr host::Duration kLoopCheck{20.0};
    // The bot is back after a stop: what was done in the guild from `since` (wall seconds) on is
    // read from the audit log and counted as it would have been live, and whoever reached a limit
    // punished; the entries of `repaired` (punished before the stop, their repair going on from
    // its file) are left alone. The history held what was done up to `kept_until` (none: it knows
    // nothing of the guild): one the bot banned or kicked after it, having reached a limit before,
    // was punished with nothing of it kept, and what follows a punishment follows. Returns everyone
    // it found at a limit (those the bot had dealt with before the stop, and not again, included),
    // each with the moment they reached it (wall seconds): attacks Discord's record shows, whatever
    // the history still knows of them.
    host::Async<std::map<Snowflake, double>> catch_up(host::GuildPtr guild, double since, std::set<Snowflake> repaired,
                                                      std::optional<double> kept_until);
    // Who takes the gap's entries that no monitor here counts (the change listeners): they answer
    // what they counted and whom to punish, and the punishments are applied here with the others.
    using MissedChanges = std::function<host::Async<MissedCount>(host::GuildPtr, std::vector<AuditEntryPtr>)>;
    void set_missed_changes(MissedChanges count) { missed_changes_ = std::move(count); }
    // Where the audit entries counted in a guild from a moment on are kept across a stop: a gap's
    // look-back counts none of them again, however long ago they were counted.
    using CountedSince = std::function<host::Async<std::vector<Snowflake>>(Snowflake guild_id, double since)>;
    void set_counted_since(CountedSince counted) { counted_since_ = std::move(counted); }
    // How far the watch of each guild had reached.
    LastSeen& last_seen() noexcept { return last_seen_; }

private:
    // What every monitor shares. Runs the monitor's work so that no failure reaches the host: a
    // refused audit-log read is a warning, any other error is logged after the monitor's own
    // prefix ("Error in ban monitoring: "). Cancellation passes through.
    host::Async<void> guarded(host::GuildPtr guild, const char* error_prefix, host::Async<void> work);
    // Charges the entry to its actor and counts it as `type`.
    host::Async<Charge> charge(host::GuildPtr guild, AuditEntryPtr entry, const char* type);
    // The entry about `target` (that `about`, when given, accepts), charged, and the actor
    // punished at the limit.
    host::Async<void> charge_and_punish(host::GuildPtr guild, host::AuditLogAction action, Snowflake target,
                                        EntryFilter about, const char* type);

    // Channels and roles created or deleted.
    host::Async<void> on_structure_change(host::GuildPtr guild, Snowflake target_id, const StructureWatch& watch);
    host::Async<void> watch_structure_change(host::GuildPtr guild, Snowflake target_id, host::AuditLogAction action,
                                             const char* type);
    host::Async<void> remove_bot(host::GuildPtr guild, host::MemberPtr bot_member);
    host::Async<void> check_webhooks(host::GuildPtr guild, host::ChannelPtr channel);
    // A bot addition's entry and a webhook creation's, as their monitors take them live and the
    // look-back takes those of a gap: charged, and at the limit the bot kicked or the actor's
    // webhooks in `channel` deleted, each reported. The charge says whom to punish; the caller
    // punishes.
    host::Async<Charge> take_bot_addition(host::GuildPtr guild, AuditEntryPtr entry);
    host::Async<Charge> take_webhook_creation(host::GuildPtr guild, AuditEntryPtr entry, host::ChannelPtr channel);
    host::Async<void> check_integrations(host::GuildPtr guild);
    // A gap's look-back, to its end: its entries counted as their events would have been, but
    // those of the actors in `left_alone`; `gap` says what the gap was, for the log.
    struct Gap {
        const char* what;
        std::set<Snowflake> left_alone;
        // After a stop, how far the history held what was done: the bot's own punishment of one at
        // a limit, after it, was not kept, and is found carried out. None: left as it is.
        std::optional<double> kept_until;
        // Found as it is read: who reached a limit, and when they first did (wall seconds).
        std::map<Snowflake, double> at_limit;
        // Its events came late (the loop held, a session replayed), rather than not at all: live
        // lookups take its entries meanwhile.
        bool late = false;
    };
    // The look-back to its end; what it read is seen from then on. One that cannot reach the gap's
    // start (Discord refuses, or its reads keep failing) is told to the owner, and its error
    // passed on.
    host::Async<void> look_back(host::GuildPtr guild, LookBack look_back, Gap& gap);
    host::Async<void> read_gap(host::GuildPtr guild, LookBack& look_back, Gap& gap);
    // Where a gap of the guild in this run began: the last thing this run (else the last one) saw
    // of it; a day back when nothing is known, or all that is lies ahead of the clock.
    double gap_start(const host::Guild& guild) const;
    // The look-back of the guild from `since` on, starting no earlier than LastSeen allows (since
    // its protection was turned on, a day back at most); what it leaves out is logged. The guild
    // counts as seen up to its start until it is done, and it is under way from now: look_back
    // must follow.
    LookBack look_back_from(const host::Guild& guild, double since, const Gap& gap);
    // A gap in the bot's view of the guild from `since` (wall seconds) on, noticed now, whose events
    // came late: read back from there (or from where the watch had reached, when earlier) unless a
    // look-back under way reads it.
    void gap_noticed(const host::GuildPtr& guild, double since, const char* what);
    // Whether a look-back of the guild under way reads everything from `since` to `now`.
    bool read_over(Snowflake guild_id, double since, double now) const;
    // The owner learns that what was done in the guild from the look-back's start was not checked.
    host::Async<void> tell_not_read(host::GuildPtr guild, const LookBack& look_back, const Gap& gap,
                                    std::string error, bool refused);
    // Discord's answers moved the clock: what was done while it was off (the live lookups took the
    // entries of then for stale, or fresh ones for old) is read back in every protected guild.
    void on_clock_step(const host::Clock::Step& step);
    host::Async<void> read_back_from(host::GuildPtr guild, double since, Gap gap);
    // A gap noticed while the bot runs, read back from where look_back_from set it.
    host::Async<void> read_gap_back(host::GuildPtr guild, LookBack look, Gap gap);
    // Entries of the gap (newest first) counted as their events would have been, and whoever
    // reached a limit punished.
    host::Async<void> count_missed(host::GuildPtr guild, std::vector<AuditEntryPtr> entries, Gap& gap);
    // `arrived`: when the invite's event arrived, wall seconds.
    host::Async<void> check_invite(host::GuildPtr guild, host::InvitePtr invite, double arrived);
    // The invite's creator weighed, the invite counted for its entry (kept with its moment) and
    // deleted when suspicious; true when the creator is to be punished.
    host::Async<bool> judge_invite(host::GuildPtr guild, host::InvitePtr invite, host::AccountPtr actor,
                                   AuditEntryPtr entry);

    const Context& context_;
    ConfigStore& configs_;
    Attribution& attribution_;
    Enforcement& enforcement_;
    MissedChanges missed_changes_;
    CountedSince counted_since_;
    LastSeen last_seen_;
    // The look-backs under way, by guild: what each reads, from and until (wall seconds).
    std::unordered_map<Snowflake, std::vector<std::pair<double, double>>> reading_;
    host::Clock::StepListener clock_steps_;
};


}  // namespace dovaraze
