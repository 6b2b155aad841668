#include "dovaraze/enforcement/redis_cache.hpp"

#include "dovaraze/enforcement/cache_codec.hpp"
#include "host/clock.hpp"
#include "tarnlink/redis_client.hpp"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace dovaraze {

namespace {

std::string guild_key(host::Snowflake guild_id) { return "dovaraze:guild:" + std::to_string(guild_id); }
std::string messages_key(host::Snowflake channel_id) {
    return "dovaraze:messages:" + std::to_string(channel_id);
}
std::string malicious_key(host::Snowflake guild_id, host::Snowflake user_id) {
    return "dovaraze:malicious:" + std::to_string(guild_id) + ":" + std::to_string(user_id);
}

}  // namespace

RedisCache::RedisCache(host::Clock& clock, Logger log, std::optional<std::string> /*redis_url*/)
    : client_source(&tarnlink::get_redis_client), clock_(&clock), log_(std::move(log)) {}

host::Async<void> RedisCache::connect() {
    try {
        redis_client = client_source ? client_source(*clock_) : tarnlink::get_redis_client(*clock_);
        if (redis_client) {
            connected = true;
            has_client_ = true;
            log_->info("Using shared Redis connection pool for DovaRaze");
        } else {
            log_->warn("Shared Redis connection not available");
            connected = false;
            has_client_ = false;
        }
    } catch (const std::exception& e) {
        log_->error("Failed to get shared Redis connection: {}", e.what());
        connected = false;
        has_client_ = false;
    }
    co_return;
}

host::Async<void> RedisCache::disconnect() {
    if (!redis_client) co_return;
    redis_client->close();
    connected = false;
    has_client_ = false;
}

host::Async<bool> RedisCache::available() {
    if (connected) co_return true;
    if (!has_client_ || !redis_client || clock_->monotonic() < retry_at_) co_return false;
    try {
        std::vector<std::string> ping{"PING"};
        co_await redis_client->command(std::move(ping));
    } catch (const std::exception&) {
        // Still away: the next try comes after another interval, without a log line each time.
        retry_at_ = clock_->monotonic() + kReconnectInterval;
        co_return false;
    }
    connected = true;
    log_->info("Redis is reachable again; DovaRaze caches in Redis again");
    co_return true;
}

bool RedisCache::may_be_available() const noexcept {
    return connected || (has_client_ && redis_client && clock_->monotonic() >= retry_at_);
}

void RedisCache::failed(const char* what, const std::exception& error) {
    log_->error("{}{}", what, error.what());
    if (!dynamic_cast<const tarnlink::RedisConnectionError*>(&error) || !connected) return;
    connected = false;
    retry_at_ = clock_->monotonic() + kReconnectInterval;
    log_->warn("Redis is unreachable; DovaRaze caches in memory until it is back");
}

host::Async<bool> RedisCache::set_guild_cache(host::Snowflake guild_id, host::json data, long long expire) {
    if (!connected) co_return false;
    try {
        auto key = guild_key(guild_id);
        auto value = gzip_compress(encode_value(data), 9);
        co_await redis_client->set(std::move(key), std::move(value), expire);
        co_return true;
    } catch (const std::exception& e) {
        failed("Failed to cache guild data: ", e);
    }
    co_return false;
}

host::Async<std::optional<host::json>> RedisCache::get_guild_cache(host::Snowflake guild_id) {
    if (!connected) co_return std::nullopt;
    try {
        auto stored = co_await redis_client->get(guild_key(guild_id));
        if (!stored || stored->empty()) co_return std::nullopt;
        auto value = decode_value(gzip_decompress(*stored));
        if (!value.is_object()) throw std::runtime_error("cached guild data is not a map");
        co_return std::optional<host::json>(std::move(value));
    } catch (const std::exception& e) {
        failed("Failed to get cached guild data: ", e);
    }
    co_return std::nullopt;
}

host::Async<bool> RedisCache::cache_channel_messages(host::Snowflake channel_id, std::vector<host::json> messages,
                                                     long long expire) {
    if (!connected) co_return false;
    try {
        auto key = messages_key(channel_id);
        host::json list = host::json::array();
        std::size_t first = messages.size() > 3 ? messages.size() - 3 : 0;
        for (std::size_t i = first; i < messages.size(); ++i) list.push_back(std::move(messages[i]));
        auto value = gzip_compress(encode_value(list), 9);
        co_await redis_client->set(std::move(key), std::move(value), expire);
        co_return true;
    } catch (const std::exception& e) {
        failed("Failed to cache channel messages: ", e);
    }
    co_return false;
}

host::Async<std::vector<host::json>> RedisCache::get_cached_messages(host::Snowflake channel_id) {
    std::optional<std::vector<host::json>> stored = co_await read_cached_messages(channel_id);
    co_return stored ? std::move(*stored) : std::vector<host::json>{};
}

host::Async<std::optional<std::vector<host::json>>> RedisCache::read_cached_messages(host::Snowflake channel_id) {
    if (!connected) co_return std::vector<host::json>{};
    try {
        auto stored = co_await redis_client->get(messages_key(channel_id));
        if (!stored || stored->empty()) co_return std::vector<host::json>{};
        auto value = decode_value(gzip_decompress(*stored));
        if (!value.is_array()) throw std::runtime_error("cached messages are not a list");
        std::vector<host::json> out;
        out.reserve(value.size());
        for (auto& item : value) out.push_back(std::move(item));
        co_return out;
    } catch (const std::exception& e) {
        failed("Failed to get cached messages: ", e);
    }
    co_return std::nullopt;
}

host::Async<bool> RedisCache::set_malicious_user(host::Snowflake guild_id, host::Snowflake user_id,
                                                 std::vector<std::string> actions, long long expire) {
    if (!connected) co_return false;
    try {
        auto key = malicious_key(guild_id, user_id);
        host::json record = host::json::object();
        record["user_id"] = user_id;
        record["actions"] = std::move(actions);
        record["timestamp"] = clock_->time();
        auto value = encode_value(record);
        co_await redis_client->set(std::move(key), std::move(value), expire);
        co_return true;
    } catch (const std::exception& e) {
        failed("Failed to mark user as malicious: ", e);
    }
    co_return false;
}

}  // namespace dovaraze
