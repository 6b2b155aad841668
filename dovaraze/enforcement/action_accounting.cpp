// Counting each actor's actions against the guild's limits over the last hour.
#include "dovaraze/enforcement/enforcement.hpp"

#include "dovaraze/core/config_store.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace dovaraze {

namespace {

constexpr double kWindowSeconds = 3600;
constexpr std::int64_t kDefaultCombinedLimit = 8;

// The actions the guild's limits name. The message listener's lists live in the same history but
// are chat, not actions: counting them would add ordinary conversation up to a punishment.
constexpr std::array<std::string_view, 15> kCountedActions{
    "channel_create", "channel_delete",     "role_create",    "role_delete",          "ban",
    "kick",           "bot_add",            "webhook_create", "permissions_update",   "dangerous_permissions",
    "server_name_change", "nickname_change", "admin_grant",   "mass_timeout",         "invite_create"};

bool is_counted_action(std::string_view key) {
    return std::find(kCountedActions.begin(), kCountedActions.end(), key) != kCountedActions.end();
}

// The moments after `cutoff` up to `until`.
std::int64_t count_within(const TimestampList& list, double cutoff, double until) {
    return std::count_if(list.begin(), list.end(), [cutoff, until](double t) { return t > cutoff && t <= until; });
}

}  // namespace

void Enforcement::restore_count(Snowflake guild_id, Snowflake user_id, const std::string& action_type, double at) {
    TimestampList& list = timestamps(recent_actions_[guild_id][user_id], action_type);
    list.insert(std::upper_bound(list.begin(), list.end(), at), at);
}

host::Async<bool> Enforcement::record_action(Snowflake guild_id, Snowflake user_id, std::string action_type,
                                             std::optional<CountedEntry> entry, bool at_entry_moment) {
    const DovaRazeConfig& config = configs_.get_guild_config(guild_id);
    if (!config.enabled || stopped_) co_return false;

    ActionHistory& history = recent_actions_[guild_id][user_id];
    TimestampList& list = timestamps(history, action_type);

    const double current_time = context_.clock().time();
    // Read back after a stop: it stays in each window for as long as it would have live.
    const double counted_at = at_entry_moment && entry ? std::min(entry->at, current_time) : current_time;
    list.insert(std::upper_bound(list.begin(), list.end(), counted_at), counted_at);
    // The hour up to the moment it counts at, as live: an action read back counts with those of the
    // hour before it, never with later ones, and actions long past never add up.
    const double cutoff_time = counted_at - kWindowSeconds;

    bool at_limit = false;
    const std::int64_t recent_count = count_within(list, cutoff_time, counted_at);
    if (const std::int64_t* threshold = config.thresholds.get(action_type); threshold && recent_count >= *threshold) {
        context_.log->warn("DovaRaze: User {} in guild {} exceeded {} threshold ({}/{})", user_id, guild_id, action_type,
                       recent_count, *threshold);
        at_limit = true;
    } else {
        std::int64_t total_actions = 0;
        for (const auto& [key, value] : history)
            if (!is_counted_action(key)) continue;
            else if (const auto* entries = std::get_if<TimestampList>(&value))
                total_actions += count_within(*entries, cutoff_time, counted_at);

        const std::int64_t* stored_limit = config.thresholds.get("multiple_actions");
        const std::int64_t limit = stored_limit ? *stored_limit : kDefaultCombinedLimit;
        if (total_actions >= limit) {
            context_.log->warn("DovaRaze: User {} in guild {} exceeded combined actions threshold ({}/{})", user_id,
                               guild_id, total_actions, limit);
            at_limit = true;
        }
    }
    // The count and the punishment it calls for are kept together: a stop after the count's commit
    // finds the punishment intended too. One of a user punished within the hour (their late
    // entries) is not: they are gone, and their punishment is not carried out again.
    std::optional<PendingPunishment> pending;
    bool begun = false;
    if (at_limit && !punished_recently(guild_id, user_id)) {
        const PendingPunishment open = pending_punishment(guild_id, user_id, AttackerKind::nuker, &begun);
        if (begun) pending = open;
    }
    std::optional<CountedEntry> kept;
    if (entry && entry->id != 0) kept = CountedEntry{entry->id, counted_at};
    if ((kept || pending) && keeper_.counted) keeper_.counted(guild_id, user_id, action_type, kept, pending);
    // Last: what it starts may touch the histories.
    note_late_action(guild_id, user_id, action_type, entry.value_or(CountedEntry{0, current_time}));
    co_return at_limit;
}

}  // namespace dovaraze
