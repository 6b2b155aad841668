// An account in several guilds: its members share the account's one user, so what one guild's
// events say of the account is what every membership reads, and no membership outlives it.
#include "tests/host/fakes.hpp"

#include "host/bot.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"

#include <gtest/gtest.h>

// Named, not anonymous: the host tests build as one unit, beside bot_test.cpp's helpers.
namespace shared_account_test {

using namespace host;
using host_test::FakeGateway;
using host_test::FakeRest;

constexpr Snowflake kBot = 900;
constexpr Snowflake kGuildA = 100;
constexpr Snowflake kGuildB = 200;
constexpr Snowflake kAlice = 901;

json user_json(Snowflake id, const std::string& name, json global_name = nullptr) {
    return {{"id", std::to_string(id)}, {"username", name},     {"global_name", std::move(global_name)},
            {"discriminator", "0"},     {"avatar", nullptr},    {"bot", id == kBot}};
}

json member_json(Snowflake guild, json user, json nick = nullptr) {
    return {{"guild_id", std::to_string(guild)}, {"user", std::move(user)}, {"nick", std::move(nick)},
            {"roles", json::array()},           {"joined_at", "2025-01-01T00:00:00+00:00"}};
}

json guild_json(Snowflake id) {
    json everyone = {{"id", std::to_string(id)}, {"name", "@everyone"}, {"position", 0}, {"permissions", "1024"}};
    return {{"id", std::to_string(id)},
            {"name", "Guild " + std::to_string(id)},
            {"owner_id", std::to_string(kBot)},
            {"roles", json::array({everyone})},
            {"channels", json::array()},
            {"members", json::array({member_json(id, user_json(kBot, "warden")), member_json(id, user_json(kAlice, "alice"))})}};
}

struct SharedAccount : ::testing::Test {
    EventLoop loop{EventLoop::Mode::virtual_time};
    FakeRest rest;
    FakeGateway gateway;
    Bot bot{loop, rest, gateway};

    void SetUp() override {
        bot.connect();
        json guilds = json::array();
        for (Snowflake g : {kGuildA, kGuildB}) guilds.push_back({{"id", std::to_string(g)}, {"unavailable", true}});
        gateway.emit("READY", {{"user", user_json(kBot, "warden")}, {"guilds", guilds}});
        gateway.emit("GUILD_CREATE", guild_json(kGuildA));
        gateway.emit("GUILD_CREATE", guild_json(kGuildB));
        loop.run_until_idle();
    }
    MemberPtr alice_in(Snowflake guild) { return bot.get_guild(guild)->get_member(kAlice); }
};

// A rename seen in one guild's member update is the account's: the other guild's member and the
// bot's user cache read it at once, while the update's `before` keeps the account as it was.
TEST_F(SharedAccount, OneGuildsUpdateIsEveryMembershipsAccount) {
    MemberPtr in_a = alice_in(kGuildA);
    MemberPtr in_b = alice_in(kGuildB);
    ASSERT_TRUE(in_a && in_b);
    EXPECT_EQ(in_a->user(), in_b->user());
    EXPECT_EQ(in_a->user(), bot.get_user(kAlice));

    std::vector<std::pair<std::string, std::string>> seen;  // before, after
    bot.add_listener<MemberPtr, MemberPtr>("member_update", [&seen](MemberPtr before, MemberPtr after) -> Async<void> {
        seen.emplace_back(before->display_name() + "/" + before->user()->name,
                          after->display_name() + "/" + after->user()->name);
        co_return;
    });
    gateway.emit("GUILD_MEMBER_UPDATE", member_json(kGuildA, user_json(kAlice, "alice2", "Alice"), "ally"));
    loop.run_until_idle();

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "alice/alice");
    EXPECT_EQ(seen[0].second, "ally/alice2");
    // The nickname is guild A's own; the names are the account's.
    EXPECT_EQ(in_b->display_name(), "Alice");
    EXPECT_EQ(in_b->user()->name, "alice2");
    EXPECT_EQ(in_b->to_string(), "alice2");
    EXPECT_EQ(in_b->nick(), std::nullopt);
    EXPECT_EQ(in_b->mention(), "<@901>");
}

// Leaving one guild takes neither the account nor the other membership with it, and a member a
// listener still holds after its removal reads its account as the cache keeps updating it.
TEST_F(SharedAccount, AMembershipRemovedKeepsTheAccount) {
    MemberPtr removed;
    bot.add_listener<MemberPtr>("member_remove", [&removed](MemberPtr member) -> Async<void> {
        removed = member;
        co_return;
    });
    gateway.emit("GUILD_MEMBER_REMOVE", {{"guild_id", std::to_string(kGuildA)}, {"user", user_json(kAlice, "alice")}});
    loop.run_until_idle();
    ASSERT_TRUE(removed);
    EXPECT_FALSE(alice_in(kGuildA));
    MemberPtr in_b = alice_in(kGuildB);
    ASSERT_TRUE(in_b);
    EXPECT_EQ(removed->user(), in_b->user());

    gateway.emit("GUILD_MEMBER_UPDATE", member_json(kGuildB, user_json(kAlice, "alice3")));
    loop.run_until_idle();
    EXPECT_EQ(removed->user()->name, "alice3");
    EXPECT_EQ(removed->display_name(), "alice3");
    EXPECT_EQ(bot.get_user(kAlice), in_b->user());

    // Gone from both guilds, the member held still has its user.
    gateway.emit("GUILD_MEMBER_REMOVE", {{"guild_id", std::to_string(kGuildB)}, {"user", user_json(kAlice, "alice3")}});
    loop.run_until_idle();
    EXPECT_FALSE(alice_in(kGuildB));
    EXPECT_EQ(in_b->to_string(), "alice3");
    EXPECT_EQ(in_b->guild_id(), kGuildB);
}

}  // namespace shared_account_test
