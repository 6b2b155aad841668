// A user payload that cannot be read changes nothing of the account.
#include "tests/host/fakes.hpp"

#include "host/bot.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"

#include <gtest/gtest.h>

// Named, not anonymous: the host tests build as one unit.
namespace user_update_test {

using namespace host;

struct UserUpdate : ::testing::Test {
    EventLoop loop{EventLoop::Mode::virtual_time};
    host_test::FakeRest rest;
    host_test::FakeGateway gateway;
    Bot bot{loop, rest, gateway};
    void SetUp() override {
        bot.connect();
        gateway.emit("READY", {{"user", {{"id", "900"}, {"username", "warden"}, {"discriminator", "0"}}},
                               {"guilds", json::array()}});
        loop.run_until_idle();
    }
};

// The id is read after the name here: the name must not change when the id is unreadable.
TEST_F(UserUpdate, AnUnreadablePayloadChangesNothing) {
    gateway.emit_text("USER_UPDATE", R"({"username":"renamed","global_name":"R","id":"not a number"})");
    loop.run_until_idle();
    EXPECT_EQ(bot.user()->name, "warden");
    EXPECT_FALSE(bot.user()->global_name());

    gateway.emit_text("USER_UPDATE", R"({"username":"renamed","global_name":"R","id":"900"})");
    loop.run_until_idle();
    EXPECT_EQ(bot.user()->name, "renamed");
    EXPECT_EQ(bot.user()->global_name(), "R");
}

}  // namespace user_update_test
