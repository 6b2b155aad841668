/*
 * Exercises the Redis-backed cache end to end, checking both what its methods return and the
 * bytes, expiries and log lines they leave behind. Most cases share a fixture that connects the
 * cache to a Redis client; the same client then reads or plants raw values behind the cache's
 * back. Written values are encoded and, except for malicious-user records, gzipped, so a read has
 * to undo both steps within fixed limits. An ordinary miss is silent, while a failed operation
 * logs one error and yields an empty or false result. Log counts therefore carry meaning, and
 * tests clear the capture just before the step they measure.
 */
#include "dovaraze/enforcement/cache_codec.hpp"
#include "dovaraze/enforcement/redis_cache.hpp"

#include "host/loop.hpp"
#include "host/spawn.hpp"
#include "tarnlink/redis_client.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/logs.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;

using dovaraze::RedisCache;
using testing_support::CapturedLog;
using testing_support::RedisServer;
using host::EventLoop;
using host::json;
using tarnlink::RedisClient;
namespace lvl = spdlog::level;

namespace {

// The keys are deliberately out of alphabetical order at both levels (zeta before id, b before a),
// so a codec that sorted them would change the dump. The id is above 2^53, so passing it through a
// double would change its digits.
json sample_guild() {
    json data = json::object();
    data["zeta"] = "first key";
    data["id"] = 1234567890123456789ull;
    data["alpha"] = json::array({-7, 2.5, true, nullptr, "naïve ✓"});
    data["nested"] = {{"b", 1}, {"a", json::object()}};
    return data;
}

// Builds the same value for the same n, so a test can rebuild a message to compare with what came
// back. Near 9e17 doubles are 128 apart, so ids ending in 1 to 5 would become equal if they were
// ever stored as floating point.
json message(int n) {
    json m = json::object();
    m["id"] = 900000000000000000ull + n;
    m["content"] = "message " + std::to_string(n);
    m["embeds"] = json::array();
    m["is_bot"] = false;
    return m;
}

}  // namespace

// The base fixture provides the loop and the client used here; this class adds a connected cache
// and a log capture.
class RedisCacheTest : public testing_support::RedisTest {
protected:
    void SetUp() override {
        RedisTest::SetUp();
        // A skip inside the base SetUp returns only from that function, so it has to be checked
        // here before the client is used.
        if (IsSkipped()) return;
        cache.client_source = [this](host::Clock&) { return client.get(); };
        loop.run_task(cache.connect());
        ASSERT_TRUE(cache.connected);
        // Connecting logs a line of its own, which would break the tests that expect an empty log.
        logs->clear();
    }

    // Redis answers -2 for a missing key and -1 for one without an expiry, so the lower bounds in
    // the tests also catch both of those cases.
    long long ttl(const std::string& key) { return loop.run_task(client->command({"TTL", key})).integer; }
    std::optional<std::string> raw(const std::string& key) { return loop.run_task(client->get(key)); }
    // Stores the bytes exactly as given, bypassing the cache's encoding and compression, which
    // lets a test plant values the cache would not write itself.
    void put_raw(const std::string& key, std::string value) { loop.run_task(client->set(key, std::move(value), 60)); }

    CapturedLog logs;
    // Must stay declared after logs: members are initialised in declaration order, and this one
    // takes its logger from the capture.
    RedisCache cache{loop.clock(), logs.logger()};
};

