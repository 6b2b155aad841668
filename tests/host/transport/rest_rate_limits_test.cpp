// Discord's rate limits kept by the HTTPS REST transport against the emulator's limits, over the
// wire on virtual time: buckets per major parameter waited out before sending, the global limit,
// and 429s that block their bucket or, when global, every request.
#include "tests/support/wire_rest_fixture.hpp"

#include "tests/host/fakes.hpp"

#include "emulator/rate_limits.hpp"
#include "host/errors.hpp"
#include "host/request_priority.hpp"
#include "host/rest_client.hpp"
#include "host/transport/rate_limit_buckets.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using namespace wire_test;

namespace {

class WireRateLimitsTest : public WireRestTest {
protected:
    WireRateLimitsTest() { discord.rate_limits() = emulator::RateLimits::discord_defaults(); }

    // How many requests for `target` (as sent: "/api/v10/...") reached the front.
    std::size_t asked(const std::string& target) {
        const auto wire = front.received();
        return static_cast<std::size_t>(
            std::count_if(wire.begin(), wire.end(), [&](const auto& r) { return r.target.rfind(target, 0) == 0; }));
    }

    std::size_t refused() {
        return static_cast<std::size_t>(std::count_if(discord.journal().entries().begin(), discord.journal().entries().end(),
                                                       [](const auto& e) { return e.status == 429; }));
    }
};

TEST(RouteKey, MajorParametersKeepTheirValuesAndOtherIdsBecomePlaceholders) {
    struct Case {
        const char* method;
        const char* path;
        const char* route;
        const char* major;
        const char* shown;
        bool global;
        bool token_in_path;
    };
    for (const Case& c : {
             Case{"PUT", "/guilds/1/bans/2", "PUT /guilds/{guild_id}/bans/{id}", "1", "/guilds/1/bans/2", true, false},
             Case{"GET", "/channels/3/messages/4", "GET /channels/{channel_id}/messages/{id}", "3",
                  "/channels/3/messages/4", true, false},
             Case{"DELETE", "/users/@me/guilds/5", "DELETE /users/@me/guilds/{guild_id}", "5", "/users/@me/guilds/5",
                  true, false},
             Case{"POST", "/webhooks/6/s3cr3t", "POST /webhooks/{webhook_id}/{webhook_token}", "6/s3cr3t",
                  "/webhooks/6/{webhook_token}", true, true},
             Case{"PATCH", "/webhooks/6/s3cr3t/messages/7", "PATCH /webhooks/{webhook_id}/{webhook_token}/messages/{id}",
                  "6/s3cr3t", "/webhooks/6/{webhook_token}/messages/7", true, true},
             Case{"DELETE", "/webhooks/6", "DELETE /webhooks/{webhook_id}", "6", "/webhooks/6", true, false},
             Case{"POST", "/interactions/8/t0k3n/callback", "POST /interactions/{interaction_id}/{interaction_token}/callback",
                  "", "/interactions/8/{interaction_token}/callback", false, true},
             Case{"DELETE", "/invites/abcDEF", "DELETE /invites/{code}", "", "/invites/abcDEF", true, false},
             Case{"GET", "/users/@me", "GET /users/@me", "", "/users/@me", true, false},
         }) {
        SCOPED_TRACE(c.path);
        auto key = host::transport::route_key(c.method, c.path);
        EXPECT_EQ(key.route, c.route);
        EXPECT_EQ(key.major, c.major);
        EXPECT_EQ(key.shown, c.shown);
        EXPECT_EQ(key.global, c.global);
        EXPECT_EQ(key.token_in_path, c.token_in_path);
    }
}

// Work marked to step aside leaves what it holds as its request starts to wait for a spent
// bucket, and comes back at the reset, before the request goes; one that finds room goes without
// leaving. A request the work withdraws when it comes back is not sent at all.
TEST_F(WireRateLimitsTest, MarkedWorkStepsAsideWhileItsRequestWaitsAndMayWithdrawIt) {
    auto o = options();
    auto rest = client(o);
    auto aside = std::make_shared<host_test::RecordingAside>(loop.clock());
    const std::string roles = "/guilds/" + sid(g.guild) + "/roles";
    auto marked = [&] { return loop.run_task(host::with_wait_aside(aside, rest->send(request("GET", roles)))); };
    auto sent = [&] { return discord.journal().find("GET", roles).size(); };

    const double start = now();
    EXPECT_EQ(marked().status, 200);
    EXPECT_TRUE(aside->left.empty());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(send(*rest, request("GET", roles)).status, 200);
    EXPECT_EQ(marked().status, 200);
    const double reset = start + 5.0 + o.reset_margin.count();
    ASSERT_EQ(aside->left.size(), 1u);
    EXPECT_NEAR(aside->left[0], start, 1e-3);
    ASSERT_EQ(aside->came_back.size(), 1u);
    EXPECT_NEAR(aside->came_back[0], reset, 1e-3);
    EXPECT_EQ(sent(), 6u);

    for (int i = 0; i < 4; ++i) EXPECT_EQ(send(*rest, request("GET", roles)).status, 200);
    aside->withdraw = true;
    EXPECT_THROW(marked(), host::RequestWithdrawn);
    EXPECT_EQ(aside->left.size(), 2u);
    EXPECT_EQ(aside->came_back.size(), 2u);
    EXPECT_EQ(sent(), 10u);
}

TEST_F(WireRateLimitsTest, ASpentBucketIsWaitedOutBeforeSendingAndEachGuildHasItsOwn) {
    Snowflake other = discord.create_guild("Other", discord.create_user("other owner"));
    discord.add_bot(other, bot);
    auto o = options();
    auto rest = client(o);
    const std::string ours = "/guilds/" + sid(g.guild) + "/roles", theirs = "/guilds/" + sid(other) + "/roles";
    std::vector<RestRequest> burst(7, request("GET", ours));
    burst.push_back(request("GET", theirs));
    const double start = now();
    for (const auto& answer : send_all(*rest, burst)) EXPECT_EQ(answer.status, 200) << answer.body;

    // Five per five seconds in each guild's bucket: the sixth and seventh wait for the reset
    // (and the margin kept for the rounding of Reset-After); the other guild's is never held up.
    const double reset = start + 5.0 + o.reset_margin.count();
    const std::vector<double> expected = {start, start, start, start, start, reset, reset};
    auto times = answered_at("GET", ours);
    ASSERT_EQ(times.size(), expected.size());
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], expected[i], 1e-6) << i;
    EXPECT_EQ(answered_at("GET", theirs), std::vector<double>{start});
    EXPECT_EQ(refused(), 0u);
}

