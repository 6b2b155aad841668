// The read-back at the start: every protected guild's audit log is read back to a while before the
// last thing the bot saw of it, however long the stop, and counted as it would have been live, each
// entry at its own moment; what was counted before the stop is not counted again, and the attackers
// punished before it are left alone (their repair goes on from the history). Every attack it finds
// is one for the guild's backups again, from Discord's record: after a history set aside as
// damaged, nothing else knows a backup taken during it for what it is.
#include "dovaraze/recovery/recovery.hpp"

#include "dovaraze/backup/backup.hpp"
#include "dovaraze/core/config_store.hpp"
#include "dovaraze/detection/last_seen.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/time_text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

void Recovery::read_back_after_stop() {
    if (!catch_up_) return;
    const double now = context_.clock().time();
    for (const auto& [guild_id, config] : configs_.guild_configs()) {
        if (!config.enabled) continue;
        host::GuildPtr guild = context_.bot.get_guild(guild_id);
        if (!guild) continue;
        read_back(guild, read_back_start(guild_id, now), kept_until(guild_id, now));
    }
}

std::optional<double> Recovery::kept_until(Snowflake guild_id, double now) const {
    const History& history = backup_.history();
    std::optional<double> seen, alive, started;
    if (auto it = history.seen_before().find(guild_id); it != history.seen_before().end()) seen = it->second;
    if (const std::optional<history_rows::Run>& previous = history.previous_run()) {
        alive = previous->stopped_at.value_or(previous->alive_at);
        started = previous->started_at;
    }
    return first_not_ahead({seen, alive, started}, now);
}

double Recovery::read_back_start(Snowflake guild_id, double now) const {
    // A while before it: what the log showed late of the minutes before the stop is read too.
    double from = now - LastSeen::kUnknownSeconds;
    if (const std::optional<double> at = kept_until(guild_id, now))
        from = *at - kRecoveryWindowSeconds;
    else
        context_.log->warn("DovaRaze: Nothing is known of what the bot last saw in guild {} (the history was begun "
                           "anew, or what it holds lies ahead of the clock); its audit log is read back {:.0f} hours",
                           guild_id, LastSeen::kUnknownSeconds / 3600);
    // A deletion captured before the stop whose actor was not punished yet (the gateway showed it,
    // the audit log had not named its actor): from a while before it too.
    if (const std::shared_ptr<RepairDebt> debt = debts_.find(guild_id)) {
        std::set<Snowflake> punished;
        for (const auto& [actor, how] : debt->punished()) punished.insert(actor);
        for (const auto& [deleted_id, loss] : debt->losses())
            if (loss.state == Loss::State::unclaimed && !punished.count(loss.actor))
                from = std::min(from, loss.lost_at - kRecoveryWindowSeconds);
    }
    return from;
}

void Recovery::read_back(const host::GuildPtr& guild, double from, std::optional<double> kept_until) {
    // Those punished before the stop are left alone: their repair goes on from the history.
    std::set<Snowflake> repaired;
    if (const std::shared_ptr<RepairDebt> debt = debts_.find(guild->id))
        for (const auto& [actor, how] : debt->punished()) repaired.insert(actor);
    context_.log->info("DovaRaze: Reading back what was done in guild {} around the stop, from {}", guild->id,
                       host::format_iso8601(host::time_point_at(from)));
    context_.start(read_back_task(guild, from, std::move(repaired), kept_until),
                   "reading back what was done around the stop");
}

host::Async<void> Recovery::read_back_task(host::GuildPtr guild, double from, std::set<Snowflake> left_alone,
                                          std::optional<double> kept_until) {
    const std::map<Snowflake, double> found =
        co_await catch_up_(guild, from, std::move(left_alone), kept_until);
    if (stopping_) co_return;
    for (const auto& [attacker, reached_at] : found) known_again(*guild, attacker, reached_at);
}

void Recovery::known_again(const host::Guild& guild, Snowflake attacker, double reached_at) {
    BackupVersions& versions = backup_.versions();
    // Known already: a span of theirs (their repair's, or one no repair follows) holds it.
    for (const RepairSpan& span : versions.spans(guild.id))
        if (span.what == RepairSpan::What::attack && span.who == attacker && span.holds(reached_at)) return;
    const double began =
        std::max(debts_.attack_began(guild.id, attacker, reached_at), reached_at - kDebtMemorySeconds);
    context_.log->info("DovaRaze: The audit log of guild {} shows {} at a limit at {}, their attack begun at {}, and "
                       "nothing else knows of it any more",
                       guild.id, attacker, host::format_iso8601(host::time_point_at(reached_at)),
                       host::format_iso8601(host::time_point_at(began)));
    // Punished then, and repaired then when repairs are on: the attack ended as they were caught.
    // Else nothing of it was made again, and a backup read since holds what it left.
    if (configs_.get_guild_config(guild.id).auto_recover)
        versions.attacked_between(guild.id, attacker, began, reached_at);
    else
        versions.attacked(guild.id, attacker, began);
}

}  // namespace dovaraze