TEST_F(RedisCacheTest, GuildDataRoundTripsWithKeyOrderAndExpiry) {
    json data = sample_guild();
    EXPECT_TRUE(loop.run_task(cache.set_guild_cache(42, data)));
    auto stored = raw("dovaraze:guild:42");
    ASSERT_TRUE(stored.has_value());
    ASSERT_GE(stored->size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>((*stored)[0]), 0x1f);  // a gzip member
    EXPECT_EQ(static_cast<unsigned char>((*stored)[1]), 0x8b);
    // The default expiry is one hour. The server counts it down in real time, so the test accepts
    // a small range below 3600 instead of one exact value.
    EXPECT_GT(ttl("dovaraze:guild:42"), 3590);
    EXPECT_LE(ttl("dovaraze:guild:42"), 3600);

    auto back = loop.run_task(cache.get_guild_cache(42));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);
    EXPECT_EQ(back->dump(), data.dump());  // same key order

    // An explicit expiry replaces the default, and the second write replaces both the value and
    // the remaining lifetime of the first.
    EXPECT_TRUE(loop.run_task(cache.set_guild_cache(42, json{{"v", 2}}, 5)));
    EXPECT_LE(ttl("dovaraze:guild:42"), 5);
    EXPECT_EQ(loop.run_task(cache.get_guild_cache(42))->dump(), R"({"v":2})");
    EXPECT_FALSE(loop.run_task(cache.get_guild_cache(43)).has_value());
    put_raw("dovaraze:guild:44", "");
    EXPECT_FALSE(loop.run_task(cache.get_guild_cache(44)).has_value());
    EXPECT_TRUE(logs->records().empty());
}

// A map of 80,000 keys (a large guild's data) comes back whole and in its order; reading it is
// linear in its size (bench/cache_codec_bench.cpp times it). A repeated key keeps its first place
// and takes the last value.
TEST_F(RedisCacheTest, AMapOfEightyThousandKeysComesBackWholeAndInOrder) {
    json data = json::object();
    // Appended directly: the keys are distinct, and a keyed insert would search them all each time.
    auto& entries = data.get_ref<json::object_t&>();
    // Counts down so that insertion order differs from sorted order: member-80000 goes in first,
    // whereas a sorted map would begin with member-1.
    for (int i = 80000; i > 0; --i) entries.emplace_back("member-" + std::to_string(i), i);
    put_raw("dovaraze:guild:50", dovaraze::gzip_compress(dovaraze::encode_value(data)));
    auto back = loop.run_task(cache.get_guild_cache(50));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), 80000u);
    EXPECT_EQ(back->begin().key(), "member-80000");
    EXPECT_EQ(back->dump(), data.dump());

    // {"a": 1, "b": 2, "a": 3} as CBOR.
    put_raw("dovaraze:guild:51", dovaraze::gzip_compress(std::string("\xa3\x61" "a\x01\x61" "b\x02\x61" "a\x03", 10)));
    EXPECT_EQ(loop.run_task(cache.get_guild_cache(51))->dump(), R"({"a":3,"b":2})");
    EXPECT_TRUE(logs->records().empty());
}

TEST_F(RedisCacheTest, ChannelMessagesKeepTheLastThree) {
    // Five messages keep 3, 4 and 5, the newest at the end of the list; two are below the limit
    // and both stay; an empty list is still a successful write.
    struct Case {
        int given;
        std::vector<int> kept;
    };
    for (const Case& c : {Case{5, {3, 4, 5}}, Case{2, {1, 2}}, Case{0, {}}}) {
        SCOPED_TRACE(c.given);
        std::vector<json> messages;
        for (int i = 1; i <= c.given; ++i) messages.push_back(message(i));
        // Gives each case its own key (7005, 7002, 7000), so no case can pass on a list left by
        // the one before.
        const host::Snowflake channel = 7000 + c.given;
        EXPECT_TRUE(loop.run_task(cache.cache_channel_messages(channel, messages)));
        const std::string key = "dovaraze:messages:" + std::to_string(channel);
        EXPECT_GT(ttl(key), 1790);
        EXPECT_LE(ttl(key), 1800);
        // What is stored is the gzip of the encoded list, so even an empty list is there.
        auto stored = raw(key);
        ASSERT_TRUE(stored.has_value());
        // Decoding the raw bytes shows that trimming happens before the write: for five messages
        // the stored list already holds three.
        EXPECT_EQ(dovaraze::decode_value(dovaraze::gzip_decompress(*stored)).size(), c.kept.size());

        auto back = loop.run_task(cache.get_cached_messages(channel));
        ASSERT_EQ(back.size(), c.kept.size());
        for (std::size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(back[i], message(c.kept[i]));
    }
    // Nothing was written for channel 1, so this is a plain miss: an empty list and, as the next
    // check shows, no log line.
    EXPECT_TRUE(loop.run_task(cache.get_cached_messages(1)).empty());
    EXPECT_TRUE(logs->records().empty());
}

TEST_F(RedisCacheTest, MaliciousUserRecordIsStoredUncompressed) {
    // Taken before the write, because the timestamp comparison below holds only if the loop's
    // clock does not move in between.
    const double written_at = loop.clock().time();
    EXPECT_TRUE(loop.run_task(cache.set_malicious_user(10, 20, {"ban", "channel_delete"})));
    const std::string key = "dovaraze:malicious:10:20";
    auto stored = raw(key);
    ASSERT_TRUE(stored.has_value());
    // Decoded without a decompression step, which is what proves the record was stored
    // uncompressed.
    json record = dovaraze::decode_value(*stored);
    ASSERT_TRUE(record.is_object());
    std::vector<std::string> keys;
    for (auto& [k, v] : record.items()) keys.push_back(k);
    // Comparing a list instead of a set pins the field order as well. The first argument, 10,
    // appears only in the key, not in the record.
    EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "actions", "timestamp"}));
    EXPECT_EQ(record["user_id"], 20);
    EXPECT_EQ(record["actions"], json::array({"ban", "channel_delete"}));
    EXPECT_TRUE(record["timestamp"].is_number_float());
    EXPECT_DOUBLE_EQ(record["timestamp"].get<double>(), written_at);
    // The default lifetime is about a day: over 86390 of its 86400 seconds must remain.
    EXPECT_GT(ttl(key), 86390);
}

