// A user payload that cannot be read changes nothing of the account; whatever an account's
// discriminator holds, its default avatar is one of Discord's six.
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

// Discord's rule: a legacy discriminator modulo 5, else the id's creation time modulo 6. Text
// that is not a discriminator at all (or past any number) takes the id's rule, never an error.
TEST_F(UserUpdate, EveryDiscriminatorGivesADefaultAvatar) {
    constexpr Snowflake kId = (Snowflake{4321} << 22) | 7;  // 4321 % 6 == 1
    struct Case {
        const char* discriminator;
        const char* avatar;
    } cases[] = {{"1234", "4.png"},      {"0007", "2.png"}, {"0", "1.png"},
                 {"", "1.png"},          {"GUARD", "1.png"}, {"12ab", "1.png"},
                 {"99999999999999999999999", "1.png"}, {"-3", "1.png"}};
    for (const auto& c : cases) {
        gateway.emit("USER_UPDATE", {{"id", std::to_string(kId)}, {"username", "warden"}, {"discriminator", c.discriminator}});
        loop.run_until_idle();
        std::string url;
        EXPECT_NO_THROW(url = bot.user()->display_avatar().url()) << c.discriminator;
        EXPECT_TRUE(url.ends_with(std::string("/embed/avatars/") + c.avatar)) << c.discriminator << ": " << url;
    }
}

}  // namespace user_update_test
