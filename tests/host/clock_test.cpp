#include "host/loop.hpp"
#include "host/spawn.hpp"
#include "host/timeout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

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

// What Discord's answers say of the clock (each as Discord's time less the clock's had it not moved,
// the machine's clock perhaps stepped first): one answer dated off moves nothing, nor do answers
// that disagree among themselves or are broken by one that agrees; three in a row that agree step
// the clock to them. A step of the machine's own clock is followed only once Discord's answers
// confirm it.
TEST(DiscordTime, OnlyAnswersThatAgreeMoveTheClock) {
    struct Case {
        const char* name;
        double machine_step;
        std::vector<double> answers;
        double moved;
    };
    const Case cases[] = {
        {"one answer two minutes behind", 0, {-120}, 0},
        {"one three minutes ahead among right ones", 0, {0, 180, 0, 0}, 0},
        {"two ahead, a right one, two ahead again", 0, {180, 180, 0, 180, 180}, 0},
        {"three that disagree among themselves", 0, {180, -120, 60}, 0},
        {"three a minute ahead that agree", 0, {60, 60.5, 59.8}, 60},
        {"the machine's clock jumps half an hour ahead, Discord's stays", 1800, {0, 0, 0}, 0},
        {"the machine's clock jumps half an hour ahead, Discord's answers confirm it", 1800, {1800, 1800, 1800},
         1800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop(EventLoop::Mode::virtual_time);
        Clock& clock = loop.clock();
        const double start = clock.time();
        const double began = clock.monotonic();
        // What the clock reads had nothing moved it.
        auto unmoved = [&] { return start + (clock.monotonic() - began); };
        loop.run_for(10s);
        if (c.machine_step != 0) clock.set_wall_time(clock.machine_time() + c.machine_step);
        EXPECT_DOUBLE_EQ(clock.time(), unmoved()) << "moved by the machine's clock alone";
        for (double answer : c.answers) {
            loop.run_for(1s);
            clock.keep_to(unmoved() + answer, 1.5);
        }
        EXPECT_NEAR(clock.time() - unmoved(), c.moved, 0.6);
    }
}

// A step tells the clock's listeners by how much it moved and since when the clock may have been
// off: the last answer that showed it right.
TEST(DiscordTime, AStepSaysSinceWhenTheClockWasOff) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    Clock& clock = loop.clock();
    std::vector<Clock::Step> steps;
    Clock::StepListener listening = clock.on_step([&steps](const Clock::Step& step) { steps.push_back(step); });
    loop.run_for(10s);
    clock.keep_to(clock.time(), 1.5);
    const double right_at = clock.time();
    for (int i = 0; i < Clock::kAgreeingAnswers; ++i) {
        loop.run_for(5s);
        clock.keep_to(clock.time() - 600, 1.5);
    }
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_NEAR(steps[0].by, -600, 1e-6);
    EXPECT_NEAR(steps[0].since, right_at - 600, 1e-6);
    EXPECT_EQ(steps[0].answers, Clock::kAgreeingAnswers);
    // Dropped with its handle.
    listening = Clock::StepListener();
    for (int i = 0; i < Clock::kAgreeingAnswers; ++i) clock.keep_to(clock.time() + 600, 1.5);
    EXPECT_EQ(steps.size(), 1u);
}

// The clock is confirmed once Discord's answers have shown it right (one that agrees) or it has
// stepped to the time several agree on; never by answers that do not agree among themselves. A
// process started anew on the machine knows nothing of them again, and reads the machine's clock.
TEST(DiscordTime, OnlyAnswersThatAgreeConfirmTheClock) {
    struct Case {
        const char* name;
        std::vector<double> answers;  // each as Discord's time less the clock's
        bool confirmed;
    };
    const Case cases[] = {
        {"no answer yet", {}, false},
        {"one answer that agrees", {0.4}, true},
        {"one answer half an hour ahead", {1800}, false},
        {"two that agree on half an hour ahead", {1800, 1800}, false},
        {"three that agree on half an hour ahead", {1800, 1800, 1800}, true},
        {"three that disagree among themselves", {1800, -600, 60}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop(EventLoop::Mode::virtual_time);
        Clock& clock = loop.clock();
        for (double answer : c.answers) {
            loop.run_for(1s);
            clock.keep_to(clock.machine_time() + answer, 1.5);
        }
        EXPECT_EQ(clock.confirmed(), c.confirmed);
        clock.start_again();
        EXPECT_FALSE(clock.confirmed());
        EXPECT_DOUBLE_EQ(clock.time(), clock.machine_time());
    }
}

// A wait for the confirmation ends as the answer that confirms it comes, the clock then reading
// Discord's time; one no answer confirms ends at its limit, unconfirmed.
TEST(DiscordTime, AWaitForTheConfirmationEndsWithItOrAtItsLimit) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    Clock& clock = loop.clock();
    const double began = clock.monotonic();
    struct Ended {
        bool done = false;
        bool confirmed = false;
        double at = 0;
    };
    auto wait = [](Clock& c, Duration limit, Ended& out) -> Async<void> {
        out.confirmed = co_await c.until_confirmed(limit);
        out.at = c.monotonic();
        out.done = true;
    };
    Ended unanswered;
    spawn(loop.executor(), wait(clock, 5s, unanswered), "waiting in vain");
    loop.run_for(10s);
    ASSERT_TRUE(unanswered.done);
    EXPECT_FALSE(unanswered.confirmed);
    EXPECT_DOUBLE_EQ(unanswered.at, began + 5);

    Ended answered;
    spawn(loop.executor(), wait(clock, 60s, answered), "waiting for Discord");
    const double discord_ahead = 1800;
    for (int i = 0; i < Clock::kAgreeingAnswers; ++i) {
        loop.run_for(2s);
        EXPECT_FALSE(answered.done);
        clock.keep_to(clock.machine_time() + discord_ahead, 1.5);
    }
    loop.run_until_idle();
    ASSERT_TRUE(answered.done);
    EXPECT_TRUE(answered.confirmed);
    EXPECT_NEAR(answered.at, began + 16, 1e-9);
    EXPECT_NEAR(clock.time(), clock.machine_time() + discord_ahead, 1e-6);
}
