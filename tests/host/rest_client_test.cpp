// The REST client on its own: rate limits waited out on the loop's clock, Discord's error answers
// mapped to their error types, and retries only where sending twice is safe.
#include "tests/host/fakes.hpp"

#include "emulator/discord.hpp"
#include "host/errors.hpp"
#include "host/loop.hpp"
#include "host/request_priority.hpp"
#include "host/rest_client.hpp"
#include "tests/support/logs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <vector>

using namespace std::chrono_literals;

using namespace host;
using host_test::FakeRest;

TEST(RestClientTest, WaitsOutRateLimitOnVirtualTime) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    FakeRest rest;
    rest.script("GET /guilds/1/webhooks", 429, {{"message", "You are being rate limited."}, {"retry_after", 2.5}, {"global", false}});
    rest.script("GET /guilds/1/webhooks", 200, json::array());
    RestClient client(rest, loop.clock());
    double t0 = loop.clock().monotonic();
    auto real = std::chrono::steady_clock::now();
    // The answer comes back as the JSON text Discord sent.
    json answer = json::parse(loop.run_task(client.get("/guilds/1/webhooks")));
    EXPECT_TRUE(answer.is_array());
    EXPECT_EQ(rest.sent.size(), 2u);
    EXPECT_GE(loop.clock().monotonic() - t0, 2.5);
    EXPECT_LT(std::chrono::steady_clock::now() - real, std::chrono::seconds(1));

    // A 429 that keeps coming surfaces after the last try, with its retry_after.
    FakeRest stubborn;
    RestResponse limited;
    limited.status = 429;
    limited.body = "{}";
    limited.headers["Retry-After"] = "1.5";
    stubborn.script("GET /x", limited);
    RestClient client2(stubborn, loop.clock(), RestOptions{.max_tries = 3});
    try {
        loop.run_task(client2.get("/x"));
        FAIL() << "no exception";
    } catch (const HTTPException& e) {
        EXPECT_EQ(e.status(), 429);
        EXPECT_EQ(e.retry_after(), 1.5);
    }
    EXPECT_EQ(stubborn.sent.size(), 3u);
}

// Work marked to step aside leaves what it holds while the client waits out a 429, and comes
// back before the request is tried again; a request it withdraws then is not sent again.
TEST(RestClientTest, MarkedWorkStepsAsideWhileA429IsWaitedOut) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    const json limited = {{"message", "You are being rate limited."}, {"retry_after", 2.5}, {"global", false}};
    auto aside = std::make_shared<host_test::RecordingAside>(loop.clock());
    FakeRest rest;
    rest.script("GET /guilds/1/webhooks", 429, limited);
    rest.script("GET /guilds/1/webhooks", 200, json::array());
    RestClient client(rest, loop.clock());
    const double t0 = loop.clock().monotonic();
    loop.run_task(with_wait_aside(aside, client.get("/guilds/1/webhooks")));
    EXPECT_EQ(rest.sent.size(), 2u);
    EXPECT_EQ(aside->left, std::vector<double>{t0});
    EXPECT_EQ(aside->came_back, std::vector<double>{t0 + 2.5});

    FakeRest withdrawn;
    withdrawn.script("GET /guilds/1/webhooks", 429, limited);
    withdrawn.script("GET /guilds/1/webhooks", 200, json::array());
    RestClient client2(withdrawn, loop.clock());
    aside->withdraw = true;
    try {
        loop.run_task(with_wait_aside(aside, client2.get("/guilds/1/webhooks")));
        FAIL() << "not withdrawn";
    } catch (const RequestWithdrawn& e) {
        EXPECT_STREQ(e.what(), "GET /guilds/1/webhooks was withdrawn after its wait");
    }
    EXPECT_EQ(withdrawn.sent.size(), 1u);
}

TEST(RestClientTest, MapsErrorStatusesToTypes) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    FakeRest rest;
    rest.script("DELETE /channels/5", 403, {{"code", 50013}, {"message", "Missing Permissions"}});
    rest.script("GET /guilds/1/members/2", 404, {{"code", 10007}, {"message", "Unknown Member"}});
    rest.script("PATCH /guilds/1", 500, {{"code", 0}, {"message", "boom"}});
    RestClient client(rest, loop.clock());
    try {
        loop.run_task(client.del("/channels/5", std::string("cleanup")));
        FAIL();
    } catch (const Forbidden& e) {
        EXPECT_STREQ(e.what(), "403 Forbidden (error code: 50013): Missing Permissions");
        EXPECT_EQ(e.code(), 50013);
    }
    EXPECT_EQ(rest.sent.back().reason, "cleanup");
    EXPECT_THROW(loop.run_task(client.get("/guilds/1/members/2")), NotFound);
    EXPECT_THROW(loop.run_task(client.patch("/guilds/1", json::object())), DiscordServerError);
}

