/*
 * Runs the Redis client through URL parsing, the shared client built from REDIS_URL, commands
 * against a live redis-server, and servers that stay silent or refuse. The parsing tests need no
 * server, while the RedisClientTest cases take their loop, server and client from the fixture.
 * Commands are coroutines, so nothing reaches a socket until the loop runs them, through run_task
 * for one command or spawn and run_until for many. Failures come out of run_task as RedisError,
 * and most tests of them look for a fragment of the message. A client uses its loop's clock, so
 * the loop is declared before it and destroyed after it.
 */
#include "tarnlink/redis_client.hpp"

#include "host/loop.hpp"
#include "host/spawn.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/logs.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace std::chrono_literals;

using testing_support::RedisServer;
using host::EventLoop;
using tarnlink::RedisClient;
using tarnlink::RedisConfig;
using tarnlink::RedisError;
using tarnlink::RedisReply;

namespace {

// Restores REDIS_URL as it was when the test began.
class ScopedRedisUrl {
public:
    ScopedRedisUrl() {
        // The value is copied at once, because a later setenv or unsetenv may invalidate the
        // pointer getenv returned.
        if (const char* v = std::getenv("REDIS_URL")) saved_ = v;
    }
    // As a destructor this also runs when an ASSERT leaves the test early, so a changed URL
    // doesn't leak into the next test.
    ~ScopedRedisUrl() {
        if (saved_)
            ::setenv("REDIS_URL", saved_->c_str(), 1);
        else
            ::unsetenv("REDIS_URL");
    }
    void set(const std::string& v) { ::setenv("REDIS_URL", v.c_str(), 1); }
    void unset() { ::unsetenv("REDIS_URL"); }

private:
    // Empty optional means the variable was not set at all, which is restored with unsetenv and
    // not as an empty value.
    std::optional<std::string> saved_;
};

// Returns the message of the RedisError that f throws, or "" when it throws nothing. Any other
// exception type passes through and fails the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const RedisError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(RedisUrl, ParsesTheUsualForms) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* user;
        std::optional<std::string> password;
        long long db;
    };
    // Parts left out take defaults: port 6379, database 0, an empty user and no password. Escapes
    // are decoded, so p%40ss%2Fw0rd becomes p@ss/w0rd. In raw@pass/word@h:9 the last @ ends the
    // password, so the earlier @ and the slash belong to it and the host is h.
    const Case cases[] = {
        {"redis://localhost", "localhost", 6379, "", std::nullopt, 0},
        {"redis://127.0.0.1:6380", "127.0.0.1", 6380, "", std::nullopt, 0},
        {"REDIS://cache.internal:7000/3", "cache.internal", 7000, "", std::nullopt, 3},
        {"redis://:s3cret@h:1/", "h", 1, "", std::string("s3cret"), 0},
        {"redis://app:p%40ss%2Fw0rd@h/2", "h", 6379, "app", std::string("p@ss/w0rd"), 2},
        {"redis://:raw@pass/word@h:9", "h", 9, "", std::string("raw@pass/word"), 0},
        {"redis://[::1]:6390/1", "::1", 6390, "", std::nullopt, 1},
        {"redis://onlyuser@h", "h", 6379, "onlyuser", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        RedisConfig cfg = tarnlink::parse_redis_url(c.url);
        EXPECT_EQ(cfg.host, c.host);
        EXPECT_EQ(cfg.port, c.port);
        EXPECT_EQ(cfg.username, c.user);
        // Compared as optionals, so a missing password and an empty one would count as different.
        EXPECT_EQ(cfg.password, c.password);
        EXPECT_EQ(cfg.db, c.db);
    }
}

TEST(RedisUrl, RefusesWhatItCannotUseWithoutEchoingSecrets) {
    // Most of these break one rule each: wrong scheme, a port that is no number or is above 65535,
    // a database that is no number, a query string, a bad percent escape, an unclosed bracket.
    for (const char* url : {"", "http://:Zq9secret@h:6379", "rediss://:Zq9secret@h", "redis://:Zq9secret@h:notaport",
                            "redis://:Zq9secret@h:70000", "redis://:Zq9secret@h/db1", "redis://:Zq9secret@h/0?timeout=1",
                            "redis://:Zq9secret%zz@h", "redis://:Zq9secret@[::1"}) {
        SCOPED_TRACE(url);
        std::string what = error_of([&] { tarnlink::parse_redis_url(url); });
        // Checked first, since an empty message would satisfy the search for the password below
        // without any refusal.
        EXPECT_FALSE(what.empty());
        EXPECT_EQ(what.find("Zq9secret"), std::string::npos) << what;
    }
}

