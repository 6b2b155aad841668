// The gateway's pacing on the virtual clock: identifies in their max_concurrency buckets more
// than 5 s apart and within the session starts left; other commands within 120 a minute with the
// heartbeats' share kept free.
#include "host/loop.hpp"
#include "host/spawn.hpp"
#include "host/transport/command_limiter.hpp"
#include "host/transport/identify_limiter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace host;
using namespace host::transport;
using namespace std::chrono_literals;

TEST(IdentifyLimiter, BucketsTakeTurnsWithAMarginOverFiveSeconds) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    IdentifyLimiter limiter(loop.clock(), 1000, 1000, 0s, 2);
    const double start = loop.clock().monotonic();
    std::map<int, double> identified;
    for (int shard = 0; shard < 6; ++shard) {
        auto task = [](IdentifyLimiter& l, Clock& clock, std::map<int, double>& at, int shard) -> Async<void> {
            co_await l.acquire(shard);
            at[shard] = clock.monotonic();
        };
        spawn(loop.executor(), task(limiter, loop.clock(), identified, shard), "identify");
    }
    loop.run_for(60s);
    ASSERT_EQ(identified.size(), 6u);
    // Shards 0, 2, 4 share bucket 0; 1, 3, 5 bucket 1; each bucket one identify per 5 s, with
    // half a second to spare so that Discord never measures a turn as early.
    const std::vector<double> expected = {0, 0, 5.5, 5.5, 11, 11};
    for (int shard = 0; shard < 6; ++shard) EXPECT_DOUBLE_EQ(identified[shard] - start, expected[shard]) << shard;
    EXPECT_EQ(limiter.remaining(), 994);
}

// A waiter that leaves before its turn (its task cancelled, or no longer wanting the turn when it
// comes) takes no session start and no turn: the next in line identifies when it would have.
TEST(IdentifyLimiter, AWaiterThatLeavesTakesNoStartAndNoTurn) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    IdentifyLimiter limiter(loop.clock(), 1000, 3, 0s, 1);
    const double start = loop.clock().monotonic();
    std::map<std::string, double> identified;
    auto identify = [](IdentifyLimiter& l, Clock& clock, std::map<std::string, double>& at, std::string who,
                       std::function<bool()> wanted) -> Async<void> {
        if (co_await l.acquire(0, wanted)) at[who] = clock.monotonic();
    };
    spawn(loop.executor(), identify(limiter, loop.clock(), identified, "first", nullptr), "first");
    loop.run_until_idle();
    auto cancelled = spawn(loop.executor(), identify(limiter, loop.clock(), identified, "cancelled", nullptr), "cancelled");
    bool wanted = true;
    spawn(loop.executor(), identify(limiter, loop.clock(), identified, "unwanted", [&wanted] { return wanted; }), "unwanted");
    loop.run_for(1s);
    cancelled.cancel();
    wanted = false;
    loop.run_for(1s);
    spawn(loop.executor(), identify(limiter, loop.clock(), identified, "next", nullptr), "next");
    loop.run_for(60s);
    EXPECT_EQ(identified.size(), 2u);
    EXPECT_DOUBLE_EQ(identified["first"] - start, 0);
    EXPECT_DOUBLE_EQ(identified["next"] - start, 5.5);
    EXPECT_EQ(limiter.remaining(), 1);
}

TEST(IdentifyLimiter, NoSessionStartLeftIsRefusedUntilTheWindowEnds) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    IdentifyLimiter limiter(loop.clock(), 1000, 1, 600s, 1);
    loop.run_task(limiter.acquire(0));
    try {
        loop.run_task(limiter.acquire(0));
        FAIL() << "an identify past the limit went through";
    } catch (const SessionStartsExhausted& e) {
        EXPECT_NE(std::string(e.what()).find("come back in 10 minutes"), std::string::npos) << e.what();
    }
    loop.run_for(600s);
    EXPECT_EQ(limiter.remaining(), 1000);
    EXPECT_NO_THROW(loop.run_task(limiter.acquire(0)));
}

TEST(CommandLimiter, WaitsPastTheWindowButNeverDelaysHeartbeats) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    CommandLimiter limiter(loop.clock());
    limiter.set_heartbeat_interval(41.25s);  // 2 a window, and one asked for: 3 kept free
    const double start = loop.clock().monotonic();
    std::vector<double> sent;
    auto burst = [](CommandLimiter& l, Clock& clock, std::vector<double>& at) -> Async<void> {
        for (int i = 0; i < 130; ++i) {
            co_await l.acquire();
            at.push_back(clock.monotonic());
        }
    };
    spawn(loop.executor(), burst(limiter, loop.clock(), sent), "burst");
    loop.run_until_idle();
    ASSERT_EQ(sent.size(), 117u);
    for (int i = 0; i < 3; ++i) limiter.count_heartbeat();
    EXPECT_EQ(limiter.in_window(), 120);
    loop.run_for(61s);
    ASSERT_EQ(sent.size(), 130u);
    EXPECT_DOUBLE_EQ(sent[117] - start, 60.0);
}