TEST_F(WireRateLimitsTest, NoMoreThanFiftyRequestsASecondGoOut) {
    discord.rate_limits().per_route = 1000;
    auto rest = client();
    const std::string path = "/guilds/" + sid(g.guild) + "/channels";
    const double start = now();
    for (const auto& answer : send_all(*rest, std::vector<RestRequest>(120, request("GET", path))))
        EXPECT_EQ(answer.status, 200);
    std::map<double, int> per_second;
    for (double t : answered_at("GET", path)) ++per_second[std::round(t - start)];
    EXPECT_EQ(per_second, (std::map<double, int>{{0.0, 50}, {1.0, 50}, {2.0, 20}}));
    EXPECT_EQ(refused(), 0u);
}

TEST_F(WireRateLimitsTest, A429BlocksItsBucketOrEveryRequestForItsRetryAfter) {
    struct Case {
        const char* what;
        emulator::wire::EdgeAnswer edge;
        bool blocks_other_routes;
    };
    const std::string roles = "/guilds/" + sid(g.guild) + "/roles", channels = "/guilds/" + sid(g.guild) + "/channels";
    for (const Case& c : {
             Case{"bucket, user scope", {.path = roles, .retry_after = 2.5, .bucket = "b0cce7"}, false},
             Case{"bucket, shared scope", {.path = roles, .retry_after = 2.5, .scope = "shared", .bucket = "b0cce7"}, false},
             Case{"global", {.path = roles, .retry_after = 2.5, .global = true, .scope = "global"}, true},
         }) {
        SCOPED_TRACE(c.what);
        discord.journal().clear();
        auto rest = client();
        host::RestClient api(*rest, loop.clock());
        front.answer_at_edge(c.edge);
        const double start = now();
        // The caller's RestClient waits out the 429 and tries again; meanwhile the transport
        // holds back what the 429 blocks.
        bool done = false;
        boost::asio::co_spawn(loop.executor(), api.get(roles), [&](std::exception_ptr e, std::string) {
            EXPECT_FALSE(e);
            done = true;
        });
        loop.run_for(1s);
        auto later = send_all(*rest, {request("GET", roles), request("GET", channels)});
        EXPECT_EQ(later[0].status, 200);
        EXPECT_EQ(later[1].status, 200);
        loop.run_until([&] { return done; });
        // A 429 that names its bucket announces its reset too, which the margin is added to.
        const double free_at = start + 2.5 + (c.edge.bucket ? options().reset_margin.count() : 0.0);
        auto blocked = answered_at("GET", roles);
        ASSERT_EQ(blocked.size(), 2u);
        EXPECT_NEAR(blocked[0], free_at, 1e-6);
        EXPECT_NEAR(blocked[1], free_at, 1e-6);
        ASSERT_EQ(answered_at("GET", channels).size(), 1u);
        EXPECT_NEAR(answered_at("GET", channels)[0], c.blocks_other_routes ? free_at : start + 1.0, 1e-6);
        EXPECT_EQ(log->contains("global rate limit"), c.blocks_other_routes);
        log->clear();
        loop.run_for(10s);  // every window passes before the next case
    }
}

