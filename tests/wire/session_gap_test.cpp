// Over loopback sockets, Discord invalidates the bot's session and it has to identify anew: the
// deletions made meanwhile never reach it as events, yet the attacker is counted and banned.
#include "emulator/wire/gateway_front.hpp"
#include "emulator/wire/rest_front.hpp"
#include "tests/support/discord_read.hpp"
#include "tests/support/wire_bot.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using host::Snowflake;

TEST(SessionGap, DeletionsWhileTheSessionIdentifiesAnewAreCountedAndTheAttackerBanned) {
    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    emulator::Discord discord{loop.clock(), loop.executor()};
    const Snowflake bot_user = discord.create_bot("DovaRaze");
    const auto g = discord.standard_guild(bot_user);
    std::vector<Snowflake> doomed;
    for (int i = 0; i < 3; ++i)
        doomed.push_back(discord.create_channel(g.guild, emulator::ChannelSpec("room-" + std::to_string(i))));

    const auto certificate = emulator::wire::make_test_certificate();
    emulator::wire::RestFront rest_front(discord, loop.executor(), certificate);
    rest_front.start();
    emulator::wire::GatewayFront gateway_front(discord, certificate);
    testing_support::WireBot process(loop, discord, bot_user, certificate, rest_front.api_base());
    ASSERT_TRUE(loop.run_until([&] { return process.bot->is_ready(); }, 60s));
    process.protect(g.guild, g.text);
    loop.run_for(15s);

    // Not resumable: the client waits 1 to 5 s before it identifies again.
    gateway_front.send_invalid_session(false);
    loop.run_for(200ms);
    for (Snowflake channel : doomed) discord.actor(g.admin).delete_channel(channel);
    ASSERT_TRUE(loop.run_until([&] { return gateway_front.stats().identifies == 2; }, 10s));
    loop.run_until([&] { return testing_support::is_banned(discord, g.guild, g.admin); }, 30s);

    EXPECT_TRUE(testing_support::is_banned(discord, g.guild, g.admin));
    EXPECT_TRUE(process.extension_log->contains(fmt::format(
        "DovaRaze: Counted 3 actions in guild {} whose events were lost while the gateway session was renewed",
        g.guild)));
    process.bot->close();
    loop.run_until_idle();
}

// The path to the gateway stops passing anything, without a reset, for as long as the bot takes to
// find its connection dead (a heartbeat unacknowledged and nothing read since); meanwhile an
// administrator deletes three channels. The bot resumes the session on a new connection and Discord
// replays the deletions, over a minute after they were made. Nothing of the bot was held and no
// entry was pushed (the bot reads the audit log): the resume tells where the silence began, what
// was done since is read back, and the administrator is banned.
TEST(SessionGap, DeletionsReplayedOverAMinuteLateAreCountedAndTheAttackerBanned) {
    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    emulator::Discord discord{loop.clock(), loop.executor()};
    const Snowflake bot_user = discord.create_bot("DovaRaze");
    const auto g = discord.standard_guild(bot_user);
    discord.withhold_dispatch("GUILD_AUDIT_LOG_ENTRY_CREATE", bot_user);
    std::vector<Snowflake> doomed;
    for (int i = 0; i < 3; ++i)
        doomed.push_back(discord.create_channel(g.guild, emulator::ChannelSpec("room-" + std::to_string(i))));

    const auto certificate = emulator::wire::make_test_certificate();
    emulator::wire::RestFront rest_front(discord, loop.executor(), certificate);
    rest_front.start();
    // Heartbeats this far apart find a dead connection more than a minute after it went silent.
    emulator::wire::GatewayFront gateway_front(discord, certificate, {.heartbeat_interval = 75s});
    testing_support::WireBot process(loop, discord, bot_user, certificate, rest_front.api_base());
    ASSERT_TRUE(loop.run_until([&] { return process.bot->is_ready(); }, 60s));
    process.protect(g.guild, g.text);
    loop.run_for(15s);

    gateway_front.stall_connections();
    loop.run_for(1s);
    for (Snowflake channel : doomed) discord.actor(g.admin).delete_channel(channel);
    ASSERT_TRUE(loop.run_until([&] { return gateway_front.stats().resumes == 1; }, 200s));
    loop.run_until([&] { return testing_support::is_banned(discord, g.guild, g.admin); }, 30s);

    EXPECT_TRUE(testing_support::is_banned(discord, g.guild, g.admin));
    EXPECT_EQ(gateway_front.stats().identifies, 1);
    EXPECT_EQ(discord.journal().count("PUT", "/guilds/{guild_id}/bans/{user_id}"), 1u);
    process.bot->close();
    loop.run_until_idle();
}
