// A punishment is intended before it is carried out: noted with the count that called for it (or
// alone, when no count did), written beside its request, and ended once Discord answered it. A
// start carries out, once, each punishment intended before the stop and not known carried out,
// proving first from the guild's audit log what was done: the bot's own act found is the
// punishment done (a pardon given since standing), so that nobody is punished twice, nor again
// after the owner lifted it.
#include "dovaraze/enforcement/enforcement.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/enforcement/report_nonce.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/side_by_side.hpp"
#include "host/snowflake.hpp"
#include "host/time_text.hpp"

#include <spdlog/spdlog.h>

#include <cmath>

namespace dovaraze {

namespace {

// How far before the moment a punishment was intended the act that carried it out may bear
// Discord's moment: the bot's clock keeps to Discord's within a second or two.
constexpr double kClockMargin = 5;
// The bot's own audit entries read at most since a punishment was intended: far more than one
// repair makes.
constexpr int kMostEntries = 5000;

// The punishment the bot's own entry about the user carried out: "ban", "kick", or "quarantine"
// (the quarantine role given, `role` when one is set); empty for any other entry.
std::string act_of(const host::AuditLogEntry& entry, std::optional<Snowflake> role) {
    using Action = host::AuditLogAction;
    if (entry.action == Action::member_ban_add) return "ban";
    if (entry.action == Action::member_kick) return "kick";
    if (entry.action != Action::member_role_update || !role || *role == 0) return {};
    const std::string wanted = std::to_string(*role);
    for (const host::AuditLogChange& change : entry.changes) {
        if (change.key != "$add" || !change.new_value || !change.new_value->is_array()) continue;
        for (const host::json& given : *change.new_value)
            if (given.is_object() && given.value("id", std::string()) == wanted) return "quarantine";
    }
    return {};
}

// A punishment run beside a report, its answer dropped: it reports its own outcome.
host::Async<void> carried_out(host::Async<bool> punishment) { co_await std::move(punishment); }

}  // namespace

Enforcement::PendingPunishment Enforcement::pending_punishment(Snowflake guild_id, Snowflake user_id, AttackerKind kind,
                                                               bool* begun, const std::optional<Cause>& cause) {
    auto [it, inserted] =
        pending_punishments_.try_emplace({guild_id, user_id}, PendingPunishment{guild_id, user_id, kind, 0});
    if (begun) *begun = inserted;
    if (!inserted) return it->second;
    it->second.at = context_.clock().time();
    if (begun) return it->second;
    if (cause && keeper_.counted)
        keeper_.counted(guild_id, user_id, cause->action_type, cause->entry, it->second);
    else if (keeper_.pending)
        keeper_.pending(it->second, std::nullopt);
    return it->second;
}

void Enforcement::end_pending_punishment(Snowflake guild_id, Snowflake user_id) {
    auto it = pending_punishments_.find({guild_id, user_id});
    if (it == pending_punishments_.end()) return;
    const PendingPunishment ended = it->second;
    pending_punishments_.erase(it);
    if (keeper_.pending) keeper_.pending(ended, context_.clock().time());
}

void Enforcement::adopt_pending_punishments(std::vector<PendingPunishment> punishments) {
    for (const PendingPunishment& pending : punishments)
        pending_punishments_.insert_or_assign({pending.guild_id, pending.user_id}, pending);
}

host::Async<void> Enforcement::carry_out_pending_punishments() {
    if (carried_out_ || stopped_) co_return;
    carried_out_ = true;
    std::vector<PendingPunishment> owed;
    for (const auto& [key, pending] : pending_punishments_) owed.push_back(pending);
    for (const PendingPunishment& pending : owed) {
        host::GuildPtr guild = context_.bot.get_guild(pending.guild_id);
        // A guild the bot is not in (now): kept for a start that finds it.
        if (!guild) continue;
        if (!configs_.get_guild_config(guild->id).enabled) {
            context_.log->info("DovaRaze: The punishment of user {} intended in guild {} before the stop is dropped: "
                               "protection is off there",
                               pending.user_id, pending.guild_id);
            end_pending_punishment(pending.guild_id, pending.user_id);
            continue;
        }
        context_.start(carry_out(std::move(guild), pending), "carrying out a punishment intended before the stop");
    }
}

host::Async<Enforcement::Record> Enforcement::read_record(host::Guild& guild, const PendingPunishment& pending) {
    Record record;
    const std::optional<Snowflake> bot_id = context_.bot.user() ? std::optional<Snowflake>(context_.bot.user()->id)
                                                                : context_.app_id;
    if (!bot_id) {
        record.error = "the bot's own id is not known";
        co_return record;
    }
    const std::optional<Snowflake> role = configs_.get_guild_config(guild.id).quarantine_role_id;
    std::string error;
    // Asked once more when it fails: one refused or dropped read must not decide it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            host::AuditLogQuery acts;
            acts.limit = kMostEntries;
            acts.user = bot_id;
            acts.after = host::time_point_at(pending.at - kClockMargin);
            Snowflake act_entry = 0;
            for (const auto& entry : co_await guild.audit_logs(acts)) {  // oldest first
                if (!entry->target_id || *entry->target_id != pending.user_id) continue;
                if (entry->user_id && *entry->user_id != *bot_id) continue;
                std::string act = act_of(*entry, role);
                if (act.empty()) continue;
                record.act = std::move(act);
                act_entry = entry->id;
            }
            record.pardoned_by = 0;
            if (record.act == "ban") {
                // A ban of the bot's lifted since by someone else is the owner's pardon.
                host::AuditLogQuery lifted;
                lifted.limit = kMostEntries;
                lifted.action = host::AuditLogAction::member_ban_remove;
                lifted.after = act_entry;
                for (const auto& entry : co_await guild.audit_logs(lifted))
                    if (entry->target_id == pending.user_id && entry->user_id && *entry->user_id != *bot_id)
                        record.pardoned_by = *entry->user_id;
            }
            record.read = true;
            co_return record;
        } catch (const std::exception& e) {
            error = e.what();
            record = Record{};
        }
    }
    record.error = error;
    context_.log->warn("DovaRaze: Could not read the audit log of guild {} for the punishment of user {} intended "
                       "before the stop ({}); what Discord shows now decides",
                       guild.id, pending.user_id, error);
    co_return record;
}

