// The read turn of one WebSocket connection on its own, on the virtual clock: the close reading for
// its answer, and the caller's read that begins beside it.
#include "host/loop.hpp"
#include "host/spawn.hpp"
#include "host/transport/read_turn.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace read_turn_test {

using namespace std::chrono_literals;
using host::Async;
using host::transport::ReadTurn;

// What a read begun beside the close took: the message handed over, or none.
struct Taken {
    bool done = false;
    bool behind_close = false;
    std::optional<std::string> message;
    bool held_then = false;  // the read held the turn once it was its
};

host::TaskHandle begin_read(host::EventLoop& loop, ReadTurn& turn, std::shared_ptr<Taken> out) {
    return host::spawn(loop.executor(), [](ReadTurn& turn, std::shared_ptr<Taken> out) -> Async<void> {
        ReadTurn::Read read(turn);
        out->behind_close = read.behind_close();
        const std::optional<ReadTurn::Message> handed = co_await read.handed_over(5s);
        if (handed) out->message = std::string(handed->bytes);
        out->held_then = turn.taken();
        out->done = true;
    }(turn, out), "read");
}

// What the close reads before a read begins is nobody's; the next is handed to the read that
// begins, and the turn with it. Nobody else reads meanwhile: try_read() stays out from the close's
// first read to the end of the read it handed over to, and a second close finds the turn taken.
TEST(ReadTurnTest, AReadBegunWhileTheCloseReadsTakesTheNextMessageAndTheTurn) {
    host::EventLoop loop(host::EventLoop::Mode::virtual_time);
    ReadTurn turn(loop.clock());
    auto taken = std::make_shared<Taken>();
    {
        ReadTurn::CloseRead close(turn);
        ASSERT_TRUE(close.holds());
        EXPECT_TRUE(turn.taken());
        EXPECT_FALSE(close.hand_over({"before", false}));
        begin_read(loop, turn, taken);
        loop.run_until_idle();
        EXPECT_TRUE(taken->behind_close);
        EXPECT_FALSE(taken->done);
        EXPECT_TRUE(close.hand_over({"next", false}));
        EXPECT_TRUE(turn.taken());
        EXPECT_FALSE(ReadTurn::CloseRead(turn).holds());
    }
    EXPECT_TRUE(turn.taken()) << "the read holds the turn it was handed";
    loop.run_until_idle();
    EXPECT_TRUE(taken->done);
    EXPECT_EQ(taken->message, "next");
    EXPECT_TRUE(taken->held_then);
    EXPECT_FALSE(turn.taken());
}

// A close that ends with nothing handed over (its answer came) leaves the read behind it to read on
// itself, holding the turn; a read cancelled while it waits leaves the close reading on.
TEST(ReadTurnTest, AReadBehindACloseThatEndsEmptyHandedReadsOnItself) {
    host::EventLoop loop(host::EventLoop::Mode::virtual_time);
    ReadTurn turn(loop.clock());
    auto taken = std::make_shared<Taken>();
    {
        ReadTurn::CloseRead close(turn);
        auto cancelled = begin_read(loop, turn, std::make_shared<Taken>());
        loop.run_until_idle();
        cancelled.cancel();
        loop.run_until_idle();
        EXPECT_FALSE(close.hand_over({"nobody's", false}));
        begin_read(loop, turn, taken);
        loop.run_until_idle();
    }
    loop.run_until_idle();
    EXPECT_TRUE(taken->done);
    EXPECT_EQ(taken->message, std::nullopt);
    EXPECT_TRUE(taken->held_then);
    EXPECT_FALSE(turn.taken());
}

}  // namespace read_turn_test