// Discord's 429 names a wait that is no count of seconds in range, in its body and its Retry-After:
// the transport and the client over it hold the route as the longest wait does, an hour. The
// request surfaces the 429, and nothing asks the route again before the hour is over, however
// often the bot wants it; other routes go on.
TEST_F(WireRateLimitsTest, ARouteToldToWaitOutOfRangeIsNotAskedAgainWithinTheHour) {
    const std::string audit = "/guilds/" + sid(g.guild) + "/audit-logs", roles = "/guilds/" + sid(g.guild) + "/roles";
    const std::string audit_target = "/api/v10" + audit;
    const double hour = host::kLongestNamedWait.count();
    for (double named : {1e300, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -5.0}) {
        SCOPED_TRACE(named);
        auto rest = client();
        host::RestClient api(*rest, loop.clock());
        front.answer_at_edge({.path = audit, .retry_after = named});
        const std::size_t asked_before = asked(audit_target);
        auto refused = [&] {
            try {
                loop.run_task(api.get(audit));
            } catch (const host::HTTPException& e) {
                return e.status() == 429;
            }
            return false;
        };
        const double start = now();
        EXPECT_TRUE(refused());
        for (int minute = 1; minute < 60; ++minute) {
            loop.run_for(59s);
            EXPECT_TRUE(refused()) << "after " << minute << " minutes";
            EXPECT_NO_THROW(loop.run_task(api.get(roles)));
        }
        EXPECT_EQ(asked(audit_target), asked_before + 1);
        loop.run_for(host::Duration(start + hour + 1 - now()));
        EXPECT_NO_THROW(loop.run_task(api.get(audit)));
        EXPECT_EQ(asked(audit_target), asked_before + 2);
    }
}

// A 429 from Discord's edge rather than its API (an HTML page without Via: the bot's address is
// banned for a while) holds back every request, of every route, for its Retry-After or, when it
// names none, for a minute; sending on meanwhile would only prolong the ban. It is logged once
// as what it is, however many requests met it.
TEST_F(WireRateLimitsTest, A429FromDiscordsEdgeHoldsEveryRequestBackAndIsLoggedOnce) {
    struct Case {
        double retry_after;  // 0: no Retry-After
        double pause;
    };
    const std::string roles = "/guilds/" + sid(g.guild) + "/roles", channels = "/guilds/" + sid(g.guild) + "/channels",
                      members = "/guilds/" + sid(g.guild) + "/members";
    for (const Case& c : {Case{30.0, 30.0}, Case{0.0, 60.0}}) {
        SCOPED_TRACE(c.retry_after);
        discord.journal().clear();
        log->clear();
        auto rest = client();
        front.answer_at_edge({.retry_after = c.retry_after, .times = 2, .address_banned = true});
        const double start = now();
        for (const auto& banned : send_all(*rest, {request("GET", roles), request("GET", channels)})) {
            EXPECT_EQ(banned.status, 429);
            EXPECT_EQ(banned.headers.count("Via"), 0u);
        }
        for (const auto& later : send_all(*rest, {request("GET", members), request("GET", roles)}))
            EXPECT_EQ(later.status, 200) << later.body;
        for (const auto& path : {members, roles}) {
            ASSERT_EQ(answered_at("GET", path).size(), 1u) << path;
            EXPECT_NEAR(answered_at("GET", path)[0], start + c.pause, 1e-6) << path;
        }
        EXPECT_EQ(log->count_starting(testing_support::Level::err, "Discord's edge refused GET /guilds/"), 1u);
        loop.run_for(10s);
    }
}

// Requests do not reach Discord as evenly as they leave: here the path to it is slow (30 ms) for
// the first second's requests and quick after. Discord counts its second from the first request
// it sees, so the next second's requests must not reach it before the slow second has passed
// there: 200 requests queued on a bucket the bot knows go out with no 429.
TEST_F(WireRateLimitsTest, UnevenArrivalAtDiscordNeverTakesTheBotOverTheGlobalLimit) {
    discord.rate_limits().per_route = 1000;
    auto rest = client();
    const std::string path = "/guilds/" + sid(g.guild) + "/channels";
    ASSERT_EQ(send(*rest, request("GET", path)).status, 200);
    loop.run_for(2s);
    front.delay_requests(0.03, 50);
    for (const auto& answer : send_all(*rest, std::vector<RestRequest>(200, request("GET", path))))
        EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(refused(), 0u);
}

}  // namespace
