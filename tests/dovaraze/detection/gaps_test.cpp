// Gaps in the bot's view noticed while it runs: its loop held (nothing of the bot runs while time
// passes: the process stopped, the machine suspended), and Discord's gateway lagging a minute and a
// half behind (the events come, late, while the bot runs on). Either way an administrator deletes
// three channels in the gap: what was done is read back and counted as live, each deletion once,
// and the administrator banned once.
#include "tests/dovaraze/detection/detection_support.hpp"

#include <chrono>
#include <functional>

using namespace detection_tests;
using namespace std::chrono_literals;

TEST(Gaps, ANukeInAGapNoticedWhileTheBotRunsIsCountedAndPunishedOnce) {
    struct Case {
        const char* what;
        // Whether the audit entries are pushed as they are written: the loop's watch alone sees a
        // hold of a bot that reads the log, and the entries pushed late alone show a lag.
        bool pushes;
        std::function<void(Harness&, const std::function<void()>& nuke)> gap;
    };
    const Case cases[] = {
        {"the loop held", false,
         [](Harness& h, const std::function<void()>& nuke) {
             nuke();
             h.loop.clock().advance_to(h.loop.clock().monotonic() + 90);
         }},
        {"the gateway lagging behind", true,
         [](Harness& h, const std::function<void()>& nuke) {
             h.discord.lag_sessions(h.bot_user, 90s);
             h.loop.run_for(1s);
             nuke();
             h.loop.run_for(89s);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        std::vector<Snowflake> doomed;
        for (int i = 0; i < 3; ++i)
            doomed.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec("room-" + std::to_string(i))));
        h.start();
        monitor(h);
        if (!c.pushes) without_pushes(h);
        h.loop.run_for(dovaraze::Attribution::kPatience + 15s);

        c.gap(h, [&] {
            for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        });
        h.loop.run_until([&] { return banned(h, h.g.admin); }, 30s);
        h.loop.run_for(dovaraze::Attribution::kPatience + 5s);
        EXPECT_TRUE(banned(h, h.g.admin));
        EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 3u);
        EXPECT_EQ(h.discord.journal().count("PUT", "/guilds/{guild_id}/bans/{user_id}"), 1u);
        const auto titles = embed_titles(h, h.g.text);
        EXPECT_EQ(std::count(titles.begin(), titles.end(), kPunishmentTitle), 1);
    }
}

// The gateway lags ninety seconds behind while an administrator deletes three channels, and Discord
// fails every read of the audit log meanwhile and after. The deletions' own lookups take the
// entries pushed with their events, over a minute old but of the gap, each judged by its own
// moment: the administrator is banned as soon as the events come.
TEST(Gaps, AnEntryOfAGapIsJudgedByItsOwnMomentThoughTheLogCannotBeRead) {
    Harness h;
    std::vector<Snowflake> doomed;
    for (int i = 0; i < 3; ++i)
        doomed.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec("room-" + std::to_string(i))));
    h.start();
    monitor(h);
    h.loop.run_for(dovaraze::Attribution::kPatience + 15s);
    emulator::Fault failing;
    failing.method = "GET";
    failing.path = "/guilds/{guild_id}/audit-logs";
    failing.status = 500;
    failing.account = h.bot_user;
    h.discord.add_fault(failing);

    h.discord.lag_sessions(h.bot_user, 90s);
    h.loop.run_for(1s);
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    h.loop.run_for(89s);
    h.loop.run_until([&] { return banned(h, h.g.admin); }, 5s);
    EXPECT_TRUE(banned(h, h.g.admin));
    EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 3u);
}
