// Acting against an actor who reached a threshold: ban, kick or quarantine, reported to the log
// channel beside the guild's recovery.
#include "dovaraze/enforcement/enforcement.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/error_text.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/core/repair_turns.hpp"
#include "dovaraze/core/scoped_key.hpp"
#include "dovaraze/enforcement/report_nonce.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/permissions.hpp"
#include "host/side_by_side.hpp"
#include "host/text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

namespace dovaraze {

namespace {

constexpr const char* kPunishmentReason = "DovaRaze: Suspicious administrative actions detected";
// How long a punishment that took effect is remembered, in seconds.
constexpr double kPunishedMemory = 3600;

// "• Channel Delete: 3 actions" per list-valued key with entries inside the window, in the
// history's order.
std::string detected_actions(const ActionHistory& history, double window_start) {
    std::string out;
    for (const auto& [key, value] : history) {
        const auto* list = std::get_if<TimestampList>(&value);
        if (!list) continue;
        auto count = std::count_if(list->begin(), list->end(), [window_start](double t) { return t > window_start; });
        if (count == 0) continue;
        if (!out.empty()) out += '\n';
        out += fmt::format("• {}: {} actions", host::title_case(key), count);
    }
    return out;
}

}  // namespace

Enforcement::Enforcement(const Context& context, ConfigStore& configs, QuarantineStore& quarantine,
                         RepairTurns& turns)
    : context_(context),
      configs_(configs),
      quarantine_(quarantine),
      turns_(turns),
      _quarantine_role_locks(context.bot.executor()) {}

Enforcement::~Enforcement() = default;

bool Enforcement::already_reported(Snowflake guild_id, Snowflake user_id, const std::string& failure) {
    // Every further action of an attacker who cannot be punished tries again; the administrators
    // learn of the failure once, and again only when it changes.
    auto reported = failures_reported_.find(std::make_pair(guild_id, user_id));
    if (reported == failures_reported_.end() || reported->second != failure) return false;
    context_.log->warn("DovaRaze: Punishment of user {} in guild {} failed again; already reported", user_id, guild_id);
    return true;
}

host::Async<void> Enforcement::report_failure(host::GuildPtr guild, Snowflake user_id, host::Embed alert,
                                              std::string failure) {
    const Snowflake guild_id = guild->id;
    if (already_reported(guild_id, user_id, failure)) co_return;
    if (co_await send_notification(std::move(guild), std::move(alert)))
        failures_reported_.insert_or_assign(std::make_pair(guild_id, user_id), std::move(failure));
}

namespace {

// The text of the alert's "Action Failed" field: the failure a report names.
std::string failure_of(const host::Embed& alert) {
    std::string failure;
    for (const auto& field : alert.fields)
        if (field.name == "Action Failed") failure = field.value;
    return failure;
}

}  // namespace

host::Async<std::optional<host::MemberPtr>> Enforcement::current_member(host::Guild& guild, Snowflake user_id) {
    if (host::MemberPtr cached = guild.get_member(user_id)) co_return cached;
    try {
        co_return co_await guild.fetch_member(user_id);
    } catch (const host::NotFound&) {
        co_return host::MemberPtr{};
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

host::Async<bool> Enforcement::apply_punishment(host::GuildPtr guild, host::AccountPtr user, AttackerKind kind,
                                                std::optional<Cause> cause) {
    if (stopped_) co_return false;
    const host::Priority priority = punishment_priority(kind);
    host::MemberPtr member = std::dynamic_pointer_cast<host::Member>(user);
    if (!member) {
        // An audit entry's actor who is not cached as a member: one who left is still punished
        // (by id), but one Discord cannot tell about is not guessed at.
        std::optional<host::MemberPtr> found = co_await host::with_priority(priority, current_member(*guild, user->id));
        if (!found) {
            context_.log->warn("DovaRaze: apply_punishment could not resolve user to Member; aborting");
            co_return false;
        }
        member = *found;
        if (member) {
            user = member;
        } else if (punished_recently(guild->id, user->id)) {
            // Gone because this protection removed them: their late events change nothing.
            context_.log->info("DovaRaze: User {} was already punished in guild {}; nothing more to do", user->id,
                               guild->id);
            end_pending_punishment(guild->id, user->id);
            co_return true;
        } else {
            context_.log->warn("DovaRaze: User {} left guild {} before their punishment could be applied", user->id,
                               guild->id);
        }
    }
    const Snowflake guild_id = guild->id;
    const Snowflake user_id = user->id;
    // Held until the call ends, however it ends (cancellation included), so the user can be
    // punished again.
    std::optional<PunishmentHold> punishing = hold_punishment(guild_id, user_id, kind);
    if (!punishing) {
        repeated_lines_.info(guild_id, user_id, "DovaRaze: Punishment already in progress for user {} in guild {}", user_id,
                             guild_id);
        co_return true;
    }

    // What is about to be done is noted (with the count that called for it, when one did) and
    // written beside the act, never before it: no disk, lock or write under way holds the request
    // back. A stop that keeps the note from the disk leaves the proof to Discord's record: the
    // start reads the audit log back and finds the bot's own ban.
    const PendingPunishment pending = pending_punishment(guild_id, user_id, kind, nullptr, cause);

    // The key stays while a failed punishment waits to be tried again: the attacker's further
    // events are counted (the next try's alert shows them) but start no punishment of their own.
    PunishmentOutcome run;
    run.kind = kind;
    // From when it was first intended: one carried out after a stop reaches back to the attack.
    run.began = std::min(context_.clock().now(), host::time_point_at(pending.at));
    run.pending_since = pending.at;
    TriesEnd end = co_await punish_with_retries(guild, user, member, run);
    // Unloaded while Discord answered: the punishment stays intended, for the next start to prove.
    if (stopped_) co_return end.result;
    if (!end.given_up) {
        // Carried out (its end noted as its answer came), refused or dropped.
        end_pending_punishment(guild_id, user_id);
        co_return end.result;
    }
    // Discord may be holding every request back for a long while yet: what follows waits for it
    // on a task of its own, and the user is no longer marked as being punished, so that their next
    // action tries again meanwhile.
    context_.start(after_giving_up(guild, user, std::move(*end.given_up), run),
                   "the report and recovery of a punishment given up");
    co_return false;
}

host::Async<Enforcement::PunishmentTry> Enforcement::try_once(host::GuildPtr guild, host::AccountPtr user,
                                                              host::MemberPtr member, PunishmentOutcome run) {
    const host::Priority priority = punishment_priority(run.kind);
    if (member) co_return co_await host::with_priority(priority, try_punishment(std::move(guild), member, run));
    co_return co_await host::with_priority(priority, punish_departed(std::move(guild), std::move(user), run));
}

host::Async<Enforcement::TriesEnd> Enforcement::punish_with_retries(host::GuildPtr guild, host::AccountPtr user,
                                                                    host::MemberPtr member, PunishmentOutcome run) {
    const double give_up_at = context_.clock().monotonic() + kRetryPunishmentFor;
    // The first try goes at once, in the caller's own task.
    PunishmentTry first = co_await try_once(guild, user, member, run);
    if (!first.failed) co_return TriesEnd{first.result, std::nullopt};
    co_return co_await context_.owned(
        retry_punishment(std::move(guild), std::move(user), std::move(member), run, give_up_at, std::move(first)),
        "a punishment's retries");
}

host::Async<Enforcement::TriesEnd> Enforcement::retry_punishment(host::GuildPtr guild, host::AccountPtr user,
                                                                 host::MemberPtr member, PunishmentOutcome run,
                                                                 double give_up_at, PunishmentTry failed) {
    const host::Priority priority = punishment_priority(run.kind);
    host::Clock& clock = context_.clock();
    double pause = kFirstRetryPause;
    PunishmentTry attempt = std::move(failed);
    for (int tries = 1;; ++tries) {
        if (tries > 1) attempt = co_await try_once(guild, user, member, run);
        if (!attempt.failed) co_return TriesEnd{attempt.result, std::nullopt};
        if (clock.monotonic() + pause > give_up_at) {
            context_.log->error("DovaRaze: Gave up punishing user {} in guild {} after {} tries", user->id, guild->id,
                                tries);
            co_return TriesEnd{false, std::move(attempt.failed)};
        }
        context_.log->warn("DovaRaze: Punishment of user {} in guild {} failed; trying again in {:.0f}s", user->id,
                           guild->id, pause);
        co_await clock.sleep(host::Duration(pause));
        pause = std::min(pause * 2, kLongestRetryPause);
        // Protection turned off or the user exempted meanwhile ends it quietly; a user who left
        // is still to be banned.
        const bool still = co_await host::with_priority(priority, still_to_punish(guild, user, member));
        if (!still) co_return TriesEnd{};
    }
}

host::Async<bool> Enforcement::still_to_punish(host::GuildPtr guild, host::AccountPtr user, host::MemberPtr& member) {
    const Snowflake user_id = user->id;
    if (!configs_.get_guild_config(guild->id).enabled) {
        context_.log->info("DovaRaze: Protection of guild {} was turned off; no longer punishing user {}", guild->id,
                           user_id);
        co_return false;
    }
    if (member) {
        // Discord still failing: the next try will tell.
        std::optional<host::MemberPtr> current = co_await current_member(*guild, user_id);
        if (current) {
            member = *current;
            if (!member)
                context_.log->warn("DovaRaze: User {} left guild {} before their punishment could be applied", user_id,
                                   guild->id);
        }
    }
    host::ObjectPtr actor = user;
    if (member) actor = member;
    if (co_await is_authorized(actor, guild)) {
        context_.log->info("DovaRaze: User {} is exempt in guild {} now; no longer punishing them", user_id, guild->id);
        co_return false;
    }
    co_return true;
}

host::Embed Enforcement::punishment_alert(Snowflake guild_id, const host::Account& user) {
    host::Embed alert("<a:94843fireball:1415550664897069226> Anti-Nuke System Triggered",
                      fmt::format("Suspicious activity detected from {} ({})", user.mention(), user.id),
                      host::Color::red(), context_.clock().now());
    if (auto* users = recent_actions_.get(guild_id))
        if (auto* history = users->get(user.id)) {
            const double window_start = context_.clock().time() - 3600;
            std::string lines = detected_actions(*history, window_start);
            if (!lines.empty()) alert.add_field("Detected Actions (Last Hour)", lines, false);
        }
    return alert;
}

namespace {

host::Async<void> posted(host::Async<bool> send) { co_await std::move(send); }

}  // namespace

host::Async<void> Enforcement::announce_late_punishment(host::GuildPtr guild, host::AccountPtr user,
                                                        host::Embed alert) {
    co_await send_notification(guild, alert);
    // The owner was told the attacker could not be punished: they hear that it landed after all.
    std::string error;
    std::string content =
        fmt::format("{} has now been punished in **{}**, once Discord took requests again:", user->mention(), guild->name);
    try {
        co_await host::with_priority(kReporting, send_to_owner(guild, std::move(content), std::move(alert)));
        context_.log->info("DovaRaze: Told the owner of guild {} that user {} was punished after all", guild->id,
                           user->id);
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    context_.log->error("DovaRaze: Could not tell the owner of guild {} that user {} was punished after all: {}",
                        guild->id, user->id, error);
}

host::Async<Enforcement::PunishmentTry> Enforcement::conclude_punishment(host::GuildPtr guild, host::AccountPtr user,
                                                                         host::Embed alert, bool applied,
                                                                         PunishmentOutcome run) {
    // Unloaded while Discord answered: nothing the protection started acts once the unload is over.
    // The punishment stays intended, and the next start proves from the audit log what was done and
    // follows it as live.
    if (stopped_) co_return PunishmentTry{applied, std::nullopt};
    host::Async<void> report = [&] {
        if (!applied) {
            std::string failure = failure_of(alert);
            return report_failure(guild, user->id, std::move(alert), std::move(failure));
        }
        failures_reported_.erase({guild->id, user->id});
        if (run.tried_again) return announce_late_punishment(guild, user, std::move(alert));
        // The alert of this punishment, however often it is asked for, is one message.
        std::string nonce =
            report_nonce(guild->id, user->id, static_cast<std::int64_t>(std::floor(run.pending_since)), "punishment");
        if (run.found_since)
            return post_found_alert(guild, user->id, std::move(alert), *run.found_since, std::move(nonce));
        return posted(send_notification(guild, std::move(alert), std::move(nonce)));
    }();
    run.punished = applied;
    if (applied) {
        const double now = context_.clock().monotonic();
        std::erase_if(punished_at_, [now](const auto& item) { return now - item.second.at >= kPunishedMemory; });
        punished_at_[{guild->id, user->id}] = Punished{now, run};
    }
    // Done, as Discord answered: noted in the same turn as what the recovery (or the attack's span)
    // notes as it is asked for, before the first wait, so that both are committed together and a
    // stop finds either the punishment still to carry out or its repair owed.
    end_pending_punishment(guild->id, user->id);
    co_await report_beside_recovery(std::move(report), guild, user, run);
    co_return PunishmentTry{applied, std::nullopt};
}

host::Async<void> Enforcement::report_beside_recovery(host::Async<void> report, host::GuildPtr guild,
                                                      host::AccountPtr user, PunishmentOutcome outcome) {
    if (!configs_.get_guild_config(guild->id).auto_recover || !recover_) {
        if (outcome.punished && unrepaired_) unrepaired_(*guild, user->id, outcome);
        co_await std::move(report);
        co_return;
    }
    // Handed over now: what is counted against the attacker from here on is the recovery's to
    // decide on.
    host::Async<void> recovery = recover_(guild, user, outcome);
    auto logged = [](const Context& context, host::Async<void> recovery) -> host::Async<void> {
        try {
            co_await std::move(recovery);
        } catch (const std::exception& e) {
            context.log->error("Error during auto-recovery: {}", e.what());
        }
    };
    // The report asks first, so that it still comes before the recovery's own reports.
    std::vector<host::Async<void>> both;
    both.push_back(std::move(report));
    both.push_back(logged(context_, std::move(recovery)));
    co_await host::all_of(std::move(both));
}

void Enforcement::note_late_action(Snowflake guild_id, Snowflake user_id, const std::string& action_type,
                                   CountedEntry entry) {
    if (!late_action_) return;
    const Punished* punished = punished_recently(guild_id, user_id);
    if (!punished) return;
    late_action_(guild_id, user_id, action_type, punished->outcome, entry);
}

std::optional<Enforcement::PunishmentHold> Enforcement::hold_punishment(Snowflake guild_id, Snowflake user_id,
                                                                      AttackerKind kind) {
    auto under_way =
        ScopedKey<std::set<std::string>>::claim(_active_punishments, fmt::format("{}_{}_punishment", guild_id, user_id));
    if (!under_way) return std::nullopt;
    PunishmentHold hold{std::move(*under_way), std::nullopt};
    // A nuker's punishment leads to a repair: a raid's clean-up, which would otherwise take the
    // channels' rate limits first, waits for it and for the repair.
    if (kind == AttackerKind::nuker) hold.repair_coming.emplace(turns_.expect(guild_id));
    return hold;
}

const Enforcement::Punished* Enforcement::punished_recently(Snowflake guild_id, Snowflake user_id) const {
    auto punished = punished_at_.find({guild_id, user_id});
    if (punished == punished_at_.end() || context_.clock().monotonic() - punished->second.at >= kPunishedMemory)
        return nullptr;
    return &punished->second;
}

host::Async<void> Enforcement::after_giving_up(host::GuildPtr guild, host::AccountPtr user, host::Embed alert,
                                               PunishmentOutcome run) {
    using Attackers = std::set<std::pair<Snowflake, Snowflake>>;
    // The attacker's next actions may be given up on too while Discord still holds requests back:
    // the one waiting already tells, tries again and recovers for them all.
    std::optional<ScopedKey<Attackers>> waiting = ScopedKey<Attackers>::claim(awaiting_discord_, {guild->id, user->id});
    if (!waiting) co_return;
    // A nuker's repair is on its way all the while: a raid's clean-up waits for it.
    std::optional<RepairTurns::Expected> repair_coming;
    if (run.kind == AttackerKind::nuker) repair_coming.emplace(turns_.expect(guild->id));
    const std::optional<bool> held_back = co_await tell_owner_unpunished(guild, user, alert);
    if (!held_back) co_return;
    // Punished meanwhile by the punishment one of their later actions started: its alert went out
    // then. Its recovery may have gone too, or be under way; this punishment's repair is asked for
    // all the same, and takes up whatever of theirs is still owed.
    if (const Punished* punished = punished_recently(guild->id, user->id)) {
        const PunishmentOutcome later = punished->outcome;
        end_pending_punishment(guild->id, user->id);
        co_await report_beside_recovery(host::completed(), guild, user, later);
        co_return;
    }

    // Discord held every request back, and takes them again now: the punishment is tried once more,
    // ahead of the recovery it leads to (unless a punishment of theirs that one of their actions
    // started is under way already, which leads to its own). One Discord failed while it took
    // other requests is not tried again. The alert still to report is the one of the tries given
    // up last.
    std::optional<host::Embed> unreported = std::move(alert);
    std::optional<PunishmentHold> punishing =
        *held_back ? hold_punishment(guild->id, user->id, run.kind) : std::nullopt;
    if (punishing) {
        host::MemberPtr member = std::dynamic_pointer_cast<host::Member>(user);
        const bool still = co_await host::with_priority(punishment_priority(run.kind), still_to_punish(guild, user, member));
        if (still) {
            context_.log->info("DovaRaze: Discord takes requests again; trying once more to punish user {} in guild {}",
                               user->id, guild->id);
            run.tried_again = true;
            host::AccountPtr attacker = user;
            if (member) attacker = member;
            TriesEnd again = co_await punish_with_retries(guild, attacker, member, run);
            // Landed: its alert, the owner's word and the recovery went beside it.
            if (again.result) co_return;
            // Refused (reported so), or given up once more: Discord may hold requests back again,
            // and what follows waits for it as before.
            unreported = std::move(again.given_up);
            if (unreported) {
                const std::function<host::Async<void>()> any_request = [guild]() -> host::Async<void> {
                    co_await guild->fetch_member(guild->owner_id);
                };
                std::optional<bool> going_out = false;  // an answer refusing it says requests go out
                try {
                    going_out = co_await await_discord(any_request);
                } catch (const std::exception&) {
                }
                if (!going_out) {
                    context_.log->error("DovaRaze: Discord took no request for {:.0f} minutes after the punishment of "
                                        "user {} in guild {} was given up again; nothing was recovered",
                                        kAwaitDiscordFor / 60, user->id, guild->id);
                    co_return;
                }
            }
        }
    }
    std::string failure = unreported ? failure_of(*unreported) : std::string();
    host::Async<void> report = unreported ? report_failure(guild, user->id, std::move(*unreported), std::move(failure))
                                          : host::completed();
    run.punished = false;
    // Over, unless a punishment of theirs that a later action started is under way: that one ends it.
    if (punishing || !active_punishments().count(fmt::format("{}_{}_punishment", guild->id, user->id)))
        end_pending_punishment(guild->id, user->id);
    co_await report_beside_recovery(std::move(report), guild, user, run);
}

host::Async<std::optional<bool>> Enforcement::await_discord(const std::function<host::Async<void>()>& request) {
    host::Clock& clock = context_.clock();
    const double until = clock.monotonic() + kAwaitDiscordFor;
    double pause = kFirstRetryPause;
    bool held_back = false;
    for (;;) {
        std::optional<double> wait;  // Discord took nothing: how long before trying again
        try {
            co_await host::with_priority(kReporting, request());
            co_return held_back;
        } catch (const host::HTTPException& e) {
            // 429: Discord, or the bot's own rate limits, held it back; 5xx: Discord failed. Any
            // other answer, a refusal included, says that requests go out.
            if (e.status() != 429 && e.status() < 500) throw;
            wait = std::max(e.retry_after().value_or(pause), pause);
        } catch (const std::exception& e) {
            wait = pause;  // the connection broke, or none could be made
        }
        if (clock.monotonic() + *wait > until) co_return std::nullopt;
        held_back = true;
        co_await clock.sleep(host::Duration(*wait));
        pause = std::min(pause * 2, kLongestRetryPause);
    }
}

host::Async<std::optional<bool>> Enforcement::tell_owner_unpunished(host::GuildPtr guild, host::AccountPtr user,
                                                                    host::Embed alert) {
    const std::string content = fmt::format("{} could not be punished in **{}** and may still be acting there:",
                                            user->mention(), guild->name);
    const std::function<host::Async<void>()> tell = [this, guild, content, alert]() -> host::Async<void> {
        co_await send_to_owner(guild, content, alert);
    };
    std::optional<bool> held_back;
    std::string error;
    try {
        held_back = co_await await_discord(tell);
        if (!held_back) {
            context_.log->error("DovaRaze: Discord took no request for {:.0f} minutes after the punishment of user {} in "
                                "guild {} was given up; nobody was told and nothing was recovered",
                                kAwaitDiscordFor / 60, user->id, guild->id);
            co_return std::nullopt;
        }
        context_.log->info("DovaRaze: Told the owner of guild {} that user {} could not be punished", guild->id,
                           user->id);
        co_return held_back;
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Discord answered: requests go out again, only this one was refused.
    context_.log->error("DovaRaze: Could not tell the owner of guild {} that user {} could not be punished: {}",
                        guild->id, user->id, error);
    co_return false;
}

host::Async<Enforcement::PunishmentTry> Enforcement::punish_departed(host::GuildPtr guild, host::AccountPtr user,
                                                                     PunishmentOutcome run) {
    const std::string punishment = configs_.get_guild_config(guild->id).punishment;
    const Snowflake user_id = user->id;
    host::Embed alert = punishment_alert(guild->id, *user);
    if (punishment == "ban") {
        // Discord bans an id whether or not it is a member's: leaving must not be a way back in.
        std::string error;
        bool refused = false;
        bool banned = false;
        try {
            host::BanOptions options;
            options.reason = kPunishmentReason;
            options.delete_message_seconds = 0;
            co_await guild->ban(user_id, options);
            banned = true;
        } catch (const host::Forbidden&) {
            refused = true;
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (banned) {
            context_.log->info("DovaRaze: Banned user {} from guild {} by id; they had left", user_id, guild->id);
            alert.add_field("Action Taken",
                            "User had left the server; they have been banned by their id and cannot rejoin.", false);
            co_return co_await conclude_punishment(guild, user, std::move(alert), true, run);
        }
        if (!refused) {
            context_.log->error("Error applying punishment: {}", error);
            alert.add_field("Action Failed", fmt::format("Failed to apply punishment due to an error: {}", error),
                            false);
            co_return PunishmentTry{false, std::move(alert)};
        }
        context_.log->error("DovaRaze: Failed to ban user {} - missing permissions", user_id);
        alert.add_field("Action Failed", "Failed to ban user due to insufficient permissions.", false);
        co_await report_failure(guild, user_id, alert, failure_of(alert));
        co_return PunishmentTry{};
    }
    if (punishment == "kick" || punishment == "quarantine") {
        // Nobody is left to remove or strip: the administrators learn that, and that the user
        // may come back by any invite.
        const char* what = punishment == "kick" ? "kicked" : "quarantined";
        context_.log->info("DovaRaze: User {} left guild {} before they could be {}", user_id, guild->id, what);
        alert.add_field("Action Not Needed",
                        fmt::format("User had left the server before they could be {}; they can rejoin by any invite "
                                    "(the ban punishment keeps attackers out).",
                                    what),
                        false);
        co_return co_await conclude_punishment(guild, user, std::move(alert), true, run);
    }
    context_.log->warn("DovaRaze: Invalid punishment setting \"{}\" in guild {}; no punishment applied", punishment,
                       guild->id);
    alert.add_field("Action Failed",
                    fmt::format("No punishment was applied because the punishment setting \"{}\" is invalid.",
                                punishment),
                    false);
    co_return co_await conclude_punishment(guild, user, std::move(alert), false, run);
}

host::Async<Enforcement::PunishmentTry> Enforcement::try_punishment(host::GuildPtr guild, host::MemberPtr member,
                                                                    PunishmentOutcome run) {
    DovaRazeConfig& config = configs_.get_guild_config(guild->id);
    const Snowflake guild_id = guild->id;
    const Snowflake user_id = member->id;
    host::Embed alert;
    bool punishing = false;  // the alert is built and the punishment request is under way
    bool refused_now = false;  // Discord refused a request (403): no later try can do better
    std::string error_text;
    std::string trace;
    try {
        const bool is_owner = member->id == guild->owner_id;
        host::MemberPtr me = guild->me();
        if (!me) throw host::MissingObject(fmt::format("the bot is not a member of guild {}", guild_id));
        host::RolePtr member_top = member->top_role();
        host::RolePtr bot_top = me->top_role();
        if (!member_top || !bot_top) throw host::MissingObject(fmt::format("roles of guild {} are not cached", guild_id));
        if (!is_owner && *member_top >= *bot_top) {
            context_.log->error("DovaRaze: Cannot manage user {} - their role is higher than bot's role", member->id);
            host::Embed embed("<:alert:1396827200677871667> DovaRaze: Permission Hierarchy Issue",
                              fmt::format("Cannot manage {} - their highest role is above the bot's role!", member->mention()),
                              host::Color::red(), context_.clock().now());
            embed.add_field("Required Action",
                            "Move the DovaRaze bot's role above all moderator/admin roles to enable proper protection.",
                            false);
            embed.add_field("User Details",
                            fmt::format("User: {}\nTop Role: {}\nBot Top Role: {}", member->mention(),
                                        member_top->mention(), bot_top->mention()),
                            false);
            // Through the same path as the punishment alerts: the owner hears of it when the log
            // channel cannot take it, and it counts as told only once it got through.
            co_await report_failure(guild, user_id, embed, embed.title.value_or(""));
            co_return PunishmentTry{};
        }

        alert = punishment_alert(guild_id, *member);

        const std::string punishment = config.punishment;
        std::vector<Snowflake> current_roles;
        if (punishment == "quarantine")
            for (const auto& role : member->roles())
                if (!role->is_default()) current_roles.push_back(role->id);

        punishing = true;
        bool refused = false;
        bool applied = true;
        if (is_owner) {
            // The owner cannot be banned, kicked or stripped; asking Discord only earns a refusal.
            context_.log->warn("DovaRaze: Not punishing user {} - they own guild {}", member->id, guild_id);
            alert.add_field("Action Failed", "No punishment was applied because the user owns the server.", false);
            refused = true;
        } else if (punishment == "ban") {
            bool forbidden = false;
            try {
                host::BanOptions options;
                options.reason = kPunishmentReason;
                options.delete_message_seconds = 0;
                co_await guild->ban(member->id, options);
            } catch (const host::Forbidden&) {
                forbidden = true;
            }
            if (forbidden) {
                context_.log->error("DovaRaze: Failed to ban user {} - missing permissions", member->id);
                alert.add_field("Action Failed", "Failed to ban user due to insufficient permissions.", false);
                refused = true;
            } else {
                alert.add_field("Action Taken", "User has been banned from the server.", false);
                context_.log->info("DovaRaze: Banned user {} from guild {}", member->id, guild_id);
            }
        } else if (punishment == "kick") {
            bool forbidden = false;
            try {
                co_await member->kick(std::string(kPunishmentReason));
            } catch (const host::Forbidden&) {
                forbidden = true;
            }
            if (forbidden) {
                context_.log->error("DovaRaze: Failed to kick user {} - missing permissions", member->id);
                alert.add_field("Action Failed", "Failed to kick user due to insufficient permissions.", false);
                refused = true;
            } else {
                alert.add_field("Action Taken", "User has been kicked from the server.", false);
                context_.log->info("DovaRaze: Kicked user {} from guild {}", member->id, guild_id);
            }
        } else if (punishment == "quarantine") {
            QuarantineOutcome outcome = co_await _quarantine_member(guild, member, &alert, current_roles);
            if (outcome == QuarantineOutcome::already_quarantined) co_return PunishmentTry{true, std::nullopt};
            if (outcome == QuarantineOutcome::failed) co_return PunishmentTry{false, std::move(alert)};
            refused = outcome == QuarantineOutcome::refused;
        } else {
            // A hand-edited file: nobody is punished, and the alert must not read as if someone were.
            context_.log->warn("DovaRaze: Invalid punishment setting \"{}\" in guild {}; no punishment applied",
                              punishment, guild_id);
            alert.add_field("Action Failed",
                            fmt::format("No punishment was applied because the punishment setting \"{}\" is invalid.",
                                        punishment),
                            false);
            applied = false;
        }

        punishing = false;
        // A refusal is reported too: the administrators must learn that the attacker is still active.
        if (refused) {
            co_await report_failure(guild, user_id, alert, failure_of(alert));
            co_return PunishmentTry{};
        }
        co_return co_await conclude_punishment(guild, member, std::move(alert), applied, run);
    } catch (const std::exception& e) {
        error_text = e.what();
        trace = traceback_text(e, "DovaRaze.apply_punishment");
        refused_now = dynamic_cast<const host::Forbidden*>(&e) != nullptr;
    }
    context_.log->error("Error applying punishment: {}", error_text);
    context_.log->error("{}", trace);
    if (punishing) {
        alert.add_field("Action Failed", fmt::format("Failed to apply punishment due to an error: {}", error_text), false);
        if (!refused_now) co_return PunishmentTry{false, std::move(alert)};
        co_await report_failure(guild, user_id, alert, failure_of(alert));
    }
    co_return PunishmentTry{};
}

}  // namespace dovaraze