// Discord's own failures (500, 502, 503, 504) are retried with back-off, a few times, for the
// requests that leave Discord as they were when sent twice; a POST Discord may have carried out
// before failing is not sent again.
TEST(RestClientTest, RetriesDiscordFailuresWhereSendingTwiceIsSafe) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    FakeRest rest;
    rest.script("PUT /guilds/1/bans/2", 500, {{"message", "boom"}});
    rest.script("PUT /guilds/1/bans/2", 502, json::object());
    rest.script("PUT /guilds/1/bans/2", 504, json::object());
    rest.script("PUT /guilds/1/bans/2", 204, nullptr);
    rest.script("GET /guilds/1", 503, json::object());
    rest.script("POST /channels/5/messages", 500, json::object());
    RestClient client(rest, loop.clock());
    const double start = loop.clock().monotonic();
    loop.run_task(client.put("/guilds/1/bans/2", json::object()));
    EXPECT_EQ(rest.sent.size(), 4u);
    EXPECT_DOUBLE_EQ(loop.clock().monotonic() - start, 0.5 + 1 + 2);

    rest.sent.clear();
    EXPECT_THROW(loop.run_task(client.get("/guilds/1")), DiscordServerError);
    EXPECT_EQ(rest.sent.size(), 4u);  // the request and three retries

    rest.sent.clear();
    EXPECT_THROW(loop.run_task(client.post("/channels/5/messages", json::object())), DiscordServerError);
    EXPECT_EQ(rest.sent.size(), 1u);
}

// Webhook and interaction routes carry their own token in the path: the retry lines name the
// route with the token masked, never the token itself.
TEST(RestClientTest, RetryLinesNeverShowTheTokenInAPath) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    testing_support::CapturedLog log("host");
    FakeRest rest;
    const json limited = {{"message", "You are being rate limited."}, {"retry_after", 0.5}, {"global", false}};
    rest.script("POST /webhooks/7/wh-SECRET-token", 429, limited);
    rest.script("POST /webhooks/7/wh-SECRET-token", 204, nullptr);
    rest.script("PATCH /webhooks/7/wh-SECRET-token/messages/@original", 502, json::object());
    rest.script("PATCH /webhooks/7/wh-SECRET-token/messages/@original", 200, json::object());
    rest.script("POST /interactions/9/int-SECRET-token/callback", 429, limited);
    rest.script("POST /interactions/9/int-SECRET-token/callback", 204, nullptr);
    RestClient client(rest, loop.clock(), {}, log.logger());
    loop.run_task(client.post("/webhooks/7/wh-SECRET-token", json::object()));
    loop.run_task(client.patch("/webhooks/7/wh-SECRET-token/messages/@original", json::object()));
    loop.run_task(client.post("/interactions/9/int-SECRET-token/callback", json::object()));
    EXPECT_EQ(rest.sent.size(), 6u);
    EXPECT_EQ(log->texts(), (std::vector<std::string>{
        "We are being rate limited. POST /webhooks/7/{webhook_token} responded with 429. Retrying in 0.50 seconds.",
        "PATCH /webhooks/7/{webhook_token}/messages/@original failed (502). Retrying in 0.50 seconds (1/3).",
        "We are being rate limited. POST /interactions/9/{interaction_token}/callback responded with 429. Retrying in 0.50 seconds.",
    }));
    EXPECT_FALSE(log->contains("SECRET"));
}

// Whatever an error body holds, raise_for throws the HTTPException of its status: Discord's form
// errors read as lines under the message; a body nested deeper than any form, or naming more
// than a reader needs, costs little and never crashes.
TEST(RestClientTest, ErrorBodiesOfAnyShapeReadAsTheirStatusAndMessage) {
    const auto what = [](const std::string& body) -> std::string {
        RestResponse r;
        r.status = 400;
        r.body = body;
        try {
            RestClient::raise_for(r);
        } catch (const HTTPException& e) {
            return e.what();
        }
        return "(nothing thrown)";
    };
    const std::string head = R"({"code": 50035, "message": "Invalid Form Body", "errors": )";
    const std::string message = "400 Bad Request (error code: 50035): Invalid Form Body";
    EXPECT_EQ(what(head + R"({"embeds": {"0": {"title": {"_errors": [{"code": "BASE_TYPE_MAX_LENGTH",
              "message": "Must be 256 or fewer in length."}]}}}, "content": {"_errors": [{"message": "Required"}]}}})"),
              message + "\nIn embeds.0.title: Must be 256 or fewer in length.\nIn content: Required");
    EXPECT_EQ(what(head + R"({"_errors": [{"message": "Empty"}, 7, "x", {"message": 5}]}})"),
              message + "\nIn body: Empty\nIn body: \nIn body: \nIn body: ");

    // 50,000 levels (300 KB): no form nests so deep; the message alone.
    std::string deep;
    for (int i = 0; i < 50000; ++i) deep += R"({"a":)";
    deep += R"({"_errors": [{"message": "deep"}]})";
    deep += std::string(50000, '}');
    EXPECT_EQ(what(head + deep + "}"), message);

    // A thousand fields with long names, each with its error: the first 16 KiB of lines.
    std::string wide = "{";
    for (int i = 0; i < 1000; ++i)
        wide += (i ? "," : "") + fmt::format(R"("{:04}{}": {{"_errors": [{{"message": "bad"}}]}})", i, std::string(1000, 'k'));
    wide += "}";
    const std::string read = what(head + wide + "}");
    EXPECT_EQ(read.rfind(message + "\nIn 0000kkk", 0), 0u);
    EXPECT_LT(read.size(), 17u * 1024u);
    EXPECT_TRUE(read.ends_with("\n(more errors left out)"));
}

