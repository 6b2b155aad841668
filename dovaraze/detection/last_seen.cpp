#include "dovaraze/detection/last_seen.hpp"

#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/core/config_store.hpp"
#include "host/bot.hpp"
#include "host/models.hpp"

#include <algorithm>
#include <cmath>

namespace dovaraze {

LastSeen::LastSeen(const Context& context, const ConfigStore& configs) : context_(context), configs_(configs) {}

std::optional<double> LastSeen::kept(Snowflake guild_id) const {
    auto it = kept_.find(guild_id);
    return it == kept_.end() ? std::nullopt : std::optional<double>(it->second);
}

void LastSeen::covered(Snowflake guild_id, double from, double until) {
    double& at = covered_[guild_id];
    at = std::max(at, until);
    // A read-back that reached back over a gap's start, begun once the gap was noticed (or as good
    // as: a look-back under way then is not begun again), saw what the gap hid.
    auto gaps = gaps_.find(guild_id);
    if (gaps == gaps_.end()) return;
    std::erase_if(gaps->second, [&](const Gap& gap) {
        return from <= gap.since && until >= gap.noticed - Attribution::kMissedSlack;
    });
    if (gaps->second.empty()) gaps_.erase(gaps);
}

void LastSeen::opened(Snowflake guild_id, double since, double noticed, bool late) {
    std::vector<Gap>& gaps = gaps_[guild_id];
    const std::optional<double> late_since = late ? std::optional<double>(since) : std::nullopt;
    // A gap open from no later is read by whatever reads that one: it stands for both.
    for (Gap& gap : gaps) {
        if (gap.since > since) continue;
        gap.noticed = std::max(gap.noticed, noticed);
        if (late) gap.late_since = std::min(gap.late_since.value_or(since), since);
        return;
    }
    gaps.push_back(Gap{since, noticed, late_since});
}

std::optional<double> LastSeen::late_since(Snowflake guild_id) const {
    std::optional<double> out;
    if (auto gaps = gaps_.find(guild_id); gaps != gaps_.end())
        for (const Gap& gap : gaps->second)
            if (gap.late_since) out = std::min(out.value_or(*gap.late_since), *gap.late_since);
    return out;
}

std::optional<double> LastSeen::seen(const host::Guild& guild) const {
    std::optional<double> out;
    if (guild.events_until > 0) out = guild.events_until;
    if (auto it = covered_.find(guild.id); it != covered_.end()) out = std::max(out.value_or(it->second), it->second);
    if (auto gaps = gaps_.find(guild.id); gaps != gaps_.end())
        for (const Gap& gap : gaps->second) out = std::min(out.value_or(gap.since), gap.since);
    return out;
}

std::optional<double> LastSeen::protected_since(Snowflake guild_id) const {
    auto it = protected_since_.find(guild_id);
    return it == protected_since_.end() ? std::nullopt : std::optional<double>(it->second);
}

double LastSeen::read_back_from(Snowflake guild_id, double since, double now) const {
    double from = std::max(since, now - kUnknownSeconds);
    // Discord's clock and the bot's may differ by a moment: an action just after protection was
    // turned on is not left out for it.
    if (const std::optional<double> on = protected_since(guild_id)) from = std::max(from, *on - Attribution::kClockSkew);
    return from;
}

std::vector<history_rows::Seen> LastSeen::to_write(bool all) {
    std::vector<history_rows::Seen> rows;
    for (const auto& [guild_id, config] : configs_.guild_configs()) {
        if (!config.enabled) continue;
        const host::GuildPtr guild = context_.bot.get_guild(guild_id);
        if (!guild) continue;
        const std::optional<double> at = seen(*guild);
        if (!at) continue;
        auto written = written_.find(guild_id);
        // Either way: a moment noted ahead is put right once the clock is set back.
        if (written != written_.end() &&
            (all ? written->second == *at : std::abs(*at - written->second) < kCoarseSeconds))
            continue;
        written_[guild_id] = *at;
        rows.push_back(history_rows::Seen{guild_id, *at});
    }
    return rows;
}

std::optional<double> first_not_ahead(std::initializer_list<std::optional<double>> moments, double now) {
    for (const std::optional<double>& moment : moments)
        if (moment && *moment <= now) return moment;
    return std::nullopt;
}

}  // namespace dovaraze
