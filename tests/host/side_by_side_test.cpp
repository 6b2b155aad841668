// Tasks run side by side: they overlap in time, keep the caller's request priority, every one runs
// to its end whatever the others do, and their errors come back in the order they were given.
#include "host/loop.hpp"
#include "host/request_priority.hpp"
#include "host/side_by_side.hpp"
#include "host/spawn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace host;

namespace {

// Sleeps, then notes when it woke and with which priority; throws `error` when one is given.
Async<void> step(Clock& clock, Duration wait, std::vector<std::pair<double, Priority>>& seen, std::string error = {}) {
    co_await clock.sleep(wait);
    seen.emplace_back(clock.monotonic(), priority_of(co_await asio::this_coro::executor));
    if (!error.empty()) throw std::runtime_error(error);
}

std::string text(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace

TEST(SideBySide, TasksOverlapKeepThePriorityAndReportErrorsInTheirOrder) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    Clock& clock = loop.clock();
    std::vector<std::pair<double, Priority>> seen;
    const double start = clock.monotonic();
    std::vector<Async<void>> tasks;
    tasks.push_back(step(clock, 3s, seen, "first"));
    tasks.push_back(step(clock, 1s, seen));
    tasks.push_back(step(clock, 2s, seen, "third"));
    auto errors = loop.run_task(with_priority(Priority::urgent, side_by_side(std::move(tasks))));
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(text(errors[0]), "first");
    EXPECT_FALSE(errors[1]);
    EXPECT_EQ(text(errors[2]), "third");
    // All three ran at once: the whole took as long as the longest.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_DOUBLE_EQ(seen.back().first - start, 3.0);
    for (const auto& one : seen) EXPECT_EQ(one.second, Priority::urgent);

    // all_of waits for every task, then rethrows the first error in the order given.
    seen.clear();
    std::vector<Async<void>> more;
    more.push_back(step(clock, 2s, seen, "slow"));
    more.push_back(step(clock, 1s, seen, "fast"));
    more.push_back(step(clock, 3s, seen));
    try {
        loop.run_task(all_of(std::move(more)));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "slow");
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_TRUE(loop.run_task(side_by_side({})).empty());
}

TEST(SideBySide, CancellingTheCallerEndsEveryTask) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    Clock& clock = loop.clock();
    std::vector<std::pair<double, Priority>> seen;
    auto caller = [&]() -> Async<void> {
        std::vector<Async<void>> tasks;
        tasks.push_back(step(clock, 1h, seen));
        tasks.push_back(step(clock, 2h, seen));
        co_await all_of(std::move(tasks));
    };
    TaskHandle handle = spawn(loop.executor(), caller(), "caller");
    loop.run_for(1s);
    handle.cancel();
    loop.run_until_idle();
    EXPECT_TRUE(handle.done());
    EXPECT_TRUE(seen.empty());
}