// A wait named by an answer, in its body or its Retry-After header, is bounded before anything
// sleeps it: an hour at most, and an hour when it is no count of seconds in range (negative, NaN,
// infinite, a word). An answer that names none names none.
TEST(RestClientTest, RetryAfterIsReadBounded) {
    struct Case {
        std::string body;
        std::string header;
        std::optional<double> read;
    };
    for (const Case& c : {
             Case{R"({"retry_after": 0.337})", "", 0.337},
             Case{R"({"retry_after": 1e300})", "", 3600.0},
             Case{R"({"retry_after": -4})", "", 3600.0},
             Case{R"({"retry_after": null})", "2", 3600.0},
             Case{R"({"retry_after": 0})", "", 0.0},
             Case{"<html>banned</html>", "inf", 3600.0},
             Case{"<html>banned</html>", "nan", 3600.0},
             Case{"<html>banned</html>", "-5", 3600.0},
             Case{"<html>banned</html>", "12", 12.0},
             Case{"<html>banned</html>", "soon", 3600.0},
             Case{"<html>banned</html>", "", std::nullopt},
         }) {
        SCOPED_TRACE(c.body + " / " + c.header);
        RestResponse r;
        r.status = 429;
        r.body = c.body;
        if (!c.header.empty()) r.headers["Retry-After"] = c.header;
        EXPECT_EQ(RestClient::retry_after_of(r), c.read);
    }
}

// Discord's 429 names a wait that is no count of seconds in range: the route is held as the
// longest wait holds it, an hour. The request surfaces the 429 with that wait, and nothing asks
// the route again before the hour is over, however often the bot wants it; other routes go on.
TEST(RestClientTest, ARouteToldToWaitOutOfRangeIsNotAskedAgainWithinTheHour) {
    const double hour = kLongestNamedWait.count();
    for (double named : {1e300, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -5.0}) {
        SCOPED_TRACE(named);
        EventLoop loop(EventLoop::Mode::virtual_time);
        emulator::Discord discord{loop.clock(), loop.executor()};
        const Snowflake bot = discord.create_bot("Warden");
        const emulator::StandardGuild g = discord.standard_guild(bot);
        emulator::Connection connection = discord.connect(bot);
        discord.add_fault(emulator::Fault{.method = "GET", .path = "/guilds/{guild_id}/audit-logs", .status = 429,
                                          .retry_after = named, .times = 1});
        RestClient client(*connection.rest, loop.clock());
        const std::string audit = fmt::format("/guilds/{}/audit-logs", g.guild), roles = fmt::format("/guilds/{}/roles", g.guild);
        auto refused_for = [&]() -> std::optional<double> {
            try {
                loop.run_task(client.get(audit));
            } catch (const HTTPException& e) {
                if (e.status() == 429) return e.retry_after();
            }
            return std::nullopt;
        };
        const double start = loop.clock().monotonic();
        EXPECT_EQ(refused_for(), hour);
        for (int minute = 1; minute < 60; ++minute) {
            loop.run_for(59s);
            const auto left = refused_for();
            ASSERT_TRUE(left) << "asked again after " << minute << " minutes";
            EXPECT_NEAR(*left, start + hour - loop.clock().monotonic(), 1e-6);
            EXPECT_NO_THROW(loop.run_task(client.get(roles)));
        }
        EXPECT_EQ(discord.journal().count("GET", "/guilds/{guild_id}/audit-logs"), 1u);
        loop.run_for(host::Duration(start + hour - loop.clock().monotonic()));
        EXPECT_NO_THROW(loop.run_task(client.get(audit)));
        EXPECT_EQ(discord.journal().count("GET", "/guilds/{guild_id}/audit-logs"), 2u);
    }
}
