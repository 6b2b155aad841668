// Who is exempt, what each actor did, and acting against an actor who went too far: the
// accounting against each guild's limits, the punishments (ban, kick, quarantine) and the reports
// to the guild's log channel.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/keyed_locks.hpp"
#include "dovaraze/core/marks.hpp"
#include "dovaraze/core/ordered_map.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/core/repair_turns.hpp"
#include "dovaraze/core/repeated_lines.hpp"
#include "dovaraze/core/scoped_key.hpp"
#include "dovaraze/enforcement/action_history.hpp"
#include "host/async.hpp"
#include "host/color.hpp"
#include "host/embed.hpp"
#include "host/models/base.hpp"
#include "host/time_text.hpp"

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

class ConfigStore;
class QuarantineStore;

class Enforcement {
public:
    // How a punishment ended, for the recovery that follows it.
    struct PunishmentOutcome {
        // The attacker was punished (or had left, where that made the punishment moot); false
        // when nobody could be: the punishment was given up, or the guild's setting names none.
        bool punished = true;
        // What the attacker was taken for where they were caught.
        AttackerKind kind = AttackerKind::nuker;
        // When it was first tried.
        host::TimePoint began;
        // It was given up once and tried again when Discord took requests again: the owner, told
        // it could not be punished, is told when it lands.
        bool tried_again = false;
        // When it was intended (wall seconds): its alert's nonce is made of it, so that the alert
        // asked again after a stop is the one Discord posted before.
        double pending_since = 0;
        // Found carried out at a start: whatever reported it before the stop may have gone out
        // since this moment (wall seconds), and is looked for before it is sent.
        std::optional<double> found_since;
    };
    // What follows a punishment, when the guild has auto-recovery on: one that took effect, one
    // that was given up once Discord takes requests again. The attacker is a member, or the user
    // they were when they had left before the punishment. It is called as the punishment hands
    // over (whatever it decides and claims, it has by then), and the work it returns is awaited
    // beside the punishment's report.
    using RecoveryHook = std::function<host::Async<void>(host::GuildPtr, host::AccountPtr, PunishmentOutcome)>;

    Enforcement(const Context& context, ConfigStore& configs, QuarantineStore& quarantine, RepairTurns& turns);
    ~Enforcement();
    Enforcement(const Enforcement&) = delete;
    Enforcement& operator=(const Enforcement&) = delete;

