#include "dovaraze/enforcement/redis_cache.hpp"

#include "host/clock.hpp"
#include "tarnlink/redis_client.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <climits>
#include <stdexcept>

namespace dovaraze {

namespace {

std::shared_ptr<spdlog::logger> cache_logger() {
    constexpr const char* name = "vk_dovaraze";
    if (auto existing = spdlog::get(name)) return existing;
    // Nobody registered it yet: a logger without sinks drops records, as a null handler would.
    auto made = std::make_shared<spdlog::logger>(name);
    try {
        spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex&) {
        if (auto existing = spdlog::get(name)) return existing;
    }
    return made;
}

// Builds the value as nlohmann's DOM parser does, but refuses binary strings (not data we ever
// write) and nesting deep enough to threaten the stack of the recursive reader.
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<host::json> {
    using Base = nlohmann::detail::json_sax_dom_parser<host::json>;

public:
    explicit BoundedSax(host::json& root) : Base(root, true) {}

    bool start_object(std::size_t len) {
        if (++depth_ > kMaxNestingDepth) return refuse("value nested too deeply");
        return Base::start_object(len);
    }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t len) {
        if (++depth_ > kMaxNestingDepth) return refuse("value nested too deeply");
        return Base::start_array(len);
    }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    bool binary(binary_t&) { return refuse("binary strings are not cache data"); }

    const std::string& reason() const { return reason_; }

private:
    bool refuse(const char* why) {
        reason_ = why;
        return false;
    }
    std::size_t depth_ = 0;
    std::string reason_;
};

std::string guild_key(host::Snowflake guild_id) { return "dovaraze:guild:" + std::to_string(guild_id); }
std::string messages_key(host::Snowflake channel_id) {
    return "dovaraze:messages:" + std::to_string(channel_id);
}
std::string malicious_key(host::Snowflake guild_id, host::Snowflake user_id) {
    return "dovaraze:malicious:" + std::to_string(guild_id) + ":" + std::to_string(user_id);
}

}  // namespace

std::string gzip_compress(std::string_view data, int level) {
    if (data.size() > UINT_MAX) throw std::runtime_error("gzip: value too large");
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: cannot start compression");
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: compression failed");
    return out;
}

std::string gzip_decompress(std::string_view data, std::size_t max_output) {
    if (data.size() > UINT_MAX) throw std::runtime_error("gzip: value too large");
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("gzip: cannot start decompression");
    struct End {
        z_stream& zs;
        ~End() { inflateEnd(&zs); }
    } end{zs};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    std::string chunk(64 * 1024, '\0');
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_out = static_cast<uInt>(chunk.size());
        int rc = inflate(&zs, Z_NO_FLUSH);
        std::size_t produced = chunk.size() - zs.avail_out;
        if (out.size() + produced > max_output)
            throw std::runtime_error("gzip: decompressed value exceeds " + std::to_string(max_output) + " bytes");
        out.append(chunk.data(), produced);
        if (rc == Z_STREAM_END) break;
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR) throw std::runtime_error("gzip: truncated data");
        throw std::runtime_error(std::string("gzip: invalid data") + (zs.msg ? std::string(": ") + zs.msg : ""));
    }
    if (zs.avail_in != 0) throw std::runtime_error("gzip: trailing bytes after the compressed value");
    return out;
}

std::string encode_value(const host::json& value) {
    std::string out;
    host::json::to_cbor(value, out);
    return out;
}

host::json decode_value(std::string_view bytes) {
    host::json result;
    BoundedSax sax(result);
    bool ok = host::json::sax_parse(bytes.begin(), bytes.end(), &sax, host::json::input_format_t::cbor, true);
    if (!ok) throw std::runtime_error(sax.reason().empty() ? "malformed cached value" : sax.reason());
    return result;
}

RedisCache::RedisCache(host::Clock& clock, std::optional<std::string> /*redis_url*/)
    : client_source(&tarnlink::get_redis_client), clock_(&clock) {}

host::Async<void> RedisCache::connect() {
    auto log = cache_logger();
    try {
        redis_client = client_source ? client_source(*clock_) : tarnlink::get_redis_client(*clock_);
        if (redis_client) {
            connected = true;
            log->info("Using shared Redis connection pool for DovaRaze");
        } else {
            log->warn("Shared Redis connection not available");
            connected = false;
        }
    } catch (const std::exception& e) {
        log->error("Failed to get shared Redis connection: {}", e.what());
        connected = false;
    }
    co_return;
}

host::Async<void> RedisCache::disconnect() {
    if (!redis_client) co_return;
    redis_client->close();
    connected = false;
}

host::Async<bool> RedisCache::set_guild_cache(host::Snowflake guild_id, host::json data, long long expire) {
    if (!connected) co_return false;
    try {
        auto key = guild_key(guild_id);
        auto value = gzip_compress(encode_value(data), 9);
        co_await redis_client->set(std::move(key), std::move(value), expire);
        co_return true;
    } catch (const std::exception& e) {
        cache_logger()->error("Failed to cache guild data: {}", e.what());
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
        cache_logger()->error("Failed to get cached guild data: {}", e.what());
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
        cache_logger()->error("Failed to cache channel messages: {}", e.what());
    }
    co_return false;
}

host::Async<std::vector<host::json>> RedisCache::get_cached_messages(host::Snowflake channel_id) {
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
        cache_logger()->error("Failed to get cached messages: {}", e.what());
    }
    co_return std::vector<host::json>{};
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
        cache_logger()->error("Failed to mark user as malicious: {}", e.what());
    }
    co_return false;
}

}  // namespace dovaraze