// The slot behind get_redis_client: none until REDIS_URL names a usable URL, then one client for
// good, whatever REDIS_URL says later. No command is sent while building.
TEST(SharedRedisClient, BuiltOnceFromTheEnvironment) {
    ScopedRedisUrl env;
    EventLoop loop(EventLoop::Mode::virtual_time);
    // Declared after the loop, so the slot and the client in it are destroyed while the loop's
    // clock still exists.
    tarnlink::SharedRedisClient slot;

    env.unset();
    EXPECT_EQ(slot.get(loop.clock()), nullptr);
    env.set("");
    EXPECT_EQ(slot.get(loop.clock()), nullptr);
    env.set("memcached://nowhere");
    EXPECT_EQ(slot.get(loop.clock()), nullptr);  // refused, and tried again next time

    // Nothing listens there: still a client, since building contacts nobody.
    env.set("redis://127.0.0.1:" + std::to_string(testing_support::closed_port()));
    RedisClient* client = slot.get(loop.clock());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->open_connections(), 0u);

    env.set("redis://elsewhere:1");
    EXPECT_EQ(slot.get(loop.clock()), client);
    env.unset();
    EXPECT_EQ(slot.get(loop.clock()), client);
}

// Loops one after another in one process, each using the process's shared client: each gets a
// client of its own, which goes with its loop, connections and all (a client kept past its loop
// would reach that loop's clock and sockets after they are gone).
TEST(SharedRedisClient, EachLoopInTurnGetsAClientThatGoesWithIt) {
    RedisServer* server = RedisServer::shared();
    if (!server) GTEST_SKIP() << "redis-server is not installed";
    ScopedRedisUrl env;
    env.set(server->url());
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Rounds 1 and 3 run on virtual time and round 2 on the real clock. The loop is destroyed
        // at the end of each round, before the next one is made.
        EventLoop loop(round == 2 ? EventLoop::Mode::real : EventLoop::Mode::virtual_time);
        RedisClient* client = tarnlink::get_redis_client(loop.clock());
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(tarnlink::get_redis_client(loop.clock()), client);
        loop.run_task(client->set("round", std::to_string(round), 30));
        EXPECT_EQ(loop.run_task(client->get("round")), std::to_string(round));
        EXPECT_EQ(client->open_connections(), 1u);  // kept idle as the loop ends
    }
    // Two loops side by side have one each.
    EventLoop first(EventLoop::Mode::virtual_time), second(EventLoop::Mode::virtual_time);
    // Both loops are alive here, so different addresses prove different clients. Across the rounds
    // above an address could be reused, which is why those pointers are not compared.
    EXPECT_NE(tarnlink::get_redis_client(first.clock()), tarnlink::get_redis_client(second.clock()));
}

class RedisClientTest : public testing_support::RedisTest {};

