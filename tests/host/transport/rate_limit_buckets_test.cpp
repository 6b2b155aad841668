// The rate-limit buckets on their own, on virtual time, fed answers as Discord (or something in
// its place) might give them: a connection that breaks never locks a bucket, and no number in an
// answer holds a request back for long, nor for ever.
#include "host/loop.hpp"
#include "host/spawn.hpp"
#include "host/transport/rate_limit_buckets.hpp"
#include "tests/support/logs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace host;
using namespace host::transport;
using Ticket = RateLimitBuckets::Ticket;

namespace {

// One request's way through acquire(): when it was decided, and its ticket.
struct Asked {
    std::optional<double> at;
    Ticket ticket;
};

Async<void> asking(RateLimitBuckets& limits, RouteKey key, Priority priority, std::shared_ptr<Asked> out,
                   Clock& clock) {
    Ticket ticket = co_await limits.acquire(key, priority);
    out->at = clock.monotonic();
    out->ticket = std::move(ticket);
}

// An answer of Discord's API: Via, and the bucket's headers when given.
RestResponse answer(int status, std::map<std::string, std::string> headers = {}, std::string body = "{}") {
    RestResponse r;
    r.status = status;
    r.headers = std::move(headers);
    r.headers.emplace("Via", "1.1 google");
    r.body = std::move(body);
    return r;
}

std::map<std::string, std::string> bucket_headers(const std::string& limit, const std::string& remaining,
                                                  const std::string& reset_after) {
    return {{"X-RateLimit-Limit", limit},
            {"X-RateLimit-Remaining", remaining},
            {"X-RateLimit-Reset-After", reset_after},
            {"X-RateLimit-Bucket", "b0cce7"}};
}

class RateLimitBucketsTest : public ::testing::Test {
protected:
    RateLimitBuckets& limits(RateLimitOptions o = {}) {
        limits_ = std::make_unique<RateLimitBuckets>(loop.clock(), o, log.logger());
        return *limits_;
    }
    // Asks for `key` as its own task, from now.
    std::shared_ptr<Asked> ask(const RouteKey& key, Priority priority = Priority::normal) {
        auto out = std::make_shared<Asked>();
        spawn(loop.executor(), asking(*limits_, key, priority, out, loop.clock()), "asking");
        return out;
    }
    // Asks and runs until it is decided, for at most a day.
    std::shared_ptr<Asked> ask_and_wait(const RouteKey& key) {
        auto out = ask(key);
        loop.run_until([&] { return out->at.has_value(); }, 86400s);
        return out;
    }
    double now() { return loop.clock().monotonic(); }
    // How far ahead the clock's next pending deadline lies; none without one.
    std::optional<double> next_deadline() {
        double at = 0;
        if (!loop.clock().next_deadline(at)) return std::nullopt;
        return at - now();
    }