    void set_recovery(RecoveryHook recover) { recover_ = std::move(recover); }
    // The audit entry an action was counted for: its id and when it was written (wall seconds).
    // An action counted without one has id 0 and the moment it was counted.
    struct CountedEntry {
        Snowflake id = 0;
        double at = 0;
    };
    // An action counted against a user whose punishment took effect in the guild within the hour:
    // the action type, how that punishment went, and the entry counted. What the audit log shows
    // late of an attacker punished for something else is counted then. Called as the action is
    // recorded; must never wait.
    using LateActionHook = std::function<void(Snowflake guild_id, Snowflake user_id, std::string_view action_type,
                                              PunishmentOutcome punishment, CountedEntry entry)>;
    void set_late_action(LateActionHook hook) { late_action_ = std::move(hook); }
    // A punishment about to be carried out: against whom, what they were taken for, and since when
    // (wall seconds).
    struct PendingPunishment {
        Snowflake guild_id = 0;
        Snowflake user_id = 0;
        AttackerKind kind = AttackerKind::nuker;
        double at = 0;
    };
    // Whoever keeps across a stop what was counted and what is about to be punished. None of them
    // waits: what it keeps is written beside the act, never before it (a start proves what was done
    // from Discord's record).
    struct Keeper {
        // An action counted for an audit entry (`entry`, when it has one) and the punishment its
        // count calls for (`intent`, when it reached a limit): told in one call, so that both are
        // committed together and no stop finds the count without the punishment.
        std::function<void(Snowflake guild_id, Snowflake user_id, const std::string& action_type,
                           std::optional<CountedEntry> entry, std::optional<PendingPunishment> pending)>
            counted;
        // A punishment intended that no count called for (a raider's, a suspicious invite's), or,
        // with `ended_at`, the end of one: carried out (or found so), refused, or dropped.
        std::function<void(const PendingPunishment& pending, std::optional<double> ended_at)> pending;
    };
    void set_keeper(Keeper keeper) { keeper_ = std::move(keeper); }
    // The punishments intended before the bot stopped and not known carried out, read as the
    // extension loads: carried out once the bot is ready. Never waits.
    void adopt_pending_punishments(std::vector<PendingPunishment> punishments);
    // At start, once the bot is ready: each punishment intended before the stop and not known
    // carried out is looked up in the guild's audit log first (the bot's own ban, kick or
    // quarantine of the user since it was intended), and recorded carried out when it was, a
    // pardon since (the ban lifted by someone else) standing; otherwise it is carried out now.
    // Either way its alert and the guild's recovery follow as they do live. When the log cannot be
    // read, what Discord shows now decides, and the owner is told that a pardon could not be
    // looked for. Each on a task of its own; once per object.
    host::Async<void> carry_out_pending_punishments();
    // A read-back after a gap found the user at a limit and banned or kicked by the bot since
    // `since` (wall seconds), the moment they reached it: the punishment was carried out before the
    // stop, though nothing of it was kept. It is recorded, its alert posted unless it was before the
    // stop, and the recovery follows as live. Nothing when this run punished them already.
    host::Async<void> found_carried_out(host::GuildPtr guild, host::AccountPtr user, double since);
    // An action counted before the bot stopped, within the hour: it counts at its own moment, as it
    // did before the stop. Never waits.
    void restore_count(Snowflake guild_id, Snowflake user_id, const std::string& action_type, double at);
    // A punishment took effect in a guild that has no recovery to follow it (auto-recovery off):
    // whoever keeps what the attack spans is told. Must never wait.
    using UnrepairedHook = std::function<void(const host::Guild& guild, Snowflake user_id, PunishmentOutcome)>;
    void set_unrepaired(UnrepairedHook hook) { unrepaired_ = std::move(hook); }