// Redis rejects a SET whose expiry is not positive. The setters pass the number on unchanged and
// turn the error reply into false. Three error lines per round also show that a refusal leaves the
// store connected, since an unconnected one logs nothing.
TEST_F(RedisCacheTest, ExpiryOfZeroOrLessIsRefusedByTheServer) {
    for (long long expire : {0LL, -5LL}) {
        logs->clear();
        EXPECT_FALSE(loop.run_task(cache.set_guild_cache(1, json{{"a", 1}}, expire)));
        EXPECT_FALSE(loop.run_task(cache.cache_channel_messages(2, {message(1)}, expire)));
        EXPECT_FALSE(loop.run_task(cache.set_malicious_user(3, 4, {"ban"}, expire)));
        EXPECT_EQ(logs->count_starting(lvl::err, "Failed to cache guild data: "), 1u);
        EXPECT_EQ(logs->count_starting(lvl::err, "Failed to cache channel messages: "), 1u);
        EXPECT_EQ(logs->count_starting(lvl::err, "Failed to mark user as malicious: "), 1u);
        EXPECT_EQ(logs->records().size(), 3u);
    }
}

// Stored values are read as data only and within bounds: anything else is the operation's error,
// logged once, with the empty value returned.
TEST_F(RedisCacheTest, UnreadableStoredValuesGiveTheEmptyValueAndOneErrorLine) {
    using dovaraze::encode_value;
    using dovaraze::gzip_compress;
    std::string valid_list = gzip_compress(encode_value(json::array({message(1)})));
    std::string deep(100000, '\x81');  // arrays of one element, nested 100000 deep
    // A CBOR null as the innermost element completes the value, so its depth is the only reason
    // left to reject it.
    deep += '\xf6';
    struct Bad {
        const char* name;
        std::string value;
    };
    // Each entry breaks one layer. The bomb inflates to one byte over the limit. The binary string
    // is an array holding a two-byte byte string, and the tagged value is tag 1 around an integer;
    // both are valid CBOR of kinds the cache refuses. Cutting six bytes damages only the
    // eight-byte gzip trailer, after the compressed data. The last two put extra bytes after the
    // gzip member and after the encoded value respectively. Explicit lengths are needed where the
    // bytes include zeros.
    const Bad bad[] = {
        {"not gzip", "definitely not gzip \xff\x00"},
        {"gzip of junk", gzip_compress("\xff\xfe junk")},
        {"gzip bomb", gzip_compress(std::string(dovaraze::kMaxInflatedBytes + 1, '\0'), 1)},
        {"deep nesting", gzip_compress(deep)},
        {"binary string", gzip_compress(std::string("\x81\x42\x61\x62", 4))},
        {"tagged value", gzip_compress(std::string("\xc1\x1a\x00\x00\x00\x01", 6))},
        {"truncated gzip", valid_list.substr(0, valid_list.size() - 6)},
        {"trailing bytes", valid_list + "xx"},
        {"trailing encoded bytes", gzip_compress(encode_value(json::array()) + "\x01")},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        // The same bytes go under both prefixes, because each reader has its own error text and
        // must log exactly once.
        put_raw("dovaraze:messages:5", b.value);
        put_raw("dovaraze:guild:5", b.value);
        logs->clear();
        EXPECT_TRUE(loop.run_task(cache.get_cached_messages(5)).empty());
        EXPECT_FALSE(loop.run_task(cache.get_guild_cache(5)).has_value());
        EXPECT_EQ(logs->count_starting(lvl::err, "Failed to get cached messages: "), 1u);
        EXPECT_EQ(logs->count_starting(lvl::err, "Failed to get cached guild data: "), 1u);
        EXPECT_EQ(logs->records().size(), 2u);
    }

    // Well-formed values of the wrong kind.
    put_raw("dovaraze:messages:6", gzip_compress(encode_value(json{{"a", 1}})));
    put_raw("dovaraze:guild:6", gzip_compress(encode_value(json::array({1, 2}))));
    logs->clear();
    EXPECT_TRUE(loop.run_task(cache.get_cached_messages(6)).empty());
    EXPECT_FALSE(loop.run_task(cache.get_guild_cache(6)).has_value());
    EXPECT_EQ(logs->count(lvl::err), 2u);

    // A key of another Redis type: the server's error reply is an error too.
    loop.run_task(client->command({"LPUSH", "dovaraze:messages:8", "x"}));
    logs->clear();
    EXPECT_TRUE(loop.run_task(cache.get_cached_messages(8)).empty());
    ASSERT_EQ(logs->count_starting(lvl::err, "Failed to get cached messages: "), 1u);
    // The server's own error text is carried into the log line.
    EXPECT_TRUE(logs->contains("WRONGTYPE"));
}

