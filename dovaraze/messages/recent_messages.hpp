// The last texts each user sent in each guild, compared by the message listener.
#pragma once
#include "dovaraze/core/ordered_map.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"

#include <string>
#include <vector>

namespace dovaraze {

using host::Snowflake;

struct RecentMessageEntry {
    std::string content;   // at most the first 100 characters
    double timestamp = 0;  // wall-clock epoch seconds when the message was handled
    Snowflake channel_id = 0;
    bool is_reply = false;
    bool is_bot = false;
    bool is_webhook = false;

    bool operator==(const RecentMessageEntry&) const = default;
    // The six keys in order.
    host::json to_json() const {
        host::json out = host::json::object();
        out["content"] = content;
        out["timestamp"] = timestamp;
        out["channel_id"] = channel_id;
        out["is_reply"] = is_reply;
        out["is_bot"] = is_bot;
        out["is_webhook"] = is_webhook;
        return out;
    }
};

// guild id -> author id -> the last (at most 10) entries, oldest first.
using RecentMessageContents = OrderedMap<Snowflake, OrderedMap<Snowflake, std::vector<RecentMessageEntry>>>;

}  // namespace dovaraze
