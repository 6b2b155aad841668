// Marks on work: every request the work makes carries its priority and its aside, however deep it
// is made, a mark inside takes over there for what it states, and a task the work spawns starts
// afresh.
#include "host/loop.hpp"
#include "host/request_priority.hpp"
#include "host/spawn.hpp"
#include "tests/host/fakes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

Async<RequestMark> mark_now() { co_return mark_of(co_await asio::this_coro::executor); }

// Work carries no aside unless marked with one; a priority marked inside keeps the aside, an aside
// marked inside keeps the priority, and a task the work spawns starts without it.
TEST(RequestPriority, AnAsideIsKeptAcrossPrioritiesAndAbsentByDefault) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    auto aside = std::make_shared<host_test::RecordingAside>(loop.clock());
    EXPECT_EQ(loop.run_task(mark_now()), (RequestMark{Priority::normal, nullptr}));
    EXPECT_EQ(loop.run_task(with_wait_aside(aside, mark_now())), (RequestMark{Priority::normal, aside}));
    EXPECT_EQ(loop.run_task(with_wait_aside(aside, with_priority(Priority::urgent, mark_now()))),
              (RequestMark{Priority::urgent, aside}));
    EXPECT_EQ(loop.run_task(with_priority(Priority::high, with_wait_aside(aside, mark_now()))),
              (RequestMark{Priority::high, aside}));

    auto spawner = [](Executor executor, RequestMark& spawned) -> Async<void> {
        auto reading = [](RequestMark& out) -> Async<void> { out = co_await mark_now(); };
        spawn(executor, reading(spawned), "reading");
        co_return;
    };
    RequestMark spawned{Priority::urgent, aside};
    loop.run_task(with_wait_aside(aside, spawner(loop.executor(), spawned)));
    loop.run_until_idle();
    EXPECT_EQ(spawned, (RequestMark{Priority::normal, nullptr}));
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