TEST_F(RedisCacheTest, DisconnectClosesButKeepsTheClientForALaterConnect) {
    RedisClient* shared = cache.redis_client;
    EXPECT_TRUE(loop.run_task(cache.set_guild_cache(1, json{{"a", 1}})));
    // Without an open connection at this point, the zero expected after disconnecting would prove
    // nothing.
    EXPECT_GT(client->open_connections(), 0u);
    loop.run_task(cache.disconnect());
    EXPECT_FALSE(cache.connected);
    EXPECT_EQ(cache.redis_client, shared);
    EXPECT_EQ(client->open_connections(), 0u);
    EXPECT_FALSE(loop.run_task(cache.get_guild_cache(1)).has_value());  // unconnected: no lookup

    loop.run_task(cache.connect());
    EXPECT_TRUE(cache.connected);
    EXPECT_EQ(cache.redis_client, shared);
    // The value survives because it lives on the server; disconnecting drops connections, not
    // data.
    EXPECT_EQ(*loop.run_task(cache.get_guild_cache(1)), (json{{"a", 1}}));

    // A store that has never connected has no client to close, and being given a URL does not make
    // it create one.
    RedisCache never(loop.clock(), logs.logger(), std::string("redis://ignored"));
    loop.run_task(never.disconnect());
    EXPECT_FALSE(never.connected);
    EXPECT_EQ(never.redis_client, nullptr);
}

