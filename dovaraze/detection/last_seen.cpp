#include "dovaraze/detection/last_seen.hpp"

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

void LastSeen::covered(Snowflake guild_id, double until) {
    double& at = covered_[guild_id];
    at = std::max(at, until);
}

std::optional<double> LastSeen::seen(const host::Guild& guild) const {
    std::optional<double> out;
    if (guild.events_until > 0) out = guild.events_until;
    if (auto it = covered_.find(guild.id); it != covered_.end()) out = std::max(out.value_or(it->second), it->second);
    return out;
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