TEST_F(RedisClientTest, StoresBytesUnchangedAndTurnsErrorRepliesIntoErrors) {
    // The length is given because the first byte is NUL, where a plain C string would end. The
    // tail $-1 with its line ends is how the protocol writes a null reply, so a client that
    // scanned for line ends instead of counting bytes would misread the value.
    std::string binary("\x00\x1f\x8b\xff\r\n$-1\r\n", 11);
    loop.run_task(client->set("k", binary, 30));
    auto got = loop.run_task(client->get("k"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, binary);
    EXPECT_FALSE(loop.run_task(client->get("missing")).has_value());
    auto ttl = loop.run_task(client->command({"TTL", "k"}));
    EXPECT_EQ(ttl.type, RedisReply::Type::integer);
    // TTL answers -1 for a key without expiry and -2 for a missing key, so a positive number shows
    // that the 30 seconds were set.
    EXPECT_GT(ttl.integer, 0);
    EXPECT_LE(ttl.integer, 30);

    EXPECT_THROW(loop.run_task(client->set("k", "v", 0)), RedisError);  // EX 0 is refused
    // Makes the key a list, so that the GET below draws an error reply from the server.
    loop.run_task(client->command({"LPUSH", "list", "x"}));
    try {
        loop.run_task(client->get("list"));
        ADD_FAILURE() << "GET on a list must fail";
    } catch (const RedisError& e) {
        EXPECT_NE(std::string(e.what()).find("WRONGTYPE"), std::string::npos) << e.what();
    }
    // The connection stays in step after an error reply.
    EXPECT_EQ(*loop.run_task(client->get("k")), binary);
}

TEST_F(RedisClientTest, SelectsTheDatabaseOfTheUrl) {
    // The password goes in encoded, as characters such as @ or / would otherwise be open to
    // misreading as URL syntax.
    auto db5 = RedisClient::from_url(loop.clock(), "redis://:" + RedisServer::encoded_password() + "@127.0.0.1:" +
                                                       std::to_string(server->port()) + "/5");
    loop.run_task(db5->set("only-in-5", "v", 30));
    EXPECT_FALSE(loop.run_task(client->get("only-in-5")).has_value());
    EXPECT_EQ(*loop.run_task(db5->get("only-in-5")), "v");
    // FLUSHDB clears just the database its connection has selected, so it has to go through db5.
    loop.run_task(db5->command({"FLUSHDB"}));
}

TEST_F(RedisClientTest, WrongPasswordFailsWithoutRevealingIt) {
    auto wrong = RedisClient::from_url(loop.clock(), server->url_with_password("Wr0ngSecretPw"));
    std::string what = error_of([&] { loop.run_task(wrong->get("k")); });
    EXPECT_NE(what.find("AUTH"), std::string::npos) << what;
    EXPECT_EQ(what.find("Wr0ngSecretPw"), std::string::npos) << what;
    // With no password in the URL, the server itself turns the command down with NOAUTH.
    auto none = RedisClient::from_url(loop.clock(), "redis://127.0.0.1:" + std::to_string(server->port()));
    what = error_of([&] { loop.run_task(none->get("k")); });
    EXPECT_NE(what.find("NOAUTH"), std::string::npos) << what;
}

// Many concurrent commands share a bounded pool; close() drops every connection and the client
// opens fresh ones for the next command.
TEST_F(RedisClientTest, ConcurrentCommandsShareABoundedPool) {
    auto cfg = tarnlink::parse_redis_url(server->url());
    cfg.max_connections = 3;
    cfg.max_idle_connections = 2;
    RedisClient pooled(loop.clock(), cfg);
    constexpr int n = 40;
    // Sized in full before any job starts: each job holds a pointer to its own element, and
    // growing the vector would leave those pointers dangling.
    std::vector<std::optional<std::string>> results(n);
    std::size_t most_open = 0;
    // Everything comes in as parameters, which are copied into the coroutine's frame. Captures
    // would stay in the lambda object and be read through it after each suspension.
    auto job = [](RedisClient* c, int i, std::optional<std::string>* out, std::size_t* most) -> host::Async<void> {
        co_await c->set("key" + std::to_string(i), "value" + std::to_string(i), 60);
        *most = std::max(*most, c->open_connections());
        *out = co_await c->get("key" + std::to_string(i));
    };
    for (int i = 0; i < n; ++i) host::spawn(loop.executor(), job(&pooled, i, &results[i], &most_open), "job");
    loop.run_until([&] { return std::all_of(results.begin(), results.end(), [](auto& r) { return r.has_value(); }); },
                   60s);
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(results[i].has_value()) << i;
        EXPECT_EQ(*results[i], "value" + std::to_string(i));
    }
    EXPECT_LE(most_open, 3u);
    // Of the three connections allowed under load, at most two may be kept once the work is done.
    EXPECT_LE(pooled.open_connections(), 2u);

    pooled.close();
    EXPECT_EQ(pooled.open_connections(), 0u);
    // The value lives on the server, so it is still there after the pool was emptied, and reading
    // it opens exactly one connection.
    EXPECT_EQ(*loop.run_task(pooled.get("key7")), "value7");
    EXPECT_EQ(pooled.open_connections(), 1u);
}

// A server that never answers costs one command time-out, not a stuck loop; a connect to a
// closed port fails at once.
TEST(RedisClientFaults, SilentServerTimesOutAndClosedPortFails) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    // Port 0 lets the system pick a free port. Nothing accepts, yet the kernel completes the
    // connection from the listen queue, so the connect succeeds and it is the reply that never
    // comes.
    boost::asio::ip::tcp::acceptor silent(loop.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto cfg = tarnlink::parse_redis_url("redis://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    cfg.command_timeout = 100ms;  // real seconds
    RedisClient client(loop.clock(), cfg);
    std::string what = error_of([&] { loop.run_task(client.get("k")); });
    EXPECT_NE(what.find("timed out"), std::string::npos) << what;
    // A connection whose command timed out must not be reused, since a late reply would be taken
    // for the answer to the next command.
    EXPECT_EQ(client.open_connections(), 0u);

    auto refused = RedisClient::from_url(loop.clock(), "redis://127.0.0.1:" + std::to_string(testing_support::closed_port()));
    what = error_of([&] { loop.run_task(refused->get("k")); });
    EXPECT_NE(what.find("failed"), std::string::npos) << what;
}