    // Whether the actor is exempt: the owner, the bot, a whitelisted id, or any member while
    // protection is off. A plain user (an audit entry's actor who is not cached as a member) is
    // still recognised by id as the bot, and with `guild` given as the owner or whitelisted.
    // Never waits.
    host::Async<bool> is_authorized(host::ObjectPtr member, host::GuildPtr guild = nullptr);
    // The audit entry's user as a member of the guild: the cache, then Discord; none when gone.
    host::Async<host::MemberPtr> _resolve_member(host::GuildPtr guild, host::AccountPtr user);
    // What a report is about: an attack reaches the guild's owner by direct message when the
    // log channel cannot take it; a notice is only logged then.
    enum class Report { notice, attack };
    // Posts one embed to the guild's log channel when one is set. A channel that is gone or
    // refuses it is logged as an error (and an attack report goes to the owner instead).
    host::Async<void> log_action(host::GuildPtr guild, std::string title, std::string description,
                                 host::Color color = host::Color::orange(), std::vector<host::EmbedField> fields = {},
                                 host::AccountPtr user = nullptr, Report kind = Report::notice);
    // The same, telling the message posted in the log channel (0 when none was: no channel set, or
    // it could not take it).
    // `nonce`, when given, goes with the post (enforced): the same report asked again within
    // Discord's few minutes is the message posted before.
    host::Async<Snowflake> log_report(host::GuildPtr guild, std::string title, std::string description,
                                      host::Color color, std::vector<host::EmbedField> fields, host::AccountPtr user,
                                      Report kind = Report::notice, std::optional<std::string> nonce = std::nullopt);
    // Where a report of the bot's may be: the log channel, or the owner's direct messages.
    enum class Place { log_channel, owner };
    // A report looked for after a stop: a message of the bot's with an embed of one of `titles`
    // that names `attacker` (its mention in the description, or "(id)" in the field
    // `attacker_field`), posted after `after`.
    struct SoughtReport {
        std::vector<std::string> titles;
        Snowflake attacker = 0;
        std::string attacker_field;
        Snowflake after = 0;
    };
    // The report sought, read through every message of the place since `after`; 0 when it is not
    // there (or the place is not: no log channel). Throws when the messages could not be read.
    host::Async<Snowflake> find_report(host::GuildPtr guild, Place place, SoughtReport sought);
    // When the deleted channel was the guild's log channel, the configuration names the one made
    // in its place (by a recovery or a restoration), and is saved.
    host::Async<void> follow_log_channel(host::GuildPtr guild, Snowflake deleted_id, Snowflake recreated_id);
    // Records the action (counted for `entry`, when it was counted for an audit entry) and tells
    // whether the user reached a threshold within the hour. It counts now, or, with
    // `at_entry_moment` (what is read back after a stop), at the moment its entry was written.
    // Never waits.
    host::Async<bool> record_action(Snowflake guild_id, Snowflake user_id, std::string action_type,
                                    std::optional<CountedEntry> entry = std::nullopt, bool at_entry_moment = false);
    // Applies the guild's punishment (a plain user is resolved to a member first); true when
    // applied or already under way, false when refused or failed. A try that fails in a way a
    // later one may not (Discord failing, rate limits, a dropped connection) is tried again with
    // back-off for up to kRetryPunishmentFor, the user staying marked as being punished all that
    // time; a refusal (403, the hierarchy, the owner) ends it at once. A punishment given up is
    // followed, on a task of its own, by a direct message to the guild's owner saying the attacker
    // could not be punished, sent as soon as Discord takes requests again (however long it blocks
    // them, up to kAwaitDiscordFor); when Discord had held every request back, the punishment is
    // then tried once more, and the owner told again when it lands. Its failure is reported once,
    // when it is given up for good; the guild's recovery follows either way. A
    // user who left (before the punishment or between its tries) is banned by id when the
    // punishment is ban; a kick or quarantine of someone gone is moot, and reported so. Either way
    // the guild's recovery follows, beside the alert rather than after it. Its requests go with
    // the priority of the attacker's `kind` (a nuker's first of all; a raider's behind what
    // repairs the guild); a nuker's repair is marked as on its way in the guild's repair turn
    // while it is punished.
    // `cause`, when given, is what called for it that no count of the accounting did (the message
    // that reached a raid's limit): noted with the intent, as a count is, so that a start finds the
    // punishment backed.
    struct Cause {
        std::string action_type;
        CountedEntry entry;
    };
    host::Async<bool> apply_punishment(host::GuildPtr guild, host::AccountPtr member,
                                       AttackerKind kind = AttackerKind::nuker, std::optional<Cause> cause = std::nullopt);
    // The protection is being unloaded: from now on nothing is counted or punished by it, so that
    // a lookup still waiting for its audit entry cannot act after the stop. What it would have
    // counted is the next start's to read back from the audit log.
    void stop() noexcept { stopped_ = true; }

    // How long a failing punishment is tried again, seconds from its first try, and the pauses
    // between tries: the first, doubled after each try up to the longest.
    static constexpr double kRetryPunishmentFor = 300;
    static constexpr double kFirstRetryPause = 1;
    static constexpr double kLongestRetryPause = 30;
    // How long, after a punishment was given up, the owner's report and the recovery wait for
    // Discord to take requests again, seconds: past the longest block Discord names (an hour).
    static constexpr double kAwaitDiscordFor = 2 * 3600;

    // Writes the quarantine overwrite for `role` on every channel of the guild, one after the other:
    // members holding it keep what their other roles let them see but can no longer talk, react,
    // join voice, use commands or threads. A channel Discord refuses is skipped, any other failure
    // logged. Returns how many channels were written.
    host::Async<int> set_up_quarantine_channels(host::GuildPtr guild, host::RolePtr role);

    // guild id -> user id -> what the user did, newest last.
    RecentActions& recent_actions() noexcept { return recent_actions_; }
    // The punishments under way, as "<guild id>_<user id>_punishment".
    const std::set<std::string>& active_punishments() const noexcept { return _active_punishments; }

