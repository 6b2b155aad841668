// Nickname changes made to a member by someone else: counted, set back at the limit, reported and
// punished, under a per-member throttle; members renaming themselves are left alone.
#include "tests/dovaraze/revert/revert_support.hpp"

using namespace std::chrono_literals;
using namespace revert_tests;

namespace {

const std::string kNickTitle = "<a:94843fireball:1415550664897069226> DovaRaze: Mass Nickname Changes Detected";
const std::string kMemberRoute = "/guilds/{guild_id}/members/{user_id}";

// Passing the same id as actor and target makes a member rename themselves, which the second test
// relies on.
void rename(Harness& h, Snowflake actor, Snowflake target, const std::string& nick) {
    h.actor(actor).set_nick(h.g.guild, target, nick);
}

// Reverts at the first change, and nobody is removed, so that one attacker can go on.
dovaraze::DovaRazeConfig& every_change(Harness& h) {
    auto& config = monitor(h, "none");
    // insert_or_assign replaces a limit that is already set, where a plain insert would keep the
    // old one.
    config.thresholds.insert_or_assign("nickname_change", 1);
    return config;
}

}  // namespace

TEST(Nicknames, TheThirdChangeIsRevertedReportedAndPunished) {
    Harness h;
    h.start();
    monitor(h, "ban");
    // Letting the listener finish after each rename fixes the order: the third change starts from
    // "spam-2", so that is the name it goes back to, not the one held before the first change.
    for (int i = 1; i <= 3; ++i) {
        rename(h, h.g.admin, h.g.member, "spam-" + std::to_string(i));
        pass(h);
        if (i < 3) {
            EXPECT_EQ(nick_of(h, h.g.member), "spam-" + std::to_string(i));
        }
    }
    EXPECT_EQ(nick_of(h, h.g.member), "spam-2");
    auto reverted = reports(h, kNickTitle);
    ASSERT_EQ(reverted.size(), 1u);
    EXPECT_EQ(fields(reverted[0])["Target User"], fmt::format("<@{}> ({})", h.g.member, h.g.member));
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Reverted nickname change for user {} in guild {}", h.g.member,
                                      h.g.guild)));
    EXPECT_TRUE(banned(h, h.g.admin));
    // The change that was set back still counts, so the total is three and not two.
    EXPECT_EQ(counted(h, h.g.admin, "nickname_change"), 3u);
    // Setting a name back is itself a rename of a member by someone else; if it counted, the bot
    // would work towards its own limit.
    EXPECT_EQ(counted(h, h.bot_user, "nickname_change"), 0u);
}

TEST(Nicknames, MembersRenamingThemselvesAndDisabledGuildsAreLeftAlone) {
    Harness h;
    h.start();
    auto& config = monitor(h);
    // Four renames are one more than the number that led to a ban in the test above.
    for (int i = 1; i <= 4; ++i) {
        rename(h, h.g.member, h.g.member, "me-" + std::to_string(i));
        pass(h);
    }
    EXPECT_EQ(nick_of(h, h.g.member), "me-4");
    EXPECT_EQ(counted(h, h.g.member, "nickname_change"), 0u);

    config.enabled = false;
    // An unchanged number of audit reads shows that a disabled guild is left before its log is
    // even queried.
    const std::size_t reads = audit_reads(h);
    for (int i = 1; i <= 4; ++i) rename(h, h.g.admin, h.g.member, "off-" + std::to_string(i));
    pass(h);
    EXPECT_EQ(audit_reads(h), reads);
    EXPECT_EQ(nick_of(h, h.g.member), "off-4");
}

