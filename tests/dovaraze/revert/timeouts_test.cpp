// Timeouts applied by a member: counted, and at the limit lifted, reported and punished.
#include "tests/dovaraze/revert/revert_support.hpp"

using namespace std::chrono_literals;
using namespace revert_tests;

namespace {

// An administrator times members out in an emulated guild, and the tests check the members' state,
// the reports and the count "mass_timeout". Timeouts below the limit stay in force; the one that
// reaches it is lifted. The first test runs with the limit as monitor leaves it, the others lower
// it in the returned config before anyone acts.
const std::string kTimeoutTitle = "<a:94843fireball:1415550664897069226> DovaRaze: Mass Timeout Attack Detected";

// Settles before returning, so that the join has been dealt with before the new member is timed
// out.
Snowflake extra_member(Harness& h, const std::string& name) {
    const Snowflake user = h.discord.create_user(name);
    h.discord.add_member(h.g.guild, user, {h.g.member_role});
    h.settle();
    return user;
}

}  // namespace

TEST(Timeouts, TheThirdTimeoutIsLiftedReportedAndPunished) {
    Harness h;
    h.start();
    monitor(h, "ban");
    const Snowflake victims[] = {h.g.member, extra_member(h, "two"), extra_member(h, "three")};
    // Counts run 1, 2, 3, with a pass after each so that they are handled one by one. Only the
    // third reaches the limit, so the first two victims stay timed out.
    for (Snowflake victim : victims) {
        h.actor(h.g.admin).timeout(h.g.guild, victim, 600);
        pass(h);
    }
    EXPECT_TRUE(timed_out(h, victims[0]));
    EXPECT_TRUE(timed_out(h, victims[1]));
    EXPECT_FALSE(timed_out(h, victims[2]));
    auto lifted = reports(h, kTimeoutTitle);
    ASSERT_EQ(lifted.size(), 1u);
    EXPECT_EQ(fields(lifted[0])["Target User"], fmt::format("<@{}> ({})", victims[2], victims[2]));
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Reversed timeout for user {} in guild {}", victims[2], h.g.guild)));
    EXPECT_TRUE(banned(h, h.g.admin));
    EXPECT_EQ(counted(h, h.g.admin, "mass_timeout"), 3u);
}

TEST(Timeouts, ATimeoutAfterAnEarlierOneRanOutIsNewButAMovedEndIsNot) {
    Harness h;
    h.start();
    auto& config = monitor(h, "none");
    // monitor returns a reference, so this changes the live settings; through a copy the limit
    // would stay as it was.
    config.thresholds.insert_or_assign("mass_timeout", 2);
    h.actor(h.g.admin).timeout(h.g.guild, h.g.member, 5);
    pass(h);
    // Moving the end of a running timeout is no new timeout.
    h.actor(h.g.admin).timeout(h.g.guild, h.g.member, 6);
    pass(h);
    EXPECT_EQ(counted(h, h.g.admin, "mass_timeout"), 1u);

    // The timeout ran out (Discord sends no event for that): the next one is new.
    h.loop.run_for(10s);
    // Ten seconds have passed and the moved timeout lasted six, so the member is free again. This
    // one makes the count 2, the lowered limit, and is lifted.
    h.actor(h.g.admin).timeout(h.g.guild, h.g.member, 600);
    pass(h);
    EXPECT_EQ(counted(h, h.g.admin, "mass_timeout"), 2u);
    EXPECT_FALSE(timed_out(h, h.g.member));
    EXPECT_EQ(reports(h, kTimeoutTitle).size(), 1u);
}

TEST(Timeouts, TheOwnerMayTimeOutAndARefusedLiftIsReportedAndPunished) {
    Harness h;
    h.start();
    auto& config = monitor(h, "ban");
    config.thresholds.insert_or_assign("mass_timeout", 1);
    // With a limit of 1 a single timeout is enough to trigger the protection, so the owner's
    // staying in force shows the exemption.
    h.actor(h.g.owner).timeout(h.g.guild, h.g.member, 600);
    pass(h);
    EXPECT_TRUE(timed_out(h, h.g.member));
    EXPECT_TRUE(embed_titles(h, h.g.text).empty());

    h.discord.add_fault(emulator::Fault{"PATCH", "/guilds/{guild_id}/members/{user_id}", 403});
    const Snowflake other = extra_member(h, "other");
    h.actor(h.g.admin).timeout(h.g.guild, other, 600);
    pass(h);
    EXPECT_TRUE(timed_out(h, other));
    EXPECT_EQ(reports(h, "🚨 DovaRaze: Mass Timeout Attack - Cannot Reverse").size(), 1u);
    EXPECT_TRUE(logged(h, "DovaRaze: Failed to remove timeout - insufficient permissions"));
    // The fault covers only the member PATCH route. A ban uses another route, so the punishment
    // works although the lift was refused.
    EXPECT_TRUE(banned(h, h.g.admin));
}