// An unconnected store answers with empty values, sends nothing and logs nothing.
TEST_F(RedisCacheTest, UnconnectedStoreTouchesNothing) {
    // Both forms, with and without a URL, have a working client source but never call connect(),
    // so this also shows that operations do not connect on their own.
    for (RedisCache* store : {new RedisCache(loop.clock(), logs.logger()), new RedisCache(loop.clock(), logs.logger(), std::string("redis://x:1"))}) {
        std::unique_ptr<RedisCache> owned(store);
        store->client_source = [this](host::Clock&) { return client.get(); };
        EXPECT_FALSE(loop.run_task(store->set_guild_cache(1, json{{"a", 1}})));
        EXPECT_FALSE(loop.run_task(store->get_guild_cache(1)).has_value());
        EXPECT_FALSE(loop.run_task(store->cache_channel_messages(1, {message(1)})));
        EXPECT_TRUE(loop.run_task(store->get_cached_messages(1)).empty());
        EXPECT_FALSE(loop.run_task(store->set_malicious_user(1, 2, {"ban"})));
    }
    // Counts every key in the database, so it relies on the test starting with an empty one.
    EXPECT_EQ(loop.run_task(client->command({"DBSIZE"})).integer, 0);
    EXPECT_TRUE(logs->records().empty());
}

