// The bot held for a minute and a half while an administrator deletes three channels: its loop held
// on virtual time (nothing of the bot runs while the deletions are made and the time passes), and
// the runner as a process stopped with SIGSTOP on a real clock. Whether the connection stayed open
// (the events waiting in it), Discord closed it and the session resumed (the events replayed), or
// the session timed out (the events read late, then a new session identified), the administrator is
// banned and each channel made again once, with one summary in the log channel and one alert to the
// owner.
#include "emulator/wire/gateway_front.hpp"
#include "emulator/wire/rest_front.hpp"
#include "tests/support/discord_read.hpp"
#include "tests/support/report_titles.hpp"
#include "tests/support/wire_bot.hpp"
#include "tests/wire/runner_process.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using host::Snowflake;
using testing_support::kOwnerAlertTitle;
using testing_support::kSummaryTitle;

namespace freeze_test {

constexpr auto kHold = 90s;

const std::vector<std::string> kNames = {"x-0", "x-1", "x-2"};

std::size_t titled(emulator::Discord& discord, Snowflake channel, const std::string& title) {
    return static_cast<std::size_t>(std::ranges::count(testing_support::embed_titles(discord, channel), title));
}

std::size_t named(emulator::Discord& discord, Snowflake guild, const std::string& name) {
    const auto channels = discord.channels(guild);
    return static_cast<std::size_t>(
        std::count_if(channels.begin(), channels.end(), [&](const auto& c) { return c.value("name", "") == name; }));
}

}  // namespace freeze_test

using namespace freeze_test;

TEST(Freeze, ANukeWhileTheLoopIsHeldIsBannedAndRepairedOnce) {
    enum class Connection { stays_open, closed_and_resumed, session_lost };
    struct Case {
        const char* what;
        Connection connection;
    };
    for (const Case& c : {Case{"the connection stays open", Connection::stays_open},
                          Case{"Discord closes it and the session resumes", Connection::closed_and_resumed},
                          Case{"the session times out", Connection::session_lost}}) {
        SCOPED_TRACE(c.what);
        host::EventLoop loop{host::EventLoop::Mode::virtual_time};
        emulator::Discord discord{loop.clock(), loop.executor()};
        const Snowflake bot_user = discord.create_bot("DovaRaze");
        const auto g = discord.standard_guild(bot_user);
        std::vector<Snowflake> doomed;
        for (const std::string& name : kNames)
            doomed.push_back(discord.create_channel(g.guild, emulator::ChannelSpec(name)));
        const Snowflake dm = testing_support::id_of(discord.actor(g.owner).open_dm(bot_user));

        const auto certificate = emulator::wire::make_test_certificate();
        emulator::wire::RestFront rest_front(discord, loop.executor(), certificate);
        rest_front.start();
        emulator::wire::GatewayFront gateway_front(discord, certificate);
        testing_support::WireBot process(loop, discord, bot_user, certificate, rest_front.api_base());
        ASSERT_TRUE(loop.run_until([&] { return process.bot->is_ready(); }, 60s));
        process.protect(g.guild, g.text);
        auto backup = [](testing_support::WireBot& p, host::GuildPtr guild) -> host::Async<void> {
            co_await p.cog().backup().create_backup(std::move(guild));
        };
        loop.run_task(backup(process, process.bot->get_guild(g.guild)));
        loop.run_for(15s);

        // Held: nothing of the bot runs from here until the loop runs again, ninety seconds on.
        // Closed before the deletions, the connection never carries their events, and the resume
        // replays them; the session timed out after them, the bot reads them before its close.
        if (c.connection == Connection::closed_and_resumed) gateway_front.close_connections(4000);
        for (Snowflake channel : doomed) discord.actor(g.admin).delete_channel(channel);
        if (c.connection == Connection::session_lost)
            boost::asio::post(loop.executor(), [&] { gateway_front.close_connections(4009, "Session timed out."); });
        loop.clock().advance_to(loop.clock().monotonic() + std::chrono::duration<double>(kHold).count());

        loop.run_until([&] { return testing_support::is_banned(discord, g.guild, g.admin); }, 60s);
        EXPECT_TRUE(testing_support::is_banned(discord, g.guild, g.admin));
        loop.run_until([&] { return titled(discord, g.text, kSummaryTitle) > 0 && titled(discord, dm, kOwnerAlertTitle) > 0; },
                       180s);
        loop.run_for(60s);
        for (const std::string& name : kNames) EXPECT_EQ(named(discord, g.guild, name), 1u) << name;
        EXPECT_EQ(titled(discord, g.text, kSummaryTitle), 1u);
        EXPECT_EQ(titled(discord, dm, kOwnerAlertTitle), 1u);
        EXPECT_EQ(discord.journal().count("PUT", "/guilds/{guild_id}/bans/{user_id}"), 1u);
        if (c.connection == Connection::closed_and_resumed) EXPECT_EQ(gateway_front.stats().resumes, 1);
        if (c.connection == Connection::session_lost) EXPECT_EQ(gateway_front.stats().identifies, 2);
        process.bot->close();
        loop.run_until_idle();
    }
}

namespace freeze_test {

class RunnerFreeze : public wire_test::RunnerFixture {};

}  // namespace freeze_test

// On a real clock, the runner as a process: stopped with SIGSTOP a moment before the deletions and
// let go with SIGCONT ninety seconds later.
TEST_F(RunnerFreeze, ANukeWhileTheRunnerIsStoppedIsBannedAndRepairedOnce) {
    std::vector<Snowflake> doomed;
    for (const std::string& name : kNames) doomed.push_back(discord.create_channel(g.guild, emulator::ChannelSpec(name)));
    testing_support::write_file(config_file(),
                                fmt::format(R"({{"enabled": true, "punishment": "ban", "log_channel_id": {}}})", g.text));
    const Snowflake dm = testing_support::id_of(discord.actor(g.owner).open_dm(bot));
    auto runner = run_live(discord.token(bot), ready);
    ASSERT_FALSE(runner->exited()) << runner->err();
    discord.actor(g.owner).send_message(g.text, "!dovaraze backup create");
    const auto backup = folder.path() / "data" / "backups" / fmt::format("backup_{}.json", g.guild);
    ASSERT_TRUE(loop.run_until([&] { return std::filesystem::exists(backup); }, 30s)) << runner->out();
    loop.run_for(2s);

    ASSERT_EQ(::kill(runner->pid(), SIGSTOP), 0);
    loop.run_for(1s);
    for (Snowflake channel : doomed) discord.actor(g.admin).delete_channel(channel);
    loop.run_for(kHold - 1s);
    ASSERT_EQ(::kill(runner->pid(), SIGCONT), 0);

    EXPECT_TRUE(loop.run_until([&] { return testing_support::is_banned(discord, g.guild, g.admin); }, 60s))
        << runner->out();
    loop.run_until([&] { return titled(discord, g.text, kSummaryTitle) > 0 && titled(discord, dm, kOwnerAlertTitle) > 0; },
                   120s);
    loop.run_for(10s);
    for (const std::string& name : kNames) EXPECT_EQ(named(discord, g.guild, name), 1u) << name;
    EXPECT_EQ(titled(discord, g.text, kSummaryTitle), 1u);
    EXPECT_EQ(titled(discord, dm, kOwnerAlertTitle), 1u);
    runner->terminate();
    loop.run_until([&] { return runner->exited(); }, 60s);
}
