// The demo over loopback sockets beside the demo in process: the channel nuke is stopped and
// recovered the same way, with the same texts, the same world left behind and the same files.
#include "apps/build_tree.hpp"
#include "emulator/cdn.hpp"
#include "scenarios/demo.hpp"
#include "tests/support/files.hpp"
#include "tests/support/history_read.hpp"
#include "tests/support/logs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using host::json;

struct Played {
    std::vector<std::string> narration;
    std::map<std::string, std::string> files;  // path under the data folder -> bytes
    json channels, roles, bans, members, log_messages;
    std::size_t extension_errors = 0;
    bool attacker_in_guild = true;
};

Played play(scenarios::DemoTransport transport) {
    testing_support::TempDir data;
    testing_support::CapturedLog host_log("host"), extension_log("vk_dovaraze");
    Played p;
    scenarios::DemoOptions o;
    o.transport = transport;
    o.data_folder = data.path();
    o.extension_dir = runner::library_dir();
    // What differs between two runs and says nothing of the outcome: the data folder's and the
    // local CDN's addresses, and the backup file's time on disk (the machine's clock).
    std::string cdn;
    auto same = [&](std::string text) {
        for (const std::string& place : {data.path().string(), cdn})
            for (auto at = text.find(place); !place.empty() && at != std::string::npos; at = text.find(place, at))
                text.replace(at, place.size(), "<here>");
        static const std::regex file_time("Latest: \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");
        return std::regex_replace(text, file_time, "Latest: <file time>");
    };
    o.say = [&](const std::string& line) { p.narration.push_back(same(line)); };
    o.heading = [&](const scenarios::Scenario& s) { p.narration.push_back("== " + s.name); };
    o.host_log = host_log.logger();
    o.extension_log = extension_log.logger();
    scenarios::Demo demo(o);
    cdn = demo.discord().cdn().base_url();
    auto failure = demo.start();
    EXPECT_FALSE(failure) << *failure;
    if (failure) return p;
    EXPECT_EQ(demo.play(), 2);
    demo.stop();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path())) {
        if (!entry.is_regular_file()) continue;
        const std::string name = std::filesystem::relative(entry.path(), data.path()).string();
        // The history as the facts it holds: its pages and the moments in it are the run's own.
        p.files[name] = entry.path() == testing_support::history_file(data.path())
                            ? testing_support::history_facts(data.path())
                            : same(testing_support::read_file(entry.path()));
    }
    const auto& stage = demo.stage();
    auto& discord = demo.discord();
    p.channels = discord.channels(stage.guild.guild);
    p.roles = discord.roles(stage.guild.guild);
    p.bans = discord.bans(stage.guild.guild);
    p.members = discord.members(stage.guild.guild);
    p.log_messages = json::parse(same(discord.messages(stage.log_channel).dump()));
    p.extension_errors = extension_log->count(testing_support::Level::err);
    p.attacker_in_guild = !discord.member(stage.guild.guild, stage.attacker).is_null();
    return p;
}

}  // namespace

TEST(DemoOverTheWire, TheChannelNukeIsStoppedAndRecoveredAsInProcess) {
    const Played in_process = play(scenarios::DemoTransport::in_process);
    Played wire = play(scenarios::DemoTransport::wire);
    ASSERT_FALSE(wire.narration.empty());
    // The one line of its own: where the emulator is served.
    EXPECT_NE(wire.narration.front().find("the emulated Discord serves https://127.0.0.1:"), std::string::npos);
    wire.narration.erase(wire.narration.begin());

    ASSERT_EQ(wire.narration.size(), in_process.narration.size());
    for (std::size_t i = 0; i < wire.narration.size(); ++i) EXPECT_EQ(wire.narration[i], in_process.narration[i]) << i;
    EXPECT_EQ(wire.log_messages, in_process.log_messages);
    EXPECT_EQ(wire.channels, in_process.channels);
    EXPECT_EQ(wire.roles, in_process.roles);
    EXPECT_EQ(wire.bans, in_process.bans);
    EXPECT_EQ(wire.members, in_process.members);
    EXPECT_EQ(wire.extension_errors, in_process.extension_errors);
    ASSERT_EQ(wire.files.size(), in_process.files.size());
    for (const auto& [path, bytes] : in_process.files) {
        ASSERT_TRUE(wire.files.count(path)) << path;
        EXPECT_EQ(wire.files.at(path), bytes) << path;
    }
    // And what it is the same as: the attacker stopped and out of the guild, the deleted channels
    // back from the backup.
    EXPECT_FALSE(in_process.attacker_in_guild);
    EXPECT_FALSE(wire.attacker_in_guild);
    auto said = [&](const std::string& line) {
        return std::find(wire.narration.begin(), wire.narration.end(), line) != wire.narration.end();
    };
    EXPECT_TRUE(said("attacker is no longer in the guild"));
    EXPECT_TRUE(said("general-1 is back, recreated from the backup (topic \"room number 1\")"));
}