    // Outlives the loop, whose destruction ends the waits still in it.
    std::unique_ptr<RateLimitBuckets> limits_;
    EventLoop loop{EventLoop::Mode::virtual_time};
    testing_support::CapturedLog log{"host"};
};

TEST_F(RateLimitBucketsTest, ATicketLeftWithoutAnAnswerGivesItsPlaceBack) {
    auto& l = limits();
    const RouteKey ban = route_key("PUT", "/guilds/1/bans/2");
    auto first = ask_and_wait(ban);
    l.answered(ban, std::move(first->ticket), answer(204, bucket_headers("1", "0", "1.000")));

    // The window has passed: the next request opens a new one, and its connection breaks.
    loop.run_for(2s);
    auto broken = ask_and_wait(ban);
    ASSERT_TRUE(broken->ticket.admitted());
    const double dropped_at = now();
    broken->ticket = Ticket();

    // Nothing will ever tell that window's reset: the bucket is as unknown, free for one request.
    auto next = ask_and_wait(ban);
    ASSERT_TRUE(next->at);
    EXPECT_DOUBLE_EQ(*next->at, dropped_at);
    EXPECT_TRUE(next->ticket.admitted());
}

TEST_F(RateLimitBucketsTest, ABucketWhoseResetNeverCameIsSwept) {
    auto& l = limits();
    const auto ban_in = [](int guild) { return route_key("PUT", "/guilds/" + std::to_string(guild) + "/bans/2"); };
    // 600 guilds each learn a bucket, and each bucket's next window is opened by a request
    // whose connection breaks.
    for (int guild = 1; guild <= 600; ++guild) {
        auto a = ask_and_wait(ban_in(guild));
        l.answered(ban_in(guild), std::move(a->ticket), answer(204, bucket_headers("1", "0", "1.000")));
    }
    loop.run_for(2s);
    for (int guild = 1; guild <= 600; ++guild) ask_and_wait(ban_in(guild))->ticket = Ticket();
    // Many more guilds later, the sweep keeps only what still tells something.
    for (int guild = 601; guild <= 1200; ++guild) {
        auto a = ask_and_wait(ban_in(guild));
        l.answered(ban_in(guild), std::move(a->ticket), answer(204));
    }
    EXPECT_LT(l.bucket_count(), 600u);
}

// Every wait an answer names is bounded (an hour at most) before it becomes a timer, however
// the answer names it; a wait over a minute is logged once for its route, however many wait.
TEST_F(RateLimitBucketsTest, WaitsNamedByAnAnswerAreBoundedAndLongOnesLoggedOnce) {
    struct Case {
        const char* what;
        RestResponse limited;
        bool blocks_other_routes;
        double wait;  // for the next request of the route
    };
    const double hour = kLongestNamedWait.count(), margin = RateLimitOptions{}.reset_margin.count();
    const RouteKey roles = route_key("GET", "/guilds/1/roles"), channels = route_key("GET", "/guilds/1/channels");
    for (const Case& c : {
             Case{"retry_after 1e300 of a bucket",
                  answer(429, {{"Retry-After", "inf"}}, R"({"message": "x", "retry_after": 1e300, "global": false})"),
                  false, hour},
             Case{"Reset-After inf",
                  answer(429, bucket_headers("5", "0", "inf"), R"({"message": "x", "retry_after": 2.0, "global": false})"),
                  false, hour + margin},
             Case{"a global retry_after of 1e9",
                  answer(429, {{"X-RateLimit-Global", "true"}}, R"({"message": "x", "retry_after": 1e9, "global": true})"),
                  true, hour},
         }) {
        SCOPED_TRACE(c.what);
        RateLimitOptions o;
        o.max_wait = 2h;
        auto& l = limits(o);
        log->clear();
        auto first = ask_and_wait(roles);
        const double start = now();
        l.answered(roles, std::move(first->ticket), c.limited);
        auto again = ask(roles), also = ask(roles), other = ask(channels);
        loop.run_until_idle();
        ASSERT_TRUE(next_deadline());
        EXPECT_LE(*next_deadline(), hour + margin + 1e-6);
        loop.run_until([&] { return again->at && also->at && other->at; }, 86400s);
        ASSERT_TRUE(again->at && other->at);
        EXPECT_NEAR(*again->at - start, c.wait, 1e-6);
        EXPECT_NEAR(*other->at - start, c.blocks_other_routes ? c.wait : 0.0, 1e-6);
        EXPECT_EQ(log->count_lines(fmt::format("GET /guilds/1/roles waits {:.0f} seconds for Discord's rate limits.",
                                               c.wait)),
                  1u);
        // Their tickets go back before the buckets they came from.
        again.reset();
        also.reset();
        other.reset();
    }
}

// A request never waits longer than the cap its caller set: one that would is not sent, and
// learns at once how long the block lasts; within the cap, it waits the block out.
TEST_F(RateLimitBucketsTest, ARequestThatWouldWaitPastItsCapIsNotSent) {
    RateLimitOptions o;
    o.max_wait = 10min;
    auto& l = limits(o);
    const RouteKey roles = route_key("GET", "/guilds/1/roles"), channels = route_key("GET", "/guilds/1/channels");
    auto first = ask_and_wait(roles);
    const double start = now();
    l.answered(roles, std::move(first->ticket),
               answer(429, {{"X-RateLimit-Global", "true"}}, R"({"message": "x", "retry_after": 1800, "global": true})"));
    auto refused = ask_and_wait(channels);
    ASSERT_TRUE(refused->at);
    EXPECT_DOUBLE_EQ(*refused->at, start);
    EXPECT_FALSE(refused->ticket.admitted());
    EXPECT_DOUBLE_EQ(refused->ticket.wait_left(), 1800.0);

    loop.run_for(1800s);
    auto second = ask_and_wait(roles);
    const double later = now();
    l.answered(roles, std::move(second->ticket),
               answer(429, {{"X-RateLimit-Global", "true"}}, R"({"message": "x", "retry_after": 300, "global": true})"));
    auto waits = ask_and_wait(channels);
    EXPECT_TRUE(waits->ticket.admitted());
    EXPECT_DOUBLE_EQ(*waits->at, later + 300);
}

// Requests waiting for the same budget go by their priority, and among equals in the order they
// asked: behind a spent global second, and behind a spent bucket (the guild's bans).
TEST_F(RateLimitBucketsTest, WaitingRequestsGoByPriorityThenInTheOrderTheyAsked) {
    RateLimitOptions o;
    o.global_per_second = 3;
    auto& l = limits(o);
    const auto ban = [](int user) { return route_key("PUT", "/guilds/1/bans/" + std::to_string(user)); };
    const RouteKey post = route_key("POST", "/channels/5/messages");
    std::vector<std::shared_ptr<Asked>> first;
    for (int i = 0; i < 3; ++i) first.push_back(ask_and_wait(route_key("GET", "/guilds/" + std::to_string(i + 2))));
    const double start = now();
    // The second is spent: these wait for the next.
    // Each in a guild of its own, so that only the global second holds them.
    const auto ban_in = [](int guild) { return route_key("PUT", "/guilds/" + std::to_string(guild) + "/bans/9"); };
    auto report = ask(post, Priority::background), raider = ask(ban_in(10), Priority::low),
         other_raider = ask(ban_in(11), Priority::low), nuker = ask(ban_in(12), Priority::urgent),
         repair = ask(route_key("POST", "/guilds/13/channels"), Priority::high);
    loop.run_until([&] { return nuker->at && repair->at && raider->at; }, 10s);
    ASSERT_TRUE(nuker->at && repair->at && raider->at);
    EXPECT_DOUBLE_EQ(*nuker->at, start + 1);
    EXPECT_DOUBLE_EQ(*repair->at, start + 1);
    EXPECT_DOUBLE_EQ(*raider->at, start + 1);
    EXPECT_FALSE(other_raider->at);
    EXPECT_FALSE(report->at);
    loop.run_until([&] { return other_raider->at && report->at; }, 10s);
    EXPECT_DOUBLE_EQ(*other_raider->at, start + 2);
    EXPECT_DOUBLE_EQ(*report->at, start + 2);

    // The guild's ban bucket spent by raiders: at its reset the nuker's ban goes first, whatever
    // asked before it.
    loop.run_for(5s);
    auto spent = ask_and_wait(ban(20));
    l.answered(ban(20), std::move(spent->ticket), answer(204, bucket_headers("2", "0", "5.000")));
    const double reset = now() + 5 + o.reset_margin.count();
    std::vector<std::shared_ptr<Asked>> raiders;
    for (int user = 21; user < 25; ++user) raiders.push_back(ask(ban(user), Priority::low));
    loop.run_for(1s);
    auto late_nuker = ask(ban(30), Priority::urgent);
    loop.run_until([&] { return late_nuker->at.has_value(); }, 10s);
    ASSERT_TRUE(late_nuker->at);
    EXPECT_DOUBLE_EQ(*late_nuker->at, reset);
    EXPECT_DOUBLE_EQ(*raiders[0]->at, reset);
    EXPECT_FALSE(raiders[1]->at);
}

// A 429 that carries Via is Discord's API's, whatever its body: a retry it names that cannot be
// read as a count of seconds in range holds that route's bucket as the longest wait does (an
// hour), never every request, and is never logged as the edge's.
TEST_F(RateLimitBucketsTest, ADiscord429WithAnUnreadableRetryHoldsItsRouteAlone) {
    struct Case {
        const char* what;
        RestResponse limited;
        double wait;  // for the next request of the route
    };
    const double hour = kLongestNamedWait.count();
    const RouteKey roles = route_key("GET", "/guilds/1/roles"), ban = route_key("PUT", "/guilds/1/bans/2");
    for (const Case& c : {
             Case{"retry_after Infinity, Retry-After inf",
                  answer(429, {{"Retry-After", "inf"}}, R"({"message": "x", "retry_after": Infinity, "global": false})"),
                  hour},
             Case{"retry_after NaN", answer(429, {}, R"({"message": "x", "retry_after": NaN, "global": false})"), hour},
             Case{"Retry-After -5", answer(429, {{"Retry-After", "-5"}}, "<html></html>"), hour},
             Case{"not strict JSON", answer(429, {{"Retry-After", "3"}}, R"({'retry_after': 2.5, 'global': false})"), 3.0},
         }) {
        SCOPED_TRACE(c.what);
        RateLimitOptions o;
        o.max_wait = 2h;
        auto& l = limits(o);
        log->clear();
        auto first = ask_and_wait(roles);
        const double start = now();
        l.answered(roles, std::move(first->ticket), c.limited);
        auto again = ask(roles), other = ask(ban);
        loop.run_until([&] { return again->at && other->at; }, 86400s);
        ASSERT_TRUE(again->at && other->at);
        EXPECT_NEAR(*other->at - start, 0.0, 1e-6);
        EXPECT_NEAR(*again->at - start, c.wait, 1e-6);
        EXPECT_FALSE(log->contains("edge"));
        again.reset();
        other.reset();
    }
}

// Buckets that reset at the same moment let their first requests compete for the global limit
// by priority, whichever request's time was set first.
TEST_F(RateLimitBucketsTest, RequestsWhoseBucketsResetTogetherGoByPriority) {
    RateLimitOptions o;
    o.global_per_second = 1;
    auto& l = limits(o);
    const RouteKey first_guild = route_key("PUT", "/guilds/1/bans/2"), second_guild = route_key("PUT", "/guilds/2/bans/2");
    auto a = ask(first_guild), b = ask(second_guild);
    loop.run_until([&] { return a->at && b->at; }, 10s);
    ASSERT_TRUE(a->at && b->at);
    l.answered(first_guild, std::move(a->ticket), answer(204, bucket_headers("1", "0", "2.000")));
    l.answered(second_guild, std::move(b->ticket), answer(204, bucket_headers("1", "0", "2.000")));
    const double reset = now() + 2 + o.reset_margin.count();
    auto raider = ask(first_guild, Priority::low), nuker = ask(second_guild, Priority::urgent);
    loop.run_until([&] { return raider->at && nuker->at; }, 10s);
    ASSERT_TRUE(raider->at && nuker->at);
    EXPECT_DOUBLE_EQ(*nuker->at, reset);
    EXPECT_DOUBLE_EQ(*raider->at, reset + 1);
}

// A second after two requests went, two more may go, and no more: even when the clock got there by
// steps whose sum falls a hair short of the second (as readings taken in hundredths do).
TEST_F(RateLimitBucketsTest, TheGlobalLimitHoldsWhereverTheSecondsFall) {
    RateLimitOptions o;
    o.global_per_second = 2;
    limits(o);
    const auto run_hundredths = [&](std::initializer_list<int> steps) {
        for (int step : steps) loop.run_for(std::chrono::duration<double>(step * 0.01));
    };
    run_hundredths({72, 64, 69, 29, 160, 48});
    std::vector<std::shared_ptr<Asked>> asked;
    const auto ask_guild = [&](int guild) { asked.push_back(ask(route_key("GET", "/guilds/" + std::to_string(guild) + "/roles"))); };
    ask_guild(1);
    ask_guild(2);
    loop.run_until_idle();
    run_hundredths({45, 38, 9, 8});
    for (int guild = 3; guild <= 7; ++guild) ask_guild(guild);
    loop.run_until([&] { return std::all_of(asked.begin(), asked.end(), [](auto& a) { return a->at.has_value(); }); }, 10s);
    std::vector<double> at;
    for (auto& a : asked) at.push_back(a->at.value_or(0));
    std::sort(at.begin(), at.end());
    for (std::size_t i = 2; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 2], 1.0 - 1e-6) << i;
}

// A request that went out before its route's bucket was known and is answered after: what the
// answer tells (a spent bucket) holds the next request of that guild until the reset.
TEST_F(RateLimitBucketsTest, AnAnswerReadAfterTheRouteLearnedItsBucketStillCounts) {
    auto& l = limits();
    const RouteKey first_guild = route_key("PUT", "/guilds/1/bans/2"), second_guild = route_key("PUT", "/guilds/2/bans/2");
    auto a = ask(first_guild), b = ask(second_guild);
    loop.run_until([&] { return a->at && b->at; }, 10s);
    ASSERT_TRUE(a->at && b->at);
    l.answered(first_guild, std::move(a->ticket), answer(204, bucket_headers("5", "4", "5.000")));
    const double reset = now() + 5 + RateLimitOptions{}.reset_margin.count();
    l.answered(second_guild, std::move(b->ticket), answer(204, bucket_headers("2", "0", "5.000")));
    auto next = ask_and_wait(second_guild);
    ASSERT_TRUE(next->at);
    EXPECT_DOUBLE_EQ(*next->at, reset);
}

}  // namespace
