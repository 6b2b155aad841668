// What the protection started, at its unload (a reload, a stop) and when the loop is torn down
// with work under way: nothing it started acts once the unload is over, nothing touches the
// protection object once it is gone (run these under the sanitizer build: a use after free shows
// there), and what was cut is taken up once by the next instance.
#include "dovaraze/cog/dovaraze.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/report_titles.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace unload_test {

using namespace testing_support;
using namespace std::chrono_literals;
using host::json;

namespace {


// Text channels `prefix`-0 … made in the guild, with their names.
std::vector<Snowflake> named_channels(Harness& h, const std::string& prefix, int count,
                                      std::vector<std::string>& names) {
    std::vector<Snowflake> out;
    for (int i = 0; i < count; ++i) {
        names.push_back(fmt::format("{}-{}", prefix, i));
        out.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec(names.back())));
    }
    return out;
}

// The titles of the embeds the bot sent the owner by direct message.
std::vector<std::string> owner_titles(Harness& h) {
    return embed_titles(h.discord, id_of(h.actor(h.g.owner).open_dm(h.bot_user)));
}

std::size_t count_named(Harness& h, const std::string& name) {
    std::size_t count = 0;
    for (const auto& channel : h.discord.channels(h.g.guild)) count += channel.value("name", "") == name;
    return count;
}

constexpr const char* kBackupTitle = "<a:94843fireball:1415550664897069226> Server Backup Created";
constexpr const char* kBanRoute = "/guilds/{guild_id}/bans/{user_id}";

// A guild large enough that its backup takes minutes: the snapshot pauses half a second at each
// text channel as it refreshes the channel's cached messages.
void grow(Harness& h, int channels) {
    for (int i = 0; i < channels; ++i)
        h.discord.create_channel(h.g.guild, emulator::ChannelSpec(fmt::format("hall-{}", i)));
}

// Protection (and backups) on from the configuration file, as a bot that was set up before.
void protected_on_file(Harness& h) {
    write_file(h.config_dir() / fmt::format("{}_config.json", h.g.guild),
               fmt::format(R"({{"enabled": true, "punishment": "ban", "log_channel_id": {}}})", h.g.text));
}

bool snapshot_under_way(Harness& h) {
    return h.logs.extension().contains("Starting message backup for") &&
           !h.logs.extension().contains("Backup for ");
}

// What the bot asked Discord to change (anything but a read) after `since` (the loop's clock).
std::vector<std::string> changes_since(Harness& h, double since) {
    std::vector<std::string> out;
    for (const auto& entry : h.discord.journal().entries())
        if (entry.from_bot && entry.account == h.bot_user && entry.time > since && entry.method != "GET")
            out.push_back(entry.method + " " + entry.path);
    return out;
}

std::size_t titled(Harness& h, Snowflake channel, const std::string& title) {
    const auto titles = embed_titles(h.discord, channel);
    return static_cast<std::size_t>(std::count(titles.begin(), titles.end(), title));
}

// Unloads the extension and runs the loop on for a while, as a process that goes on after it
// would. What the unload left behind: the changes asked of Discord after it, and the lines the
// protection logged after it.
struct AfterUnload {
    std::vector<std::string> changes;
    std::vector<std::string> lines;
};

AfterUnload unload_and_wait(Harness& h) {
    h.unload_extension();
    const double unloaded = h.loop.clock().monotonic();
    const std::size_t said = h.logs.extension().texts().size();
    h.loop.run_for(10min);
    const std::vector<std::string> texts = h.logs.extension().texts();
    return AfterUnload{changes_since(h, unloaded), std::vector<std::string>(texts.begin() + said, texts.end())};
}

// Loads the extension again into the running bot (a reload), protects the guild, and starts its
// loops, as the host's ready handler does for a bot that gets ready.
void reload_protected(Harness& h) {
    h.load_extension();
    protect(h);
    h.run(h.cog().start_dovaraze_tasks());
}

}  // namespace

