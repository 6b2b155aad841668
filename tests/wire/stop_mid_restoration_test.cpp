// The runner killed (SIGKILL) while the owner's restoration of 60 channels is half done, as Discord
// makes one of them and before the runner reads the answer; started again on the same data folder
// against the same Discord, which outlived it. The restoration goes on from where it was: every
// channel once, each made by one request, and its message ends with the whole result.
#include "tests/support/discord_read.hpp"
#include "tests/wire/runner_process.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using host::json;
using host::Snowflake;

namespace {

constexpr const char* kRestoredTitle = "<:check:1328304584464273449> Server Restored Successfully";

class StopMidRestoration : public wire_test::RunnerFixture {
protected:
    // The restoration's message: its embed once it has one (null before).
    json restoration_embed() {
        for (const json& message : discord.messages(g.text)) {
            if (message.value("content", "").find("Restoring from backup") == std::string::npos) continue;
            return message["embeds"].empty() ? json(nullptr) : message["embeds"][0];
        }
        return nullptr;
    }
    std::size_t present(const std::vector<std::string>& names) {
        std::multiset<std::string> now;
        for (const auto& channel : discord.channels(g.guild)) now.insert(channel.value("name", ""));
        std::size_t count = 0;
        for (const auto& name : names) count += now.count(name) > 0;
        return count;
    }
};

TEST_F(StopMidRestoration, ARestorationOf60ChannelsKilledMidWayIsFinishedAtTheStart) {
    std::vector<std::string> names;
    std::vector<Snowflake> gone;
    for (int i = 0; i < 60; ++i) {
        names.push_back(fmt::format("r-{}", i));
        gone.push_back(discord.create_channel(g.guild, emulator::ChannelSpec(names.back())));
    }
    testing_support::write_file(
        config_file(), fmt::format(R"({{"enabled": true, "punishment": "ban", "log_channel_id": {}}})", g.text));
    auto first = run_live(discord.token(bot), ready);
    ASSERT_FALSE(first->exited()) << first->err();
    auto owner = discord.actor(g.owner);
    owner.send_message(g.text, "!dovaraze backup create");
    const auto backup = folder.path() / "data" / "backups" / fmt::format("backup_{}.json", g.guild);
    // The first backup reads the last messages of sixty channels, within the rate limits.
    ASSERT_TRUE(loop.run_until([&] { return std::filesystem::exists(backup); }, 120s)) << first->out();
    loop.run_for(1s);
    for (Snowflake channel : gone) owner.delete_channel(channel);
    loop.run_for(2s);

    // The thirtieth channel is made by Discord; the runner is killed before it reads the answer.
    const std::string creations = fmt::format("/api/v10/guilds/{}/channels", g.guild);
    int made = 0;
    rest_front.before_answering([&](const emulator::wire::ReceivedRequest& request, int status) -> double {
        if (request.method != "POST" || request.target != creations || status / 100 != 2 || ++made != 30) return 0;
        first->kill();
        return 0;
    });
    owner.send_message(g.text, "!dovaraze backup restore");
    loop.run_for(3s);
    owner.send_message(g.text, "confirm");
    ASSERT_TRUE(loop.run_until([&] { return first->exited(); }, 180s)) << first->out();
    rest_front.before_answering(nullptr);
    ASSERT_EQ(made, 30);
    ASSERT_TRUE(restoration_embed().is_null());

    loop.run_for(2s);
    auto second = run_live(discord.token(bot), ready);
    ASSERT_FALSE(second->exited()) << second->err();
    ASSERT_TRUE(loop.run_until([&] { return !restoration_embed().is_null(); }, 180s))
        << "the restoration was neither finished nor told\n"
        << second->out();
    loop.run_for(5s);

    std::map<std::string, std::size_t> made_by_bot;
    for (const auto* entry : discord.journal().find("POST", "/guilds/{guild_id}/channels"))
        if (entry->from_bot && entry->status / 100 == 2) ++made_by_bot[entry->response.value("name", "")];
    std::multiset<std::string> now;
    for (const auto& channel : discord.channels(g.guild)) now.insert(channel.value("name", ""));
    for (const std::string& name : names) {
        EXPECT_EQ(now.count(name), 1u) << name;
        EXPECT_EQ(made_by_bot[name], 1u) << name;
    }
    const json embed = restoration_embed();
    EXPECT_EQ(embed.value("title", ""), kRestoredTitle) << embed;
    EXPECT_NE(embed.value("description", "").find("• Created 60 channels"), std::string::npos) << embed;
    second->terminate();
    loop.run_until([&] { return second->exited(); }, 60s);
}

}  // namespace
