// Two runners started on one data folder (an operator's mistake): the second refuses to start,
// with a line naming the folder and an exit code that is not 0, and only the first acts. A nuke
// then costs the attacker one ban, is reported once in the log channel and once to the owner, and
// each channel it took comes back once.
#include "tests/support/discord_read.hpp"
#include "tests/support/report_titles.hpp"
#include "tests/wire/runner_process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using host::Snowflake;
using testing_support::kOwnerAlertTitle;
using testing_support::kPunishmentTitle;
using testing_support::kSummaryTitle;

namespace one_bot_a_folder {

class OneBotAFolder : public wire_test::RunnerFixture {
protected:
    std::size_t titled(Snowflake channel, const std::string& title) {
        return static_cast<std::size_t>(std::ranges::count(testing_support::embed_titles(discord, channel), title));
    }
    std::size_t alerts() { return titled(testing_support::id_of(discord.actor(g.owner).open_dm(bot)), kOwnerAlertTitle); }
    std::size_t named(const std::string& name) {
        std::size_t count = 0;
        for (const auto& channel : discord.channels(g.guild)) count += channel.value("name", "") == name;
        return count;
    }
};

TEST_F(OneBotAFolder, ASecondRunnerOnTheFolderRefusesToStartAndOnlyTheFirstActs) {
    const std::vector<std::string> names = {"x-0", "x-1", "x-2"};
    std::vector<Snowflake> doomed;
    for (const auto& name : names) doomed.push_back(discord.create_channel(g.guild, emulator::ChannelSpec(name)));
    testing_support::write_file(
        config_file(), fmt::format(R"({{"enabled": true, "punishment": "ban", "log_channel_id": {}}})", g.text));

    auto first = run_live(discord.token(bot), ready);
    ASSERT_FALSE(first->exited()) << first->err();
    discord.actor(g.owner).send_message(g.text, "!dovaraze backup create");
    const auto backup = folder.path() / "data" / "backups" / fmt::format("backup_{}.json", g.guild);
    ASSERT_TRUE(loop.run_until([&] { return std::filesystem::exists(backup); }, 30s)) << first->out();
    loop.run_for(1s);

    auto second = run_live(discord.token(bot), ready);
    EXPECT_TRUE(second->exited()) << "the second runner started: " << second->out();
    EXPECT_NE(second->exit_code(), 0);
    const std::string data = (folder.path() / "data").string();
    EXPECT_NE(second->err().find("another bot is running on the data folder " + data), std::string::npos)
        << second->err();
    EXPECT_EQ(second->out().find("Ready as DovaRaze"), std::string::npos);

    for (Snowflake channel : doomed) discord.actor(g.admin).delete_channel(channel);
    loop.run_until([&] { return titled(g.text, kSummaryTitle) > 0 && alerts() > 0; }, 120s);
    loop.run_for(15s);

    EXPECT_TRUE(testing_support::is_banned(discord, g.guild, g.admin));
    EXPECT_EQ(discord.journal().count("PUT", "/guilds/{guild_id}/bans/{user_id}"), 1u);
    EXPECT_EQ(titled(g.text, kPunishmentTitle), 1u);
    for (const auto& name : names) EXPECT_EQ(named(name), 1u) << name;
    EXPECT_EQ(titled(g.text, kSummaryTitle), 1u) << first->out();
    EXPECT_EQ(alerts(), 1u);

    for (auto* runner : {first.get(), second.get()}) {
        if (runner->exited()) continue;
        runner->terminate();
        loop.run_until([&] { return runner->exited(); }, 60s);
    }
    EXPECT_EQ(first->exit_code(), 0) << first->err();
}

}  // namespace one_bot_a_folder
