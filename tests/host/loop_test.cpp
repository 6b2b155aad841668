// The live driver of the loop: run() serves until stop(), whether or not anything is pending,
// and a stop that came first (a signal during start-up) ends the next run at once.
#include "host/loop.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace host;

TEST(LiveLoop, RunsUntilStoppedNotUntilTheWorkRunsOut) {
    EventLoop loop(EventLoop::Mode::real);
    std::vector<int> ran;
    asio::post(loop.context(), [&] { ran.push_back(1); });
    // Posted from another thread once the first handler is long done: a run that ended when its
    // work ran out would never see it.
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        asio::post(loop.context(), [&] {
            ran.push_back(2);
            loop.stop();
        });
    });
    loop.run();
    later.join();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(LiveLoop, AStopEndsTheRunAfterItsHandlerAndTheNextRunGoesOn) {
    EventLoop loop(EventLoop::Mode::real);
    std::vector<int> ran;
    asio::post(loop.context(), [&] {
        ran.push_back(1);
        loop.stop();
    });
    asio::post(loop.context(), [&] {
        ran.push_back(2);
        loop.stop();
    });
    loop.run();
    EXPECT_EQ(ran, (std::vector<int>{1}));
    loop.run();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(LiveLoop, AStopBeforeTheRunEndsItAtOnce) {
    EventLoop loop(EventLoop::Mode::real);
    bool ran = false;
    // The stop comes while another driver runs the loop, as a signal during start-up would.
    asio::post(loop.context(), [&] { loop.stop(); });
    loop.run_until_idle();
    asio::post(loop.context(), [&] {
        ran = true;
        loop.stop();
    });
    loop.run();
    ASSERT_FALSE(ran);
    // Spent: the run after it serves again.
    loop.run();
    EXPECT_TRUE(ran);
}
