// The runner on a data folder the kernel remounted read-only (its modes held as for a bot that is not
// root): it reads the history it finds, bans a nuker and repairs what they deleted from the backup it
// read, and the summary and the owner's alert say that what they state could not be kept. Started
// again once the folder takes writes, against the same Discord, it finishes in that start what the
// history never heard of, and does none of it twice.
#include "tests/support/discord_read.hpp"
#include "tests/support/report_titles.hpp"
#include "tests/support/disk_faults.hpp"
#include "tests/support/history_read.hpp"
#include "tests/wire/runner_process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using host::json;
using host::Snowflake;
using testing_support::kOwnerAlertTitle;
using testing_support::kPunishmentTitle;
using testing_support::kSummaryTitle;

namespace read_only_data_folder {
constexpr const char* kUnkept = "could not be written to the bot's history";

class ReadOnlyDataFolder : public wire_test::RunnerFixture {
protected:
    std::size_t titled(Snowflake channel, const std::string& title) {
        return static_cast<std::size_t>(std::ranges::count(testing_support::embed_titles(discord, channel), title));
    }
    // The last embed of that title in the channel, as text; empty when there is none.
    std::string text_of(Snowflake channel, const std::string& title) {
        std::string out;
        for (const json& embed : testing_support::embeds(discord, channel))
            if (embed.value("title", "") == title) out = embed.dump();
        return out;
    }
    std::size_t named(const std::string& name) {
        std::size_t n = 0;
        for (const auto& channel : discord.channels(g.guild)) n += channel.value("name", "") == name;
        return n;
    }
    std::filesystem::path data() const { return folder.path() / "data"; }
};

TEST_F(ReadOnlyDataFolder, ANukeIsRepairedAndTheNextStartFinishesItOnce) {
    const std::vector<std::string> names = {"x-0", "x-1", "x-2"};
    std::vector<Snowflake> doomed;
    for (const auto& name : names) doomed.push_back(discord.create_channel(g.guild, emulator::ChannelSpec(name)));
    testing_support::write_file(
        config_file(), fmt::format(R"({{"enabled": true, "punishment": "ban", "log_channel_id": {}}})", g.text));
    const Snowflake dm = testing_support::id_of(discord.actor(g.owner).open_dm(bot));

    auto first = run_live(discord.token(bot), ready);
    ASSERT_FALSE(first->exited()) << first->err();
    discord.actor(g.owner).send_message(g.text, "!dovaraze backup create");
    const auto backup = data() / "backups" / fmt::format("backup_{}.json", g.guild);
    ASSERT_TRUE(loop.run_until([&] { return std::filesystem::exists(backup); }, 30s)) << first->out();
    loop.run_for(1s);
    first->terminate();
    ASSERT_TRUE(loop.run_until([&] { return first->exited(); }, 60s));

    {
        testing_support::ReadOnlyFolder read_only(data());
        modes = testing_support::Modes::held;
        auto second = run_live(discord.token(bot), ready);
        ASSERT_FALSE(second->exited()) << second->err();
        for (Snowflake channel : doomed) discord.actor(g.admin).delete_channel(channel);
        loop.run_until([&] { return titled(g.text, kSummaryTitle) > 0 && titled(dm, kOwnerAlertTitle) > 0; }, 120s);
        loop.run_for(5s);
        EXPECT_TRUE(testing_support::is_banned(discord, g.guild, g.admin));
        for (const auto& name : names) EXPECT_EQ(named(name), 1u) << name << "\n" << second->out();
        EXPECT_NE(text_of(g.text, kSummaryTitle).find(kUnkept), std::string::npos) << second->out();
        EXPECT_NE(text_of(dm, kOwnerAlertTitle).find(kUnkept), std::string::npos);
        second->terminate();
        ASSERT_TRUE(loop.run_until([&] { return second->exited(); }, 60s));
        if (HasFailure()) return;
    }

    modes = testing_support::Modes::as_started;
    auto third = run_live(discord.token(bot), ready);
    ASSERT_FALSE(third->exited()) << third->err();
    // Once what the history never heard of is done: the punishment recorded, the losses closed.
    auto finished = [&] {
        const std::string intended = fmt::format(
            "SELECT count(*) AS n FROM intended_punishments WHERE actor = {} AND done_at IS NOT NULL", g.admin);
        return testing_support::history_rows(data(), intended)[0]["n"] == 1 &&
               testing_support::history_rows(data(), "SELECT count(*) AS n FROM losses WHERE state = 'made'")[0]["n"] ==
                   3;
    };
    EXPECT_TRUE(loop.run_until(finished, 120s)) << third->out();
    loop.run_for(10s);
    for (const auto& name : names) EXPECT_EQ(named(name), 1u) << name;
    EXPECT_EQ(discord.journal().count("PUT", fmt::format("/guilds/{}/bans/{}", g.guild, g.admin)), 1u);
    EXPECT_EQ(titled(g.text, kPunishmentTitle), 1u) << third->out();
    EXPECT_EQ(titled(g.text, kSummaryTitle), 1u);
    EXPECT_EQ(titled(dm, kOwnerAlertTitle), 1u);
    EXPECT_TRUE(testing_support::history_rows(data(), "SELECT * FROM losses WHERE state IN ('pinned', 'owed')").empty());
    third->terminate();
    loop.run_until([&] { return third->exited(); }, 60s);
}

}  // namespace read_only_data_folder
