#include "dovaraze/enforcement/rate_limiter.hpp"

#include "host/loop.hpp"
#include "host/spawn.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace std::chrono_literals;

using dovaraze::RateLimiter;
using host::EventLoop;

namespace {

host::Async<void> acquire_into(RateLimiter* limiter, std::optional<double>* granted_at, host::Clock* clock) {
    co_await limiter->acquire();
    *granted_at = clock->monotonic();
}

void grant_now(EventLoop& loop, RateLimiter& limiter, int times) {
    for (int i = 0; i < times; ++i) loop.run_task(limiter.acquire());
}

}  // namespace

// The 46th grant waits for the oldest grant in the window, not the newest, and a wall-clock step in
// either direction changes nothing: grants live on the loop's monotonic clock.
TEST(RateLimiter, FullWindowWaitsForOldestGrantWhateverTheWallClockDoes) {
    struct Step {
        const char* name;
        double wall_shift;  // applied between the 45th and 46th call; 0 = none
    };
    for (Step step : {Step{"no step", 0}, Step{"back an hour", -3600}, Step{"back a day", -86400},
                      Step{"forward a day", 86400}}) {
        SCOPED_TRACE(step.name);
        EventLoop loop(EventLoop::Mode::virtual_time);
        auto& clock = loop.clock();
        RateLimiter limiter(clock, 45, 1);
        EXPECT_EQ(limiter.max_requests, 45);
        EXPECT_EQ(limiter.window, 1);

        const double first = clock.monotonic();
        grant_now(loop, limiter, 1);
        loop.run_for(250ms);
        grant_now(loop, limiter, 44);  // 45 grants, none waited
        EXPECT_DOUBLE_EQ(clock.monotonic(), first + 0.25);

        if (step.wall_shift != 0) clock.set_wall_time(clock.time() + step.wall_shift);
        const double before = clock.monotonic();
        loop.run_task(limiter.acquire());
        const double after = clock.monotonic();
        EXPECT_DOUBLE_EQ(before, first + 0.25);
        EXPECT_DOUBLE_EQ(after, first + 1.0);  // exactly when the first grant is one window old
        ASSERT_EQ(limiter.requests.size(), 45u);
        EXPECT_DOUBLE_EQ(limiter.requests.front(), first + 0.25);
        EXPECT_DOUBLE_EQ(limiter.requests.back(), first + 1.0);
    }
}

TEST(RateLimiter, AgedGrantsLeaveTheWindow) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    auto& clock = loop.clock();
    RateLimiter limiter(clock, 3, 2);

    grant_now(loop, limiter, 3);
    // A grant exactly `window` old no longer counts: the next call at t+2 is granted at once.
    loop.run_for(2s);
    const double at = clock.monotonic();
    loop.run_task(limiter.acquire());
    EXPECT_DOUBLE_EQ(clock.monotonic(), at);
    EXPECT_EQ(limiter.requests.size(), 1u);

    // After an idle spell the queue empties on the next call.
    grant_now(loop, limiter, 2);
    loop.run_for(10s);
    loop.run_task(limiter.acquire());
    EXPECT_EQ(limiter.requests.size(), 1u);
    EXPECT_DOUBLE_EQ(limiter.requests.front(), clock.monotonic());
}

// Waiters hold no reservation: when one grant ages out exactly one of them gets through and the
// rest sleep again until the next grant ages out. A cancelled waiter records nothing.
TEST(RateLimiter, WaitersShareFreedSlotsAndCancelledWaitersRecordNothing) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    auto& clock = loop.clock();
    RateLimiter limiter(clock, 45, 1);
    const double t0 = clock.monotonic();
    grant_now(loop, limiter, 1);
    loop.run_for(500ms);
    grant_now(loop, limiter, 44);

    std::optional<double> granted[3];
    for (auto& g : granted) host::spawn(loop.executor(), acquire_into(&limiter, &g, &clock), "waiter");
    std::optional<double> cancelled_grant;
    auto doomed = host::spawn(loop.executor(), acquire_into(&limiter, &cancelled_grant, &clock), "doomed");
    loop.run_until_idle();
    doomed.cancel();
    loop.run_until_idle();
    EXPECT_TRUE(doomed.done());

    loop.run_for(500ms);  // t0 + 1: the first grant ages out
    int through = 0;
    for (auto& g : granted)
        if (g) {
            ++through;
            EXPECT_DOUBLE_EQ(*g, t0 + 1.0);
        }
    EXPECT_EQ(through, 1);

    loop.run_for(500ms);  // t0 + 1.5: the other 44 age out
    for (auto& g : granted) ASSERT_TRUE(g.has_value());
    EXPECT_FALSE(cancelled_grant.has_value());
    EXPECT_EQ(limiter.requests.size(), 3u);
}

TEST(RateLimiter, LimitBelowOneStillGrantsOnePerWindow) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    auto& clock = loop.clock();
    RateLimiter limiter(clock, 0, 1);
    const double t0 = clock.monotonic();
    grant_now(loop, limiter, 2);
    EXPECT_DOUBLE_EQ(clock.monotonic(), t0 + 1.0);
}