    // `embed` with `content` above it, to the guild's owner by direct message (fetched when not
    // cached), mentioning nobody; with `nonce` (enforced) when given. Throws what the send throws.
    host::Async<void> send_to_owner(host::GuildPtr guild, std::string content, host::Embed embed,
                                    std::optional<std::string> nonce = std::nullopt);

private:
    // How one try of a punishment ended: with apply_punishment's answer, or with a failure that
    // another try may overcome (its alert, "Action Failed" included, not yet reported).
    struct PunishmentTry {
        bool result = false;
        std::optional<host::Embed> failed;
    };
    // How a round of tries ended: with apply_punishment's answer, or given up (the last try's
    // alert, "Action Failed" included, not yet reported).
    struct TriesEnd {
        bool result = false;
        std::optional<host::Embed> given_up;
    };
    // Tries the punishment with back-off for up to kRetryPunishmentFor, while it fails in a way a
    // later try may not; `member` is the user as a member, null when they left.
    host::Async<TriesEnd> punish_with_retries(host::GuildPtr guild, host::AccountPtr user, host::MemberPtr member,
                                              PunishmentOutcome run);
    // The tries after a first one that failed (`failed`), with back-off: the protection's own task,
    // so that an unload ends them rather than a retry acting after it.
    host::Async<TriesEnd> retry_punishment(host::GuildPtr guild, host::AccountPtr user, host::MemberPtr member,
                                           PunishmentOutcome run, double give_up_at, PunishmentTry failed);
    // One try: of the punishment of `member`, or of the user who is no longer one.
    host::Async<PunishmentTry> try_once(host::GuildPtr guild, host::AccountPtr user, host::MemberPtr member,
                                        PunishmentOutcome run);
    // One try of the punishment, reported to the log channel unless it failed in a way worth
    // another try.
    host::Async<PunishmentTry> try_punishment(host::GuildPtr guild, host::MemberPtr member, PunishmentOutcome run);
    // The same for a user who is no longer a member: a ban by id, or a kick or quarantine that
    // is moot.
    host::Async<PunishmentTry> punish_departed(host::GuildPtr guild, host::AccountPtr user, PunishmentOutcome run);
    // After a try that applied the punishment (or found it moot): the alert is posted and the
    // guild's recovery run beside it.
    host::Async<PunishmentTry> conclude_punishment(host::GuildPtr guild, host::AccountPtr user, host::Embed alert,
                                                   bool applied, PunishmentOutcome run);
    // `report` and, when the guild has auto-recovery on, the recovery, side by side: a report
    // waits its turn behind every other report (a raid's warnings to the same channel), and the
    // repair must never wait for it. The recovery hook is called before anything is awaited.
    // Errors of the recovery are logged.
    host::Async<void> report_beside_recovery(host::Async<void> report, host::GuildPtr guild, host::AccountPtr user,
                                             PunishmentOutcome outcome);
    // After a punishment was given up (its alert names the failure): the owner is told, once
    // Discord takes requests again; the punishment is tried once more; what still failed goes to
    // the log channel, and the recovery follows. One at a time per attacker.
    host::Async<void> after_giving_up(host::GuildPtr guild, host::AccountPtr user, host::Embed alert,
                                      PunishmentOutcome run);
    // Makes `request` until Discord takes it (a 429, a 5xx or a broken connection say it does not
    // yet; any other answer, a refusal included, says it does, and its error is rethrown), for up
    // to kAwaitDiscordFor. Whether Discord held requests back before it took it; none when it
    // never did.
    host::Async<std::optional<bool>> await_discord(const std::function<host::Async<void>()>& request);
    // The alert to the guild's owner by direct message, tried until Discord takes a request
    // again (a 429, a 5xx or a broken connection say it does not yet; any other answer, a
    // refusal included, says it does), for up to kAwaitDiscordFor. Whether Discord held requests
    // back before it took this one; none when it never took one.
    host::Async<std::optional<bool>> tell_owner_unpunished(host::GuildPtr guild, host::AccountPtr user,
                                                           host::Embed alert);
    // The alert every punishment posts, with what the user did in the last hour.
    host::Embed punishment_alert(Snowflake guild_id, const host::Account& user);
    // Whether a punishment that failed is still to be tried: the protection is on and the user
    // is not exempt now. `member` is refreshed from Discord when it can be, and becomes null
    // when the user has left (a departed user is still to be banned).
    host::Async<bool> still_to_punish(host::GuildPtr guild, host::AccountPtr user, host::MemberPtr& member);