// A cancelled cache operation ends as a cancellation, not as a logged cache failure.
TEST_F(RedisCacheTest, CancellationIsNotSwallowed) {
    // Listens but never accepts or answers. The system still completes the TCP connection, so the
    // read stays pending until it is cancelled. Port 0 asks for any free port.
    boost::asio::ip::tcp::acceptor silent(loop.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto cfg = tarnlink::parse_redis_url("redis://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    // Long enough that the command cannot time out first and end as an ordinary logged failure.
    cfg.command_timeout = 30s;
    RedisClient stuck(loop.clock(), cfg);
    cache.client_source = [&](host::Clock&) { return &stuck; };
    loop.run_task(cache.connect());
    bool finished = false;
    // The pointers are parameters because parameters are copied into the coroutine frame, while
    // captures would stay in the lambda object.
    auto task = [](RedisCache* c, bool* done) -> host::Async<void> {
        co_await c->get_cached_messages(1);
        *done = true;
    };
    logs->clear();
    auto handle = host::spawn(loop.executor(), task(&cache, &finished), "cache read");
    loop.context().run_for(std::chrono::milliseconds(20));  // the request is on the wire
    handle.cancel();
    loop.run_until_idle();
    EXPECT_TRUE(handle.done());
    // If the cache turned the cancellation into an empty list, the coroutine would carry on and
    // set the flag.
    EXPECT_FALSE(finished);
    EXPECT_EQ(logs->count(lvl::err), 0u);
    // The interrupted connection is closed, not kept for reuse, where a late reply could be taken
    // for the answer to the next command.
    EXPECT_EQ(stuck.open_connections(), 0u);
}

// Needs no running server, so it stands outside the fixture. One cache goes through three sources
// in turn: one returning null, one that throws, and a client whose server is down.
TEST(RedisCacheConnect, ReportsWhetherASharedClientIsAvailable) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    CapturedLog logs;
    RedisCache cache(loop.clock(), logs.logger());

    cache.client_source = [](host::Clock&) -> RedisClient* { return nullptr; };
    loop.run_task(cache.connect());
    EXPECT_FALSE(cache.connected);
    EXPECT_EQ(logs->count_starting(lvl::warn, "Shared Redis connection not available"), 1u);

    // The exception must stop inside connect() and come out as a log line and an unconnected
    // store.
    cache.client_source = [](host::Clock&) -> RedisClient* { throw std::runtime_error("boom"); };
    loop.run_task(cache.connect());
    EXPECT_FALSE(cache.connected);
    EXPECT_EQ(logs->count_starting(lvl::err, "Failed to get shared Redis connection: boom"), 1u);

    // A server that is down still counts as connected, until the first operation fails to reach
    // it: that one logs its error, and the store is unconnected until the server answers again.
    auto down = RedisClient::from_url(loop.clock(), "redis://127.0.0.1:" + std::to_string(testing_support::closed_port()));
    cache.client_source = [&](host::Clock&) { return down.get(); };
    logs->clear();
    loop.run_task(cache.connect());
    EXPECT_TRUE(cache.connected);
    EXPECT_EQ(logs->count_starting(lvl::info, "Using shared Redis connection pool for DovaRaze"), 1u);
    EXPECT_FALSE(loop.run_task(cache.set_guild_cache(1, json{{"a", 1}})));
    EXPECT_FALSE(cache.connected);
    // The store is already unconnected, so this call and the three after it return at once without
    // adding errors; the count below stays at one.
    EXPECT_FALSE(loop.run_task(cache.get_guild_cache(1)).has_value());
    EXPECT_FALSE(loop.run_task(cache.cache_channel_messages(1, {})));
    EXPECT_TRUE(loop.run_task(cache.get_cached_messages(1)).empty());
    EXPECT_FALSE(loop.run_task(cache.set_malicious_user(1, 2, {})));
    EXPECT_EQ(logs->count_starting(lvl::err, "Failed to cache guild data: Redis connection to 127.0.0.1:"), 1u);
    EXPECT_EQ(logs->count(lvl::err), 1u);
    EXPECT_EQ(logs->count_starting(lvl::warn, "Redis is unreachable; DovaRaze caches in memory until it is back"), 1u);
    // Tried again only once the interval has passed, and quietly while it is still down.
    EXPECT_FALSE(loop.run_task(cache.available()));
    // Moves virtual time forward by the whole retry interval, so the next call may try the server
    // again without the test really waiting.
    loop.run_for(std::chrono::duration<double>(RedisCache::kReconnectInterval));
    EXPECT_FALSE(loop.run_task(cache.available()));
    EXPECT_FALSE(cache.connected);
    // The three are the connect notice, the first operation's error and the warning about the
    // outage. The failed retry adds none.
    EXPECT_EQ(logs->records().size(), 3u);
}

// The real path: the process's shared client from REDIS_URL (with a password), through connect().
// Whatever happens, no log line carries the password. This test owns the process's shared client,
// so its loop lives until the process ends.
TEST(RedisCacheSharedClient, ConnectsThroughRedisUrlAndNeverLogsThePassword) {
    RedisServer* server = RedisServer::shared();
    if (!server) GTEST_SKIP() << "redis-server is not installed";
    static EventLoop* const loop = new EventLoop(EventLoop::Mode::virtual_time);
    CapturedLog logs;
    ::setenv("REDIS_URL", server->url().c_str(), 1);
    // No client source is set here, so connect() takes its default route to the shared client, and
    // REDIS_URL has to be in place before that call.
    RedisCache cache(loop->clock(), logs.logger());
    loop->run_task(cache.connect());
    ::unsetenv("REDIS_URL");
    ASSERT_TRUE(cache.connected);
    RedisClient* shared = cache.redis_client;
    // REDIS_URL is already unset, so getting the same pointer shows that the existing client is
    // returned, not a new one built from the environment.
    EXPECT_EQ(shared, tarnlink::get_redis_client(loop->clock()));
    EXPECT_TRUE(loop->run_task(cache.cache_channel_messages(77, {message(1)})));
    EXPECT_EQ(loop->run_task(cache.get_cached_messages(77)).size(), 1u);

    // Failures with a password in play: a client with a wrong one, and a refused URL.
    auto wrong = RedisClient::from_url(loop->clock(), server->url_with_password("Wr0ng-" + RedisServer::encoded_password()));
    cache.client_source = [&](host::Clock&) { return wrong.get(); };
    // Connecting does not contact the server, so the wrong password surfaces only at the first
    // read, as an AUTH error.
    loop->run_task(cache.connect());
    EXPECT_FALSE(loop->run_task(cache.get_guild_cache(1)).has_value());
    EXPECT_TRUE(logs->contains("AUTH"));
    ::setenv("REDIS_URL", ("redis://:" + RedisServer::password() + "@h:bad").c_str(), 1);
    // A separate holder is needed because the process-wide one already has its client. The
    // unusable port must give null, not an exception.
    tarnlink::SharedRedisClient fresh;
    EXPECT_EQ(fresh.get(loop->clock()), nullptr);
    ::unsetenv("REDIS_URL");

    // Guards the loop below, which would pass without checking anything if no lines had been
    // captured.
    ASSERT_FALSE(logs->records().empty());
    for (const auto& r : logs->records()) {
        EXPECT_EQ(r.text.find(RedisServer::password()), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find(RedisServer::encoded_password()), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("Hunter2"), std::string::npos) << r.text;
    }
    // The shared client outlives this test, so its connections are closed explicitly.
    shared->close();
}