host::Async<std::optional<bool>> Enforcement::carried_out_already(host::Guild& guild, Snowflake user_id) {
    const std::string punishment = configs_.get_guild_config(guild.id).punishment;
    if (punishment == "ban") {
        try {
            co_await guild.fetch_ban(user_id);
            co_return true;
        } catch (const host::NotFound&) {
            co_return false;
        } catch (const std::exception&) {
        }
        co_return std::nullopt;
    }
    const std::optional<host::MemberPtr> member = co_await current_member(guild, user_id);
    if (!member) co_return std::nullopt;
    if (punishment == "kick") co_return *member == nullptr;
    const std::optional<Snowflake> role = configs_.get_guild_config(guild.id).quarantine_role_id;
    co_return punishment == "quarantine" && *member && role && *role != 0 && (*member)->has_role(*role);
}

host::Async<void> Enforcement::carry_out(host::GuildPtr guild, PendingPunishment pending) {
    const host::Priority priority = punishment_priority(pending.kind);
    context_.log->info("DovaRaze: The punishment of user {} in guild {} was intended before the stop; carrying it out",
                       pending.user_id, guild->id);
    host::AccountPtr user = guild->get_member(pending.user_id);
    if (!user) user = context_.bot.get_user(pending.user_id);
    std::string error;
    if (!user) {
        try {
            user = co_await host::with_priority(priority, context_.bot.fetch_user(pending.user_id));
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (!user) {
        // Left intended: the next start tries again.
        context_.log->error("DovaRaze: Could not carry out the punishment of user {} in guild {}: the user could not "
                            "be read ({})",
                            pending.user_id, guild->id, error);
        co_return;
    }
    if (co_await is_authorized(user, guild)) {
        context_.log->info("DovaRaze: User {} is exempt in guild {} now; their punishment intended before the stop is "
                           "dropped",
                           pending.user_id, guild->id);
        end_pending_punishment(pending.guild_id, pending.user_id);
        co_return;
    }
    // Discord's record says what was done: the bot's own act since the intent, whatever the guild
    // shows now (a ban the owner lifted meanwhile reads as none there).
    const Record record = co_await host::with_priority(priority, read_record(*guild, pending));
    if (!record.act.empty()) {
        if (record.pardoned_by != 0)
            context_.log->info("DovaRaze: The ban of user {} in guild {} was lifted by {} while the bot was stopped; "
                               "the pardon stands and they are not punished again",
                               pending.user_id, guild->id, record.pardoned_by);
        co_await conclude_found(std::move(guild), std::move(user), pending, record.act, record.pardoned_by);
        co_return;
    }
    if (!record.read) {
        // Unread, what Discord shows now decides; a pardon cannot be told from a punishment never
        // carried out, and the owner hears that it could not be.
        const std::optional<bool> done =
            co_await host::with_priority(priority, carried_out_already(*guild, pending.user_id));
        if (done && *done) {
            co_await conclude_found(std::move(guild), std::move(user), pending);
            co_return;
        }
        // Side by side: the punishment never waits for the owner's direct message.
        std::vector<host::Async<void>> both;
        both.push_back(carried_out(apply_punishment(guild, user, pending.kind)));
        both.push_back(tell_pardon_unchecked(guild, user, pending, record.error));
        co_await host::all_of(std::move(both));
        co_return;
    }
    // Never carried out: carried out now, as it would have been live.
    co_await apply_punishment(std::move(guild), std::move(user), pending.kind);
}

host::Async<void> Enforcement::tell_pardon_unchecked(host::GuildPtr guild, host::AccountPtr user,
                                                     const PendingPunishment& pending, const std::string& error) {
    host::Embed embed("⚠️ DovaRaze: Punished Without Checking For A Pardon",
                      fmt::format("{} ({}) was about to be punished in **{}** when the bot stopped, at {}. The audit "
                                  "log could not be read after the restart ({}), so the bot could not tell whether "
                                  "the punishment was carried out and lifted while it was stopped; Discord shows it "
                                  "not in effect, so it is carried out now. If you had pardoned them, lift it again.",
                                  user->mention(), user->id, guild->name,
                                  host::format_discord_time(host::time_point_at(pending.at), 'f'), error),
                      host::Color::gold(), context_.clock().now());
    std::string failed;
    try {
        co_await host::with_priority(
            kReporting,
            send_to_owner(guild, {}, std::move(embed),
                          report_nonce(guild->id, user->id, static_cast<std::int64_t>(std::floor(pending.at)),
                                       "pardon unchecked")));
        co_return;
    } catch (const std::exception& e) {
        failed = e.what();
    }
    context_.log->error("DovaRaze: Could not tell the owner of guild {} that a pardon of user {} could not be checked: "
                        "{}",
                        guild->id, user->id, failed);
}

host::Async<void> Enforcement::conclude_found(host::GuildPtr guild, host::AccountPtr user, PendingPunishment pending,
                                              std::string act, Snowflake pardoned_by) {
    // Concluded already in this run (the read-back and the intent's own look found it both).
    if (punished_recently(guild->id, user->id)) {
        end_pending_punishment(guild->id, user->id);
        co_return;
    }
    std::optional<PunishmentHold> punishing = hold_punishment(guild->id, user->id, pending.kind);
    // One under way meanwhile (their next action) ends it.
    if (!punishing) co_return;
    const std::string punishment = act.empty() ? configs_.get_guild_config(guild->id).punishment : act;
    context_.log->info("DovaRaze: User {} was punished in guild {} before the stop ({}); recorded, not punished again",
                       user->id, guild->id, punishment);
    host::Embed alert = punishment_alert(guild->id, *user);
    const char* taken = punishment == "ban"    ? "User has been banned from the server."
                        : punishment == "kick" ? "User is no longer a member of the server."
                                               : "User has been quarantined.";
    alert.add_field("Action Taken", taken, false);
    if (pardoned_by != 0)
        alert.add_field("Pardoned",
                        fmt::format("<@{}> lifted the ban while the bot was stopped; the pardon stands, and the user "
                                    "was not banned again.",
                                    pardoned_by),
                        false);
    PunishmentOutcome run;
    run.kind = pending.kind;
    run.began = std::min(context_.clock().now(), host::time_point_at(pending.at));
    run.pending_since = pending.at;
    // What reported it may have gone before the stop, from when it was intended on.
    run.found_since = pending.at - kClockMargin;
    co_await conclude_punishment(std::move(guild), std::move(user), std::move(alert), true, run);
}

host::Async<void> Enforcement::found_carried_out(host::GuildPtr guild, host::AccountPtr user, double since) {
    if (stopped_ || punished_recently(guild->id, user->id)) co_return;
    context_.log->info("DovaRaze: User {} reached a limit in guild {} and was removed by the bot before the stop, "
                       "though nothing of it was kept; recorded, not punished again",
                       user->id, guild->id);
    // The intent the read-back's count began (or one now), reaching back to when they reached it.
    PendingPunishment pending = pending_punishment(guild->id, user->id, AttackerKind::nuker);
    pending.at = std::min(pending.at, since);
    co_await conclude_found(std::move(guild), std::move(user), pending);
}

host::Async<void> Enforcement::post_found_alert(host::GuildPtr guild, Snowflake user_id, host::Embed alert,
                                                double since, std::string nonce) {
    // Nothing was posted anywhere when the guild has no log channel.
    const std::optional<Snowflake> log_channel_id = configs_.get_guild_config(guild->id).log_channel_id;
    if (!log_channel_id || *log_channel_id == 0) co_return;
    SoughtReport sought;
    sought.titles = {alert.title.value_or("")};
    sought.attacker = user_id;
    sought.after = host::time_snowflake(host::time_point_at(since));
    std::string error;
    try {
        for (const Place place : {Place::log_channel, Place::owner})
            if (const Snowflake found = co_await host::with_priority(kReporting, find_report(guild, place, sought))) {
                context_.log->info("DovaRaze: The alert of the punishment of user {} in guild {} was posted before the "
                                   "stop (message {}); not posted again",
                                   user_id, guild->id, found);
                co_return;
            }
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty())
        context_.log->warn("DovaRaze: Could not look for the alert of the punishment of user {} in guild {} ({}); it "
                           "is posted",
                           user_id, guild->id, error);
    co_await send_notification(std::move(guild), std::move(alert), std::move(nonce));
}

}  // namespace dovaraze
