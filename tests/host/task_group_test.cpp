// An owner's tasks: ended together (cancelled at their waits, then awaited), none started once the
// end has begun, a task awaited through the group ending with its caller, and the owner kept for
// as long as any of its tasks' frames exists, even when the loop is torn down under them.
#include "host/loop.hpp"
#include "host/request_priority.hpp"
#include "host/spawn.hpp"
#include "host/task_group.hpp"
#include "host/timeout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace task_group_test {

using namespace host;

namespace {

// Sleeps `wait`, then counts itself done.
Async<void> nap(Clock& clock, Duration wait, int& done) {
    co_await clock.sleep(wait);
    ++done;
}

// Notes, as its frame goes however it goes, whether `owner` was still there.
struct Witness {
    std::weak_ptr<void> owner;
    std::optional<bool>& owner_there;
    ~Witness() { owner_there = !owner.expired(); }
};

Async<void> watched(Clock& clock, std::weak_ptr<void> owner, std::optional<bool>& owner_there) {
    Witness witness{std::move(owner), owner_there};
    co_await clock.sleep(1h);
}

}  // namespace

TEST(TaskGroup, EndCancelsEveryTaskAtItsWaitAndWaitsForAll) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    TaskGroup group(loop.executor(), loop.logger());
    int done = 0;
    for (int i = 0; i < 3; ++i) group.spawn(nap(loop.clock(), 1h, done), "a nap");
    TaskHandle quick = group.spawn(nap(loop.clock(), 1s, done), "a short nap");
    loop.run_for(2s);
    EXPECT_TRUE(quick.done());
    EXPECT_EQ(done, 1);
    EXPECT_EQ(group.running(), 3u);

    const double before = loop.clock().monotonic();
    loop.run_task(group.end());
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(done, 1) << "a cancelled task went on past its wait";
    EXPECT_DOUBLE_EQ(loop.clock().monotonic(), before) << "the end waited out a sleep";

    // Nothing starts once the group has ended.
    TaskHandle late = group.spawn(nap(loop.clock(), 1s, done), "too late");
    loop.run_for(5s);
    EXPECT_TRUE(late.done());
    EXPECT_EQ(done, 1);
}

TEST(TaskGroup, ATaskRunThroughTheGroupEndsWithItsCallerOrWithTheGroup) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    TaskGroup group(loop.executor(), loop.logger());
    auto answer = [](Clock& clock) -> Async<int> {
        co_await clock.sleep(1s);
        co_return 42;
    };
    auto failing = [](Clock& clock) -> Async<int> {
        co_await clock.sleep(1s);
        throw std::runtime_error("refused");
    };
    // Its result and its error come back to the caller, and it runs with the caller's priority.
    EXPECT_EQ(loop.run_task(group.run(answer(loop.clock()), "an answer")), 42);
    EXPECT_THROW(loop.run_task(group.run(failing(loop.clock()), "a refusal")), std::runtime_error);
    auto priority = []() -> Async<Priority> { co_return priority_of(co_await asio::this_coro::executor); };
    EXPECT_EQ(loop.run_task(with_priority(Priority::urgent, group.run(priority(), "a marked task"))), Priority::urgent);

    // The caller cut short by a time-out: the task is cancelled, and waited for.
    int done = 0;
    auto caller = [&]() -> Async<bool> {
        auto nap_through_group = group.run(nap(loop.clock(), 1h, done), "a long nap");
        co_return co_await with_timeout(loop.clock(), std::move(nap_through_group), 5s);
    };
    EXPECT_FALSE(loop.run_task(caller()));
    loop.run_for(2h);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(group.running(), 0u);

    // The group ended under a caller: the caller hears Cancelled.
    bool cancelled = false;
    auto waiting = [&]() -> Async<void> {
        try {
            co_await group.run(nap(loop.clock(), 1h, done), "a nap cut by the end");
        } catch (const Cancelled&) {
            cancelled = true;
        }
    };
    spawn(loop.executor(), waiting(), "a caller");
    loop.run_for(1s);
    loop.run_task(group.end());
    loop.run_until_idle();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(done, 0);
}

// The loop torn down with the tasks suspended, the group and the owner let go of first: each task's
// frame goes with the loop, and the owner is still there as it goes. A caller waiting for a task
// of the group (as a listener call waits for a punishment's retries) goes too, and nothing is left
// holding anything once the loop is gone.
TEST(TaskGroup, TheOwnerOutlivesTheFramesOfItsTasksWhenTheLoopIsTornDownUnderThem) {
    std::optional<bool> owner_there;
    std::weak_ptr<void> gone;
    std::weak_ptr<void> caller_gone;
    {
        EventLoop loop(EventLoop::Mode::virtual_time);
        {
            auto owner = std::make_shared<int>(7);
            gone = owner;
            TaskGroup group(loop.executor(), loop.logger());
            group.hold(owner);
            group.spawn(watched(loop.clock(), owner, owner_there), "a watched task");
            // The caller keeps what it is given (the owner too, as a listener call keeps its cog).
            auto kept = std::make_shared<std::shared_ptr<void>>(owner);
            caller_gone = kept;
            auto caller = [](TaskGroup& group, Clock& clock, std::shared_ptr<std::shared_ptr<void>> kept) -> Async<void> {
                int done = 0;
                co_await group.run(nap(clock, 1h, done), "a nap a caller waits for");
            };
            spawn(loop.executor(), caller(group, loop.clock(), std::move(kept)), "a caller");
            loop.run_for(1s);
        }
        EXPECT_FALSE(gone.expired()) << "the owner went while its task was suspended";
        EXPECT_FALSE(owner_there.has_value());
    }
    ASSERT_TRUE(owner_there.has_value());
    EXPECT_TRUE(*owner_there) << "the owner went before its task's frame";
    EXPECT_TRUE(caller_gone.expired()) << "the caller outlived the loop, holding what it holds";
    EXPECT_TRUE(gone.expired()) << "the owner outlived the loop";
}

}  // namespace task_group_test