    enum class QuarantineOutcome { completed, already_quarantined, refused, failed };
    // The quarantine branch of apply_punishment; adds its "Action Taken" or "Action Failed" field.
    // Refused: Discord answered 403; failed: any other error answer, the roles given back.
    host::Async<QuarantineOutcome> _quarantine_member(host::GuildPtr guild, host::MemberPtr member,
                                                      host::Embed* alert, std::vector<Snowflake> current_roles);
    // The punishment alert goes to the log channel when one is set, else to the owner when the
    // channel cannot take it (with `nonce`, enforced, when given). True when it reached either.
    host::Async<bool> send_notification(host::GuildPtr guild, host::Embed embed,
                                        std::optional<std::string> nonce = std::nullopt);
    // The embed to the log channel; what it cannot take is logged (`failure_record` then the
    // error when the send fails) and, for an attack, sent to the owner. Where it went: the message
    // posted in the log channel (0: none), and whether it reached the channel or the owner.
    struct Posted {
        Snowflake message_id = 0;
        bool reached = false;
    };
    host::Async<Posted> post_report(host::GuildPtr guild, host::Embed embed, Report kind,
                                    std::string_view failure_record, std::optional<std::string> nonce = std::nullopt);
    // The alert of a punishment that landed once it was tried again: to the log channel, and to
    // the owner, who was told it could not be punished.
    host::Async<void> announce_late_punishment(host::GuildPtr guild, host::AccountPtr user, host::Embed alert);
    // A report the log channel could not take, to the guild's owner by direct message; a failure
    // is logged. True when sent.
    host::Async<bool> report_to_owner(host::GuildPtr guild, host::Embed embed, std::optional<std::string> nonce);
    // The report of a punishment that could not be applied (`failure` names how), unless the same
    // failure of the same attacker was reported already. It counts as reported only once it
    // reached the log channel or the owner, so a report lost with the log channel goes out again
    // at the next try.
    host::Async<void> report_failure(host::GuildPtr guild, Snowflake user_id, host::Embed alert, std::string failure);
    // Whether `failure` of the attacker's punishment was the last one reported for them (logged
    // when so). Never waits.
    bool already_reported(Snowflake guild_id, Snowflake user_id, const std::string& failure);
    // The user's punishment intended: the one open already, or one begun now. One begun is told to
    // the keeper here (with `cause`, when given), unless `begun` is given: it then says whether one
    // was, and the caller tells the keeper with the count that called for it. Never waits.
    PendingPunishment pending_punishment(Snowflake guild_id, Snowflake user_id, AttackerKind kind,
                                         bool* begun = nullptr, const std::optional<Cause>& cause = std::nullopt);
    // The user's punishment intended is over (carried out, found so, refused or dropped): the keeper
    // is told. Never waits.
    void end_pending_punishment(Snowflake guild_id, Snowflake user_id);
    // The user as a member of the guild: the cache, then Discord. Null when Discord says they are
    // not one (they left, or were removed); none when Discord could not tell.
    static host::Async<std::optional<host::MemberPtr>> current_member(host::Guild& guild, Snowflake user_id);
    // One punishment intended before the stop, looked up on Discord, then carried out or recorded.
    host::Async<void> carry_out(host::GuildPtr guild, PendingPunishment pending);
    // What the guild's audit log shows of a punishment intended before a stop.
    struct Record {
        bool read = false;  // the log could be read
        // The bot's own act that carried it out since it was intended ("ban", "kick",
        // "quarantine"); empty when the log shows none.
        std::string act;
        // Who lifted the bot's ban after it (the owner's pardon); 0 when nobody did.
        Snowflake pardoned_by = 0;
        std::string error;  // why it could not be read
    };
    // The log read since a while before the punishment was intended, and asked once more when it
    // fails.
    host::Async<Record> read_record(host::Guild& guild, const PendingPunishment& pending);
    // Whether Discord shows the guild's punishment of the user carried out now: banned, gone
    // (a kick), holding the quarantine role. None when it could not tell.
    host::Async<std::optional<bool>> carried_out_already(host::Guild& guild, Snowflake user_id);
    // The owner learns that the punishment carried out after the stop could not be checked against
    // a pardon given while the bot was stopped.
    host::Async<void> tell_pardon_unchecked(host::GuildPtr guild, host::AccountPtr user,
                                            const PendingPunishment& pending, const std::string& error);
    // The punishment found carried out on Discord after a stop (by `act`; lifted since by
    // `pardoned_by`, when not 0): recorded, its alert posted unless it was before the stop, and the
    // recovery run as it is live.
    host::Async<void> conclude_found(host::GuildPtr guild, host::AccountPtr user, PendingPunishment pending,
                                     std::string act = {}, Snowflake pardoned_by = 0);
    // The alert of a punishment found carried out after a stop, unless the log channel or the
    // owner's direct messages hold it from since it was intended.
    host::Async<void> post_found_alert(host::GuildPtr guild, Snowflake user_id, host::Embed alert, double since,
                                       std::string nonce);
    // Tells the late-action hook of an action just counted, when its user was punished already.
    void note_late_action(Snowflake guild_id, Snowflake user_id, const std::string& action_type, CountedEntry entry);

