// One bot split between two processes by shards, each with its own data folder, against the same
// Discord over loopback sockets: each process hears, protects and keeps the files of its own
// shard's guilds only.
#include "emulator/wire/gateway_front.hpp"
#include "emulator/wire/rest_front.hpp"
#include "host/models.hpp"
#include "tests/support/wire_bot.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using host::Snowflake;
using testing_support::WireBot;

namespace {

bool banned(emulator::Discord& discord, Snowflake guild, Snowflake user) {
    for (const auto& ban : discord.bans(guild))
        if (ban["user"]["id"] == std::to_string(user)) return true;
    return false;
}

}  // namespace

TEST(SplitBot, TwoProcessesEachProtectTheirOwnShardsGuilds) {
    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    emulator::Discord discord{loop.clock(), loop.executor()};
    const Snowflake bot_user = discord.create_bot("DovaRaze");
    // Two guilds a millisecond apart: their ids' timestamps, and so their shards of two, differ.
    emulator::StandardGuild guilds[2];
    guilds[0] = discord.standard_guild(bot_user);
    do {
        loop.run_for(1ms);
        guilds[1] = discord.standard_guild(bot_user);
    } while ((guilds[1].guild >> 22) % 2 == (guilds[0].guild >> 22) % 2);
    if ((guilds[0].guild >> 22) % 2 == 1) std::swap(guilds[0], guilds[1]);
    const Snowflake attacker = discord.create_user("mallory");
    std::vector<std::vector<Snowflake>> doomed(2);
    for (int s = 0; s < 2; ++s) {
        discord.add_member(guilds[s].guild, attacker, {guilds[s].admin_role});
        for (int i = 0; i < 4; ++i)
            doomed[s].push_back(discord.create_channel(guilds[s].guild, emulator::ChannelSpec("room-" + std::to_string(i))));
    }

    const auto certificate = emulator::wire::make_test_certificate();
    emulator::wire::RestFront rest_front(discord, loop.executor(), certificate);
    rest_front.start();
    emulator::wire::GatewayFront gateway_front(discord, certificate);
    using host::transport::ShardRange;
    WireBot process[2] = {{loop, discord, bot_user, certificate, rest_front.api_base(), ShardRange{0, 0, 2}},
                          {loop, discord, bot_user, certificate, rest_front.api_base(), ShardRange{1, 1, 2}}};
    ASSERT_TRUE(loop.run_until([&] { return process[0].bot->is_ready() && process[1].bot->is_ready(); }, 60s));
    for (int s = 0; s < 2; ++s) {
        // Each process caches its own shard's guild, and not the other.
        EXPECT_TRUE(process[s].bot->get_guild(guilds[s].guild)) << s;
        EXPECT_FALSE(process[s].bot->get_guild(guilds[1 - s].guild)) << s;
        process[s].protect(guilds[s].guild, guilds[s].text);
    }

    // The attack on shard 1's guild is met by the second process alone.
    for (Snowflake channel : doomed[1]) {
        try {
            discord.actor(attacker).delete_channel(channel);
        } catch (const std::exception&) {
            break;  // banned by then
        }
        loop.run_for(2s);
    }
    loop.run_for(30s);
    EXPECT_TRUE(banned(discord, guilds[1].guild, attacker));
    EXPECT_FALSE(banned(discord, guilds[0].guild, attacker));
    EXPECT_TRUE(process[1].extension_log->contains(std::to_string(attacker)));
    EXPECT_FALSE(process[0].extension_log->contains(std::to_string(attacker)));

    // Then the attack on shard 0's guild, by the first.
    for (Snowflake channel : doomed[0]) {
        try {
            discord.actor(attacker).delete_channel(channel);
        } catch (const std::exception&) {
            break;
        }
        loop.run_for(2s);
    }
    loop.run_for(30s);
    EXPECT_TRUE(banned(discord, guilds[0].guild, attacker));
    EXPECT_TRUE(process[0].extension_log->contains(std::to_string(attacker)));

    // Each process's files are its own guild's.
    for (int s = 0; s < 2; ++s) {
        loop.run_task(static_cast<dovaraze::DovaRaze&>(*process[s].bot->get_cog("DovaRaze")).configs().save_all_configs());
        const auto files = testing_support::listing(process[s].data.path() / "config");
        EXPECT_NE(std::find(files.begin(), files.end(), std::to_string(guilds[s].guild) + "_config.json"), files.end()) << s;
        EXPECT_EQ(std::find(files.begin(), files.end(), std::to_string(guilds[1 - s].guild) + "_config.json"), files.end()) << s;
    }
    for (auto& p : process) p.bot->close();
    loop.run_until_idle();
}