// Work under way when the bot and then its loop are torn down without an unload (a host that ends
// so, a test that ends mid-way): the hourly pass backing up a large guild, or a repair replaying a
// recreated channel's messages. The work's frames go with the loop, after the protection object
// and the bot, and touch neither as they go.
TEST(Unload, WorkUnderWayWhenTheLoopIsTornDownTouchesNothingThatIsGone) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> begin;
    };
    const std::vector<Case> cases = {
        {"a backup of a large guild",
         [](Harness& h) {
             grow(h, 120);
             protected_on_file(h);
             h.start();
             ASSERT_TRUE(h.loop.run_until([&] { return snapshot_under_way(h); }, 60s));
             h.loop.run_for(20s);
             ASSERT_TRUE(snapshot_under_way(h)) << "the backup is no longer under way";
         }},
        {"a repair replaying a channel's messages",
         [](Harness& h) {
             std::vector<std::string> names;
             const std::vector<Snowflake> doomed = named_channels(h, "x", 4, names);
             h.start();
             protect(h);
             take_backup(h);
             for (Snowflake channel : doomed) h.actor(h.g.member).send_message(channel, "the last word");
             h.loop.run_for(5s);
             for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
             ASSERT_TRUE(h.loop.run_until(
                 [&] { return h.discord.journal().count("POST", "/channels/{channel_id}/webhooks") > 0; }, 120s))
                 << "no replay began";
             ASSERT_FALSE(h.discord.webhooks(h.g.guild).empty()) << "the replay is no longer under way";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.begin(h);
    }
}

// A backup of a large guild is under way, asked for by the hourly pass or by the owner's command,
// when the extension is unloaded: it goes no further (no request, no file, no report), and the
// next instance's pass takes the backup, once.
TEST(Unload, ABackupUnderWayGoesNoFurtherAndTheNextInstanceTakesItOnce) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> start;
    };
    const std::vector<Case> cases = {
        {"the hourly pass", [](Harness& h) { protected_on_file(h); }},
        {"the owner's command",
         [](Harness& h) {
             h.cog().configs().get_guild_config(h.g.guild).log_channel_id = h.g.text;
             h.actor(h.g.owner).send_message(h.g.text, "!dovaraze backup create");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        grow(h, 120);
        const bool by_command = std::string(c.name) == "the owner's command";
        if (!by_command) c.start(h);
        h.start();
        if (by_command) c.start(h);
        ASSERT_TRUE(h.loop.run_until([&] { return snapshot_under_way(h); }, 60s));
        h.loop.run_for(20s);
        ASSERT_TRUE(snapshot_under_way(h));

        const AfterUnload after = unload_and_wait(h);
        EXPECT_EQ(after.changes, std::vector<std::string>{});
        EXPECT_EQ(after.lines, std::vector<std::string>{});
        EXPECT_FALSE(h.logs.extension().contains("Backup for ")) << "the snapshot went on after the unload";
        EXPECT_FALSE(std::filesystem::exists(h.backup_dir() / fmt::format("backup_{}.json", h.g.guild)));
        EXPECT_EQ(titled(h, h.g.text, kBackupTitle), 0u);

        // The guild is protected with backups on and has none: the next pass takes it.
        reload_protected(h);
        EXPECT_TRUE(h.loop.run_until([&] { return titled(h, h.g.text, kBackupTitle) > 0; }, 2h));
        h.loop.run_for(10min);
        EXPECT_EQ(titled(h, h.g.text, kBackupTitle), 1u);
        EXPECT_TRUE(std::filesystem::exists(h.backup_dir() / fmt::format("backup_{}.json", h.g.guild)));
    }
}

// The nuker's ban fails (Discord answers 500s) and waits to be tried again when the extension is
// unloaded: no try, and no report of one, comes after the unload, though Discord takes requests
// again meanwhile.
TEST(Unload, APunishmentWaitingToBeTriedAgainIsNotTriedAfterTheUnload) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = named_channels(h, "doomed", 3, names);
    h.start();
    protect(h).auto_recover = false;
    h.loop.run_for(15s);
    emulator::Fault failing;
    failing.method = "PUT";
    failing.path = kBanRoute;
    failing.status = 500;
    h.discord.add_fault(failing);
    for (Snowflake channel : doomed) {
        h.actor(h.g.admin).delete_channel(channel);
        h.loop.run_for(1s);
    }
    const std::string retry_line =
        fmt::format("DovaRaze: Punishment of user {} in guild {} failed; trying again in ", h.g.admin, h.g.guild);
    ASSERT_TRUE(h.loop.run_until([&] { return h.logs.extension().count_starting(spdlog::level::warn, retry_line) > 0; },
                                 60s));
    h.discord.clear_faults();

    const AfterUnload after = unload_and_wait(h);
    EXPECT_EQ(after.changes, std::vector<std::string>{});
    EXPECT_EQ(after.lines, std::vector<std::string>{});
    EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin));
}

// A repair is making again the channels the nuker deleted, their cached messages going back in
// through a webhook of the bot's, while the clean-up of a raid bot's messages waits for the repair
// to give the guild back, when the extension is unloaded: nothing is made, posted or deleted after
// the unload (the replay's webhook is removed by the unload itself), and the next instance makes
// what was still owed, each channel once, and reports the attack once.
TEST(Unload, ARepairCutByTheUnloadIsFinishedOnceByTheNextInstance) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = named_channels(h, "x", 4, names);
    const Snowflake raider = h.discord.create_bot("raider");
    h.discord.add_bot(h.g.guild, raider,
                      emulator::perm::view_channel | emulator::perm::send_messages | emulator::perm::mention_everyone, 1);
    h.start();
    // Kicked, so that what they posted stays for the clean-up to delete.
    protect(h, "kick");
    take_backup(h);
    for (Snowflake channel : doomed) h.actor(h.g.member).send_message(channel, "the last word in " + std::to_string(channel));
    h.loop.run_for(5s);
    for (int i = 0; i < 3; ++i) h.actor(raider).send_message(h.g.text, "@everyone free nitro");
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until(
        [&] { return h.discord.journal().count("POST", "/channels/{channel_id}/webhooks") > 0; }, 120s))
        << "no replay began";

    const AfterUnload after = unload_and_wait(h);
    EXPECT_EQ(after.changes, std::vector<std::string>{});
    EXPECT_EQ(after.lines, std::vector<std::string>{});
    EXPECT_TRUE(h.discord.webhooks(h.g.guild).empty()) << "the replay's webhook outlived the unload";
    EXPECT_TRUE(h.discord.member(h.g.guild, raider).is_null()) << "the raider was not punished";

    h.load_extension();
    h.run(h.cog().start_dovaraze_tasks());
    auto alerts = [&] { return std::ranges::count(owner_titles(h), std::string(kOwnerAlertTitle)); };
    EXPECT_TRUE(h.loop.run_until([&] { return titled(h, h.g.text, kSummaryTitle) > 0 && alerts() > 0; }, 900s));
    h.loop.run_for(5min);
    for (const std::string& name : names) EXPECT_EQ(count_named(h, name), 1u) << name;
    EXPECT_EQ(titled(h, h.g.text, kSummaryTitle), 1u);
    EXPECT_EQ(alerts(), 1);
    EXPECT_TRUE(h.discord.member(h.g.guild, h.g.admin).is_null()) << "the nuker was not punished";
}

}  // namespace unload_test

