// A guild's repair turn left while its holder waits for something else: others may have it
// meanwhile, and the holder, back, learns whether one did, even one that has gone by then.
#include "dovaraze/core/repair_turns.hpp"
#include "host/loop.hpp"
#include "host/spawn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

using namespace dovaraze;
using namespace std::chrono_literals;

namespace {

constexpr host::Snowflake kGuild = 1;

RepairTurns::Holder holder(RepairTurns::Work work) {
    RepairTurns::Holder who;
    who.work = work;
    return who;
}

// A restoration that takes the turn, leaves it for `away`, and comes back: whether another repair
// held it meanwhile, and when it held it again.
struct Return {
    std::optional<bool> another;
    double back_at = 0;
};

host::Async<void> leave_and_come_back(RepairTurns& turns, host::Clock& clock, host::Duration away, Return& out) {
    RepairTurns::Turn turn = co_await turns.take(kGuild, holder(RepairTurns::Work::restoration));
    turn.leave();
    co_await clock.sleep(away);
    out.another = co_await turn.back(host::Priority::low);
    out.back_at = clock.monotonic();
}

// A recovery that asks for the turn after `after`, and holds it for `length`.
host::Async<void> recovery(RepairTurns& turns, host::Clock& clock, host::Duration after, host::Duration length) {
    co_await clock.sleep(after);
    RepairTurns::Turn turn = co_await turns.take(kGuild, holder(RepairTurns::Work::recovery), host::Priority::high);
    co_await clock.sleep(length);
}

TEST(RepairTurns, AHolderBackFromAWaitLearnsWhetherAnotherRepairHeldTheTurnMeanwhile) {
    struct Case {
        const char* name;
        std::optional<host::Duration> recovery_after;
        host::Duration recovery_length;
        bool another;
        double back_after;  // seconds from the start
    };
    const Case cases[] = {
        {"nobody asks meanwhile", std::nullopt, 0s, false, 5.0},
        {"a recovery comes and goes meanwhile", 1s, 1s, true, 5.0},
        {"a recovery holds the turn as it comes back", 1s, 10s, true, 11.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::EventLoop loop(host::EventLoop::Mode::virtual_time);
        RepairTurns turns(loop.clock(), loop.executor());
        const double start = loop.clock().monotonic();
        Return out;
        host::spawn(loop.executor(), leave_and_come_back(turns, loop.clock(), 5s, out), "restoration");
        if (c.recovery_after)
            host::spawn(loop.executor(), recovery(turns, loop.clock(), *c.recovery_after, c.recovery_length), "recovery");
        loop.run_for(2s);
        // Away, it still wants the turn: the guild is not quiet.
        EXPECT_TRUE(turns.wanted(kGuild, RepairTurns::Work::restoration));
        EXPECT_FALSE(turns.quiet_now(kGuild));
        loop.run_for(30s);
        ASSERT_TRUE(out.another.has_value()) << "it never came back";
        EXPECT_EQ(*out.another, c.another);
        EXPECT_DOUBLE_EQ(out.back_at - start, c.back_after);
        EXPECT_TRUE(turns.quiet_now(kGuild));
    }
}

// A holder that left and ends before it comes back (its task cancelled meanwhile) leaves the guild
// quiet, and the turn free for the next repair.
TEST(RepairTurns, AHolderThatEndsWhileAwayLeavesTheGuildQuiet) {
    host::EventLoop loop(host::EventLoop::Mode::virtual_time);
    RepairTurns turns(loop.clock(), loop.executor());
    auto away_for_good = [](RepairTurns& turns) -> host::Async<void> {
        RepairTurns::Turn turn = co_await turns.take(kGuild, holder(RepairTurns::Work::restoration));
        turn.leave();
    };
    loop.run_task(away_for_good(turns));
    EXPECT_TRUE(turns.quiet_now(kGuild));
    Return out;
    loop.run_task(leave_and_come_back(turns, loop.clock(), 1s, out));
    EXPECT_EQ(out.another, false);
}

}  // namespace
