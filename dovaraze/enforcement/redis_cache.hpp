// The optional Redis side of the protection caches: guild data, the last messages of a channel
// and a record of users marked malicious, each under its own key with an expiry.
//
// A store starts unconnected; only connect() (which nothing in the extension calls: a host may)
// hands it the shared client from tarnlink. While unconnected every operation returns its empty
// value without touching Redis or logging. A failed operation logs one error line and returns the
// empty value; it never throws (task cancellation still passes through).
//
// A server that goes away is noticed by the first operation that cannot reach it: the store is
// then unconnected, so that its callers keep their data in memory, until available() finds the
// server answering again (it asks at most every kReconnectInterval) and the store is connected
// once more with the same client.
//
// Values are encoded as CBOR of JSON data (maps keep their key order; lists, text, integers,
// floats, booleans and null), gzip-compressed for guild data and message lists. Reading back is
// data-only and bounded: anything that is not such a value, or that inflates past
// kMaxInflatedBytes, or nests deeper than kMaxNestingDepth, is the operation's error.
#pragma once
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"
#include "host/json.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {
class Clock;
}
namespace tarnlink {
class RedisClient;
}

namespace dovaraze {

class RedisCache {
public:
    // Where connect() gets its client; tarnlink::get_redis_client unless replaced (tests do).
    using ClientSource = std::function<tarnlink::RedisClient*(host::Clock&)>;

    // `redis_url` is accepted and ignored: the client always comes from tarnlink's REDIS_URL.
    // `clock` supplies the loop for the client and the time written into malicious-user records.
    RedisCache(host::Clock& clock, Logger log, std::optional<std::string> redis_url = std::nullopt);

    // How long after a failed try the server is tried again.
    static constexpr double kReconnectInterval = 10.0;

    // Takes the shared client; never fails towards the caller.
    host::Async<void> connect();
    // Whether the store is to be used now: connected, or holding a client whose server was lost
    // and now answers again (tried when a try is due; the store is then connected again). A store
    // that was never connected, or was disconnected, is not. Never waits while the store is
    // connected or no try is due; never throws.
    host::Async<bool> available();
    // Whether available() may answer true now: connected, or a lost server is due another try.
    // A caller that would otherwise go straight to memory asks this first. Never waits.
    bool may_be_available() const noexcept;
    // Closes the client (kept in redis_client for a later connect) and marks the store unconnected.
    host::Async<void> disconnect();

    host::Async<bool> set_guild_cache(host::Snowflake guild_id, host::json data, long long expire = 3600);
    host::Async<std::optional<host::json>> get_guild_cache(host::Snowflake guild_id);
    // Stores at most the last three of `messages`, in their order.
    host::Async<bool> cache_channel_messages(host::Snowflake channel_id, std::vector<host::json> messages,
                                             long long expire = 1800);
    host::Async<std::vector<host::json>> get_cached_messages(host::Snowflake channel_id);
    // As get_cached_messages, but a failed read (logged the same way) is none rather than an
    // empty list, so a caller about to write the list back can leave it alone.
    host::Async<std::optional<std::vector<host::json>>> read_cached_messages(host::Snowflake channel_id);
    host::Async<bool> set_malicious_user(host::Snowflake guild_id, host::Snowflake user_id,
                                         std::vector<std::string> actions, long long expire = 86400);

    // Not owned: tarnlink owns the shared client for the life of the process.
    tarnlink::RedisClient* redis_client = nullptr;
    bool connected = false;
    ClientSource client_source;

private:
    // Logs the failed operation's error; a lost connection also leaves the store unconnected.
    void failed(const char* what, const std::exception& error);

    host::Clock* clock_;
    Logger log_;
    bool has_client_ = false;  // connect() obtained a client and no disconnect() came since
    double retry_at_ = 0;      // monotonic time of the next try of a lost server
};

}  // namespace dovaraze
