#include "host/loop.hpp"
#include "host/spawn.hpp"
#include "host/timeout.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

using namespace host;

TEST(VirtualClock, StartsFarFromZeroAndMovesOnlyWhenIdle) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    EXPECT_GT(loop.clock().monotonic(), 100000.0);
    double t0 = loop.clock().monotonic();
    std::vector<int> order;
    spawn(loop.executor(), [](Clock& c, std::vector<int>& o) -> Async<void> {
        co_await c.sleep(3600s);
        o.push_back(2);
    }(loop.clock(), order), "late");
    spawn(loop.executor(), [](Clock& c, std::vector<int>& o) -> Async<void> {
        co_await c.sleep(30s);
        o.push_back(1);
    }(loop.clock(), order), "early");
    auto real_start = std::chrono::steady_clock::now();
    loop.run_for(4000s);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(1));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_DOUBLE_EQ(loop.clock().monotonic(), t0 + 4000);
}

TEST(VirtualClock, TimeoutCancelsTheLoser) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    auto r = loop.run_task([](Clock& c) -> Async<bool> {
        co_return co_await with_timeout(c, c.sleep(100s), 30s);
    }(loop.clock()));
    EXPECT_FALSE(r);
    auto r2 = loop.run_task([](Clock& c) -> Async<std::optional<int>> {
        auto op = [](Clock& c) -> Async<int> { co_await c.sleep(5s); co_return 7; }(c);
        co_return co_await with_timeout(c, std::move(op), 30s);
    }(loop.clock()));
    EXPECT_EQ(r2, 7);
    double next;
    EXPECT_FALSE(loop.clock().next_deadline(next));
}

TEST(VirtualClock, CancelledTaskEndsQuietly) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    bool caught_as_std = false;
    auto handle = spawn(loop.executor(), [](Clock& c, bool& flag) -> Async<void> {
        try {
            co_await c.sleep(1000s);
        } catch (const std::exception&) {
            flag = true;
        }
    }(loop.clock(), caught_as_std), "sleeper");
    loop.run_until_idle();
    handle.cancel();
    loop.run_until_idle();
    EXPECT_TRUE(handle.done());
    EXPECT_FALSE(caught_as_std);
}

TEST(VirtualClock, TimeoutPassesTheOperationsErrorAtOnce) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    double start = loop.clock().monotonic();
    auto failing = [](Clock& c) -> Async<int> {
        co_await c.sleep(1s);
        throw std::runtime_error("boom");
    };
    auto run = [](Clock& c, Async<int> op) -> Async<std::optional<int>> {
        co_return co_await with_timeout(c, std::move(op), 30s);
    };
    EXPECT_THROW(loop.run_task(run(loop.clock(), failing(loop.clock()))), std::runtime_error);
    EXPECT_DOUBLE_EQ(loop.clock().monotonic(), start + 1);
}