    // The user's punishment in the guild marked under way for as long as it is held; for a nuker,
    // the repair it leads to marked as on its way too. None when one is under way already.
    struct PunishmentHold {
        ScopedKey<std::set<std::string>> under_way;
        std::optional<RepairTurns::Expected> repair_coming;
    };
    std::optional<PunishmentHold> hold_punishment(Snowflake guild_id, Snowflake user_id, AttackerKind kind);
    struct Punished;
    // The user's punishment in the guild that took effect within the last hour; null when none.
    const Punished* punished_recently(Snowflake guild_id, Snowflake user_id) const;

    const Context& context_;
    ConfigStore& configs_;
    QuarantineStore& quarantine_;
    RepairTurns& turns_;
    RecoveryHook recover_;
    LateActionHook late_action_;
    bool stopped_ = false;
    Keeper keeper_;
    // (guild id, user id) -> their punishment intended and not over yet.
    std::map<std::pair<Snowflake, Snowflake>, PendingPunishment> pending_punishments_;
    bool carried_out_ = false;
    UnrepairedHook unrepaired_;
    RecentActions recent_actions_;
    std::set<std::string> _active_punishments;
    // A raider's every message asks for the punishment already under way: said once, then counted.
    RepeatedLines repeated_lines_{context_};
    // (guild id, user id) -> the "Action Failed" text last reported for them; gone once a
    // punishment of theirs succeeds.
    std::map<std::pair<Snowflake, Snowflake>, std::string> failures_reported_;
    // A punishment that took effect: when (loop clock), and how it went.
    struct Punished {
        double at = 0;
        PunishmentOutcome outcome;
    };
    // (guild id, user id) -> their punishment that took effect, for the last hour: the late events
    // of an attacker already banned or kicked find them gone, and must not punish (or report) them
    // again.
    std::map<std::pair<Snowflake, Snowflake>, Punished> punished_at_;
    // (guild id, user id) of the punishments given up whose report and recovery wait for Discord.
    std::set<std::pair<Snowflake, Snowflake>> awaiting_discord_;
    // One per guild: finding or creating the quarantine role and setting up its channels, so
    // concurrent quarantines share one role.
    KeyedLocks _quarantine_role_locks;
};

}  // namespace dovaraze
