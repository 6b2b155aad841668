// The light start of a listener's call, each way the build has: through co_spawn (any Boost) and,
// where the configure step chose it (Boost 1.81), on Asio's thread of execution directly. Each
// starts the task on a later turn (or at once, for the _now form on the thread), hands an error
// that escapes it to its handler, and keeps what the handler holds until the task ends.
#include "host/light_spawn.hpp"
#include "host/loop.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace host;

namespace {

struct ByCoSpawn {
    static constexpr const char* name = "ByCoSpawn";
    static constexpr bool now_starts_inside = false;
    template <class OnError>
    static void later(const Executor& e, Async<void> task, OnError on_error) {
        detail::spawn_light_by_co_spawn(e, std::move(task), std::move(on_error));
    }
    template <class OnError>
    static void now(const Executor& e, Async<void> task, OnError on_error) {
        detail::spawn_light_by_co_spawn(e, std::move(task), std::move(on_error));
    }
};

#if defined(HOST_LIGHT_SPAWN_ON_THREAD)
struct OnThread {
    static constexpr const char* name = "OnThread";
    static constexpr bool now_starts_inside = true;
    template <class OnError>
    static void later(const Executor& e, Async<void> task, OnError on_error) {
        detail::spawn_light_on_thread(e, std::move(task), std::move(on_error));
    }
    template <class OnError>
    static void now(const Executor& e, Async<void> task, OnError on_error) {
        detail::spawn_light_now_on_thread(e, std::move(task), std::move(on_error));
    }
};
using Ways = ::testing::Types<ByCoSpawn, OnThread>;
#else
using Ways = ::testing::Types<ByCoSpawn>;
#endif

struct WayName {
    template <class Way>
    static std::string GetName(int) {
        return Way::name;
    }
};

template <class Way>
class LightSpawn : public ::testing::Test {};
TYPED_TEST_SUITE(LightSpawn, Ways, WayName);

Async<void> note(std::vector<std::string>& seen, Clock& clock) {
    seen.push_back("started");
    co_await clock.sleep(1s);
    seen.push_back("ended");
}

Async<void> fail_after(Clock& clock) {
    co_await clock.sleep(1s);
    throw std::runtime_error("the listener failed");
}

TYPED_TEST(LightSpawn, StartsOnALaterTurnAndRunsToItsEnd) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    std::vector<std::string> seen;
    TypeParam::later(loop.executor(), note(seen, loop.clock()), [](std::exception_ptr) { FAIL(); });
    EXPECT_TRUE(seen.empty());
    loop.run_until_idle();
    EXPECT_EQ(seen, std::vector<std::string>{"started"});
    loop.run_for(2s);
    EXPECT_EQ(seen, (std::vector<std::string>{"started", "ended"}));
}

TYPED_TEST(LightSpawn, TheNowFormRunsInsideTheCallerUpToItsFirstWaitWhereItCan) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    std::vector<std::string> seen;
    TypeParam::now(loop.executor(), note(seen, loop.clock()), [](std::exception_ptr) { FAIL(); });
    EXPECT_EQ(seen.size(), TypeParam::now_starts_inside ? 1u : 0u);
    loop.run_for(2s);
    EXPECT_EQ(seen, (std::vector<std::string>{"started", "ended"}));
}

TYPED_TEST(LightSpawn, AnEscapingErrorGoesToItsHandlerWhichLivesUntilTheTaskEnds) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    for (const bool now : {false, true}) {
        SCOPED_TRACE(now ? "now" : "later");
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> watch = held;
        std::string error;
        auto on_error = [held = std::move(held), &error](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                error = x.what();
            }
        };
        if (now)
            TypeParam::now(loop.executor(), fail_after(loop.clock()), std::move(on_error));
        else
            TypeParam::later(loop.executor(), fail_after(loop.clock()), std::move(on_error));
        loop.run_until_idle();
        EXPECT_FALSE(watch.expired());
        loop.run_for(2s);
        EXPECT_EQ(error, "the listener failed");
        EXPECT_TRUE(watch.expired());
    }
}

}  // namespace