TEST(Nicknames, OverlappingChangesAreRevertedOnceAndThenTheMemberCoolsDown) {
    Harness h;
    h.start();
    every_change(h);
    // Slow answers keep the first change in progress while the second arrives.
    h.discord.set_latency(0.3);
    // Two changes at once: both are counted, only one edit is made.
    rename(h, h.g.admin, h.g.member, "first");
    rename(h, h.g.admin, h.g.member, "second");
    pass(h);
    EXPECT_EQ(bot_requests(h, "PATCH", kMemberRoute), 1u);
    EXPECT_EQ(counted(h, h.g.admin, "nickname_change"), 2u);

    // Within ten seconds of the revert: counted, nothing more.
    rename(h, h.g.admin, h.g.member, "third");
    pass(h);
    EXPECT_EQ(nick_of(h, h.g.member), "third");
    EXPECT_EQ(bot_requests(h, "PATCH", kMemberRoute), 1u);
    EXPECT_EQ(reports(h, kNickTitle).size(), 1u);

    // The two passes of 3s and these 8s make 14s since the first pair, so the ten seconds are over
    // wherever in the first pass the revert fell.
    h.loop.run_for(8s);
    rename(h, h.g.admin, h.g.member, "fourth");
    pass(h);
    // The name restored is the one held just before the change, here "third", although an attacker
    // set it during the cooldown.
    EXPECT_EQ(nick_of(h, h.g.member), "third");
    EXPECT_EQ(bot_requests(h, "PATCH", kMemberRoute), 2u);
    EXPECT_EQ(reports(h, kNickTitle).size(), 2u);
}

TEST(Nicknames, FailedRevertsBackOffAndARefusalCoolsDownForAMinute) {
    Harness h;
    h.start();
    every_change(h);
    const std::string prefix = fmt::format("DovaRaze: nickname revert HTTP error for {}; backing off ", h.g.member);
    // The fault lasts for two requests, one for each of the next two reverts; the renames by the
    // admin still go through.
    h.discord.add_fault(emulator::Fault{"PATCH", kMemberRoute, 500, {}, {}, {}, false, 2});
    rename(h, h.g.admin, h.g.member, "a");
    pass(h);
    EXPECT_TRUE(logged(h, prefix + "2.0s"));
    rename(h, h.g.admin, h.g.member, "b");
    pass(h);
    EXPECT_TRUE(logged(h, prefix + "4.0s"));
    EXPECT_EQ(nick_of(h, h.g.member), "b");
    // The stored value is the next pause, not the last one used: it doubles after each failure,
    // from 2 to 4 to 8.
    EXPECT_DOUBLE_EQ(h.cog().revert().nick_revert_backoff().at(h.g.guild).at(h.g.member), 8.0);

    // Discord's own retry-after sets the pause.
    h.loop.run_for(5s);
    h.discord.add_fault(emulator::Fault{"PATCH", kMemberRoute, 429, {}, {}, 100.0, false, 1});
    rename(h, h.g.admin, h.g.member, "c");
    pass(h);
    // The pause is a quarter longer than the 100 seconds Discord asked for.
    EXPECT_TRUE(logged(h, prefix + "125.0s"));

    // A success halves the base again.
    h.loop.run_for(130s);
    rename(h, h.g.admin, h.g.member, "d");
    pass(h);
    // The revert of "c" was refused, so "c" stayed and is now the name to go back to.
    EXPECT_EQ(nick_of(h, h.g.member), "c");
    // The refusal with a retry-after doubled the base from 8 to 16 and this success halved it to
    // 8; the 125 seconds were never stored as the base.
    EXPECT_DOUBLE_EQ(h.cog().revert().nick_revert_backoff().at(h.g.guild).at(h.g.member), 8.0);

    // Without this wait the ten-second cooldown after the successful revert would swallow the next
    // change, and the refusal would not be reached.
    h.loop.run_for(11s);
    h.discord.add_fault(emulator::Fault{"PATCH", kMemberRoute, 403, {}, {}, {}, false, 1});
    rename(h, h.g.admin, h.g.member, "e");
    pass(h);
    EXPECT_TRUE(logged(h, "DovaRaze: Failed to revert nickname change - insufficient permissions"));
    h.loop.run_for(30s);
    rename(h, h.g.admin, h.g.member, "f");
    pass(h);
    // The fault was spent on "e", so a revert tried here would have succeeded; "f" stays only
    // because 33 seconds of the minute have passed.
    EXPECT_EQ(nick_of(h, h.g.member), "f");
    // Together with the passes this makes 66 seconds since "e", just beyond the minute.
    h.loop.run_for(30s);
    rename(h, h.g.admin, h.g.member, "g");
    pass(h);
    EXPECT_EQ(nick_of(h, h.g.member), "f");
}
