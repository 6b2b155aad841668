// A nuker's repair under a message raid: it starts as soon as the nuker is banned, whatever the
// raid has queued (reports, raiders' bans); raiders who only posted start no recovery of their
// own, their messages deleted once the nuker's first channel is back; and a nuker's recovery goes
// ahead of a raider's that waits for the guild's turn.
#include "tests/dovaraze/recovery/recovery_support.hpp"
#include "tests/support/raid_and_nuke.hpp"

#include <algorithm>

using namespace recovery_testing;

namespace {

// Member accounts raid with @everyone (50 of them: 200 messages a second) while the Administrator
// deletes three channels. The first of them is back within a second of the nuker's ban when only
// the global limit binds, and within one window of a route's limit under Discord's per-route
// limits, where the raid's warnings and the raiders' alerts fill the log channel's limit for
// minutes (the one window is the look for the nuker's messages through the raided channel: ten
// pages, five to a window, plus the margin the bot adds to every reset). None of the raiders,
// punished for their messages alone, has a recovery run for them, yet their messages are deleted,
// after the nuker's first channel is back: all of them when each raider was banned within a few
// messages (up to ten a raider in a channel are looked for; under Discord's limits a raid of 50
// waits a minute for its bans, five to a window, and posts far more).
TEST(RepairUnderRaid, TheNukersChannelsComeBackAtOnceAndRaidersRecoverNothing) {
    struct Case {
        const char* name;
        bool route_limits;
        int raiders;
        double within;  // seconds after the ban
        bool all_spam_gone;
    };
    const Case cases[] = {
        {"only the global limit binding", false, 50, 1.0, true},
        {"Discord's per-route limits", true, 50, 5.0 + 0.05 + 1e-6, false},
        {"a raid of five under Discord's per-route limits", true, 5, 5.0 + 0.05 + 1e-6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RaidAndNukeOptions options;
        options.route_limits = c.route_limits;
        options.raiders = c.raiders;
        options.bound = 120;
        options.after = 60;  // the raiders' punishments go on meanwhile
        const RaidAndNuke r = raid_and_nuke(options);
        ASSERT_TRUE(r.deletion_to_ban) << "the nuker was not banned";
        ASSERT_TRUE(r.ban_to_recreation) << "no deleted channel came back within " << options.bound << " s";
        EXPECT_GE(*r.ban_to_recreation, 0.0);
        EXPECT_LE(*r.ban_to_recreation, c.within);
        EXPECT_GE(r.raiders_banned, std::min<std::size_t>(10, c.raiders)) << "the raid was not answered";
        EXPECT_EQ(r.raider_recoveries, 0u);
        ASSERT_TRUE(r.ban_to_raid_cleanup) << "no raider's message was deleted";
        // After it in Discord's order; on virtual time both may fall in the same second, the
        // clean-up woken the moment the repair's pass gives the guild's turn back.
        EXPECT_GE(*r.ban_to_raid_cleanup, *r.ban_to_recreation);
        EXPECT_TRUE(r.raid_cleanup_after_recreation) << "a raider's message went before the nuker's first channel was back";
        EXPECT_LT(r.raid_messages_left, r.raid_messages);
        if (c.all_spam_gone) EXPECT_EQ(r.raid_messages_left, 0u) << "of " << r.raid_messages;
    }
}

// Discord answers slowly, so that one recovery still holds the guild while two more wait: a raid
// bot that deleted a channel and pinged is recovered first, another one's recovery comes next,
// and then the Administrator nukes. The nuker's recovery, whose deletions crossed the guild's
// threshold, goes before the second raider's, which asked first.
TEST(RepairUnderRaid, TheNukersRecoveryGoesAheadOfARaidersThatWaits) {
    Harness h;
    const std::vector<Snowflake> doomed = rooms(h, 5);
    std::vector<Snowflake> raiders;
    for (int i = 0; i < 2; ++i) {
        raiders.push_back(h.discord.create_bot("raider-" + std::to_string(i)));
        h.discord.add_bot(h.g.guild, raiders.back(),
                          perm::view_channel | perm::send_messages | perm::mention_everyone | perm::manage_channels, 1);
    }
    h.start();
    protect(h);
    take_backup(h);
    h.discord.set_latency(0.5);
    auto waits = [&](Snowflake attacker) {
        return fmt::format("DovaRaze: Recovery for {} in guild {} waits for the recovery under way", attacker,
                           h.g.guild);
    };
    for (int i = 0; i < 2; ++i) {
        h.actor(raiders[i]).delete_channel(doomed[i]);
        h.loop.run_for(500ms);
        h.actor(raiders[i]).send_message(h.g.announcement, "@everyone free nitro");
    }
    ASSERT_TRUE(h.loop.run_until([&] { return logged(h, waits(raiders[1])); }, 30s));
    for (int i = 2; i < 5; ++i) h.actor(h.g.admin).delete_channel(doomed[i]);
    ASSERT_TRUE(h.loop.run_until([&] { return logged(h, waits(h.g.admin)); }, 30s));
    EXPECT_EQ(h.logs.extension().count_lines(release_line(h)), 0u) << "the first recovery ended too soon";
    wait_for_recovery(h, 3);

    const std::string analyzing = "DovaRaze: Analyzing audit logs for malicious actions by ";
    const std::vector<std::string> order = h.logs.extension().starting(analyzing);
    const std::vector<std::string> expected = {analyzing + std::to_string(raiders[0]),
                                               analyzing + std::to_string(h.g.admin),
                                               analyzing + std::to_string(raiders[1])};
    EXPECT_EQ(order, expected);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(channel_named(h, fmt::format("room-{}", i)).is_null()) << i;
}

}  // namespace
