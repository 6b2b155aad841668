// What each user did in each guild, counted against the guild's limits.
#pragma once
#include "dovaraze/core/ordered_map.hpp"
#include "host/models/base.hpp"

#include <set>
#include <string>
#include <variant>
#include <vector>

namespace dovaraze {

using host::Snowflake;

// Wall-clock epoch seconds, oldest first.
using TimestampList = std::vector<double>;
// The channels a user mentioned in; never pruned by age.
using ChannelIdSet = std::set<Snowflake>;
// What the message listener saw of a user's first message; never counted or pruned.
struct BotStatus {
    bool is_bot = false;
    bool is_webhook = false;
    bool operator==(const BotStatus&) const = default;
};

using ActionValue = std::variant<TimestampList, ChannelIdSet, BotStatus>;

// One user's record in one guild: action type (and the message listener's keys "mentions",
// "everyone_pings", "channels_pinged", "reply_mentions") to its timestamps, plus "channel_ids"
// and "bot_status". Counting walks every list-valued key and skips the other two.
using ActionHistory = OrderedMap<std::string, ActionValue>;

inline constexpr const char* kChannelIdsKey = "channel_ids";
inline constexpr const char* kBotStatusKey = "bot_status";

// The list under `key`, created empty at the end when absent. Throws std::bad_variant_access
// when the key holds something other than a list.
inline TimestampList& timestamps(ActionHistory& history, const std::string& key) {
    return std::get<TimestampList>(history.try_emplace(key, TimestampList{}).first->second);
}
// The list under `key`, or nullptr when it is absent or not a list.
inline const TimestampList* find_timestamps(const ActionHistory& history, const std::string& key) {
    const ActionValue* value = history.get(key);
    return value ? std::get_if<TimestampList>(value) : nullptr;
}

// guild id -> user id -> history.
using RecentActions = OrderedMap<Snowflake, OrderedMap<Snowflake, ActionHistory>>;

}  // namespace dovaraze
