// Priorities marked on work: every request the work makes carries its mark, however deep it is
// made, a mark inside takes over there, and a task the work spawns starts afresh.
#include "host/loop.hpp"
#include "host/request_priority.hpp"
#include "host/spawn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;
using namespace host;

namespace {

Async<Priority> current() { co_return priority_of(co_await asio::this_coro::executor); }

// Reads its priority before and after a wait on the clock, and in a nested mark.
Async<std::vector<Priority>> deep(Clock& clock) {
    std::vector<Priority> seen;
    seen.push_back(co_await current());
    co_await clock.sleep(1s);
    seen.push_back(co_await current());
    seen.push_back(co_await with_priority(Priority::background, current()));
    seen.push_back(co_await current());
    co_return seen;
}

Async<int> failing() {
    co_await asio::this_coro::executor;
    throw std::runtime_error("boom");
}

TEST(RequestPriority, AMarkHoldsForEverythingItsWorkAwaits) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    EXPECT_EQ(loop.run_task(current()), Priority::normal);
    EXPECT_EQ(loop.run_task(with_priority(Priority::urgent, deep(loop.clock()))),
              (std::vector<Priority>{Priority::urgent, Priority::urgent, Priority::background, Priority::urgent}));

    // A task spawned from marked work starts at normal; the work's error reaches its caller.
    auto spawner = [](Executor executor, Priority& spawned) -> Async<void> {
        auto reading = [](Priority& out) -> Async<void> { out = co_await current(); };
        spawn(executor, reading(spawned), "reading");
        co_return;
    };
    Priority spawned = Priority::urgent;
    loop.run_task(with_priority(Priority::high, spawner(loop.executor(), spawned)));
    loop.run_until_idle();
    EXPECT_EQ(spawned, Priority::normal);
    EXPECT_THROW(loop.run_task(with_priority(Priority::low, failing())), std::runtime_error);
}

// A cancelled task ends its marked work too.
TEST(RequestPriority, CancellingTheTaskEndsItsMarkedWork) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    bool finished = false;
    auto waiting = [](Clock& clock, bool& done) -> Async<void> {
        co_await with_priority(Priority::urgent, clock.sleep(1h));
        done = true;
    };
    TaskHandle task = spawn(loop.executor(), waiting(loop.clock(), finished), "waiting");
    loop.run_for(1s);
    task.cancel();
    loop.run_until_idle();
    EXPECT_TRUE(task.done());
    EXPECT_FALSE(finished);
    double at = 0;
    EXPECT_FALSE(loop.clock().next_deadline(at));
}

}  // namespace
