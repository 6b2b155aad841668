// The in-memory tables the protection object keeps per guild and user.
#pragma once
#include "dovaraze/core/ordered_map.hpp"
#include "host/async.hpp"
#include "host/json.hpp"

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace dovaraze {

using host::Snowflake;

// ---- Action history -------------------------------------------------------------------------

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

// ---- Recent message contents ----------------------------------------------------------------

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

// ---- Quarantine records ---------------------------------------------------------------------

// The roles taken from a quarantined member and when. Held as the JSON object it is stored as,
// so a record read from the file (extra keys, no "roles") is written back unchanged.
class QuarantineRecord {
public:
    QuarantineRecord() : data_(host::json::object()) {}
    // A new record: "roles" then "timestamp" (local ISO time).
    QuarantineRecord(const std::vector<Snowflake>& roles, std::string timestamp) : data_(host::json::object()) {
        host::json ids = host::json::array();
        for (Snowflake id : roles) ids.push_back(id);
        data_["roles"] = std::move(ids);
        data_["timestamp"] = std::move(timestamp);
    }
    // A record as read from the file; `data` should be an object, but it is kept whatever it is.
    static QuarantineRecord from_json(host::json data) {
        QuarantineRecord r;
        r.data_ = std::move(data);
        return r;
    }

    const host::json& to_json() const { return data_; }

    bool has_roles() const { return data_.is_object() && data_.contains("roles"); }
    // The stored role ids; entries that are not non-negative integers are skipped, and a record
    // without a "roles" list gives none.
    std::vector<Snowflake> roles() const {
        std::vector<Snowflake> out;
        if (!data_.is_object()) return out;
        auto it = data_.find("roles");
        if (it == data_.end() || !it->is_array()) return out;
        for (const auto& v : *it) {
            if (v.is_number_unsigned())
                out.push_back(v.get<std::uint64_t>());
            else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
                out.push_back(static_cast<Snowflake>(v.get<std::int64_t>()));
        }
        return out;
    }
    std::optional<std::string> timestamp() const {
        if (!data_.is_object()) return std::nullopt;
        auto it = data_.find("timestamp");
        if (it == data_.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }

    bool operator==(const QuarantineRecord& other) const { return data_ == other.data_; }

private:
    host::json data_;
};

// guild id -> user id -> record. A guild's map stays, possibly empty, once made.
using QuarantineTable = OrderedMap<Snowflake, OrderedMap<Snowflake, QuarantineRecord>>;

}  // namespace dovaraze
