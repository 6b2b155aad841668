// Gaps noticed while the bot runs: the loop held (the process stopped, the machine suspended or
// migrated, a container throttled), a session resumed after a long silence (its events replayed,
// late), an audit entry pushed older than a live lookup takes one. Each is read back from where the
// bot's view of the guild stopped, as a stop's is, and what it finds counted, punished and repaired
// as live; meanwhile the guild counts as seen up to the gap's start, so that a stop before the
// read-back is over reads it back at the next start.
#include "dovaraze/detection/detection.hpp"

#include "dovaraze/core/config_store.hpp"
#include "host/bot.hpp"
#include "host/models.hpp"
#include "host/time_text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

host::Async<void> Detection::watch_the_loop() {
    host::Clock& clock = context_.clock();
    for (;;) {
        const double asked_at = clock.monotonic();
        const double wall_at = clock.time();
        co_await clock.sleep(kLoopCheck);
        const double late = clock.monotonic() - asked_at - kLoopCheck.count();
        if (late < kLateSeconds) continue;
        // Held from some moment after the turn before this one: from that turn on, nothing the bot
        // did is known to have been on time.
        context_.log->warn("DovaRaze: The bot's loop was held for {:.0f} s (from {}); what was done meanwhile is read "
                           "back in every protected guild",
                           late + kLoopCheck.count(), host::format_iso8601(host::time_point_at(wall_at)));
        for (const auto& [guild_id, config] : configs_.guild_configs()) {
            if (!config.enabled) continue;
            if (host::GuildPtr guild = context_.bot.get_guild(guild_id))
                gap_noticed(guild, wall_at, "while the bot's loop was held");
        }
    }
}

host::Async<void> Detection::on_guild_resumed(host::GuildPtr guild, double heard_until) {
    if (!guild || !configs_.get_guild_config(guild->id).enabled) co_return;
    if (context_.clock().time() - heard_until < kLateSeconds) co_return;
    gap_noticed(guild, heard_until, "while the gateway session was resumed");
}

void Detection::on_late_entry(const host::AuditLogEntry& entry) {
    const host::GuildPtr& guild = entry.guild;
    if (!guild || !configs_.get_guild_config(guild->id).enabled) return;
    gap_noticed(guild, Attribution::entry_time(entry), "while its events came late");
}

void Detection::gap_noticed(const host::GuildPtr& guild, double since, const char* what) {
    const double now = context_.clock().time();
    // Where the bot's view stopped: the gap's start, or earlier when the watch had not reached it
    // (as far back as a read-back of the guild may start). The events handled since say nothing.
    const double from =
        last_seen_.read_back_from(guild->id, std::min(gap_start(*guild), since) - Attribution::kMissedSlack, now);
    if (read_over(guild->id, from, now)) return;
    // Taken now, before anything else is handled: the guild counts as seen up to the gap's start,
    // and the lookups of its late events take their entries.
    Gap gap{.what = what, .late = true};
    LookBack look = look_back_from(*guild, from, gap);
    context_.start(read_gap_back(guild, std::move(look), std::move(gap)), "reading back what was done in a gap");
}

host::Async<void> Detection::read_gap_back(host::GuildPtr guild, LookBack look, Gap gap) {
    co_await guarded(guild, "Error in missed event monitoring: ", look_back(guild, std::move(look), gap));
}

bool Detection::read_over(Snowflake guild_id, double since, double now) const {
    auto it = reading_.find(guild_id);
    if (it == reading_.end()) return false;
    // One that reads up to a moment ago: what came after it is the live monitors'.
    return std::any_of(it->second.begin(), it->second.end(), [&](const std::pair<double, double>& span) {
        return span.first <= since && span.second >= now - Attribution::kMissedSlack;
    });
}

}  // namespace dovaraze
