// Role permission changes made by a member: administrator-level and mention-everyone grants are
// stripped every time, reported, counted and punished at the limit; other changes are counted.
#include "tests/dovaraze/revert/revert_support.hpp"

using namespace std::chrono_literals;
using namespace revert_tests;

namespace {


// reports() compares titles in full, so each of these constants picks out one outcome: a grant
// below the limit, a grant at the limit, or a stripped mention-everyone grant.
const std::string kWarningTitle = "<:warningcircle:1394409293532364900> DovaRaze: Admin Privilege Grant Detected";
const std::string kMassTitle = "<a:94843fireball:1415550664897069226> DovaRaze: Mass Admin Grant Attack Stopped";
const std::string kMentionTitle = "<a:94843fireball:1415550664897069226> DovaRaze: Dangerous Permissions Reverted";

// Adds the bits to what the role holds at this moment, so nothing is taken away by accident. Bits
// the role already has leave the value unchanged, so a test that grants the same flag twice needs
// it stripped or removed in between.
void grant(Harness& h, Snowflake actor, Snowflake role, std::uint64_t bits) {
    h.actor(actor).edit_role(h.g.guild, role,
                             json{{"permissions", std::to_string(role_permissions(h, role) | bits)}});
}

}  // namespace

TEST(RoleGuard, AdministratorGrantsAreStrippedEveryTimeAndTheSecondIsPunished) {
    Harness h;
    h.start();
    monitor(h, "ban");
    // Read before the first grant, because every later expectation is built from this value.
    const std::uint64_t original = role_permissions(h, h.g.member_role);

    grant(h, h.g.admin, h.g.member_role, kAdministrator | kManageRoles | kSendMessages);
    pass(h);
    // Only the administrator-level flags go; the ordinary one granted with them stays.
    EXPECT_EQ(role_permissions(h, h.g.member_role), original | kSendMessages);
    auto warning = reports(h, kWarningTitle);
    ASSERT_EQ(warning.size(), 1u);
    // The report gives readable names, while the log line below gives the raw flag names; the
    // ordinary flag appears in neither.
    EXPECT_EQ(fields(warning[0])["Permissions Reverted"], "• Administrator\n• Manage Roles");
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Admin permissions added to role Members by {}: "
                                      "['administrator', 'manage_roles']",
                                      h.g.admin)));
    EXPECT_FALSE(banned(h, h.g.admin));

    // The first grant was stripped, so the same flag is newly added here and makes a second
    // attempt.
    grant(h, h.g.admin, h.g.member_role, kAdministrator);
    pass(h);
    EXPECT_EQ(role_permissions(h, h.g.member_role), original | kSendMessages);
    auto mass = reports(h, kMassTitle);
    ASSERT_EQ(mass.size(), 1u);
    EXPECT_EQ(fields(mass[0])["Target Role"], fmt::format("<@&{}> ({})", h.g.member_role, h.g.member_role));
    EXPECT_EQ(fields(mass[0])["Permissions Reverted"], "• Administrator");
    EXPECT_TRUE(banned(h, h.g.admin));
    // Counting goes by edit and not by flag: the first grant added two administrator-level flags
    // but counts once, so two edits give 2.
    EXPECT_EQ(counted(h, h.g.admin, "admin_grant"), 2u);
    // The bot's own reverts are never counted.
    EXPECT_EQ(counted(h, h.bot_user, "admin_grant") + counted(h, h.bot_user, "permissions_update"), 0u);
}

TEST(RoleGuard, MentionEveryoneIsStrippedUnlessAnAdministratorGrantCameWithIt) {
    Harness h;
    h.start();
    auto& config = monitor(h, "ban");
    // With this limit far off, the ban at the end can only come from the mention-everyone grants.
    config.thresholds.insert_or_assign("admin_grant", 5);
    const std::uint64_t original = role_permissions(h, h.g.member_role);

    grant(h, h.g.admin, h.g.member_role, kMentionEveryone);
    pass(h);
    EXPECT_EQ(role_permissions(h, h.g.member_role), original);
    auto mention = reports(h, kMentionTitle);
    ASSERT_EQ(mention.size(), 1u);
    EXPECT_EQ(fields(mention[0])["Permissions Reverted"], "• Mention Everyone");
    // These grants have a counter of their own, apart from admin_grant.
    EXPECT_EQ(counted(h, h.g.admin, "dangerous_permissions"), 1u);

    // Both at once: only the administrator-level grant is stripped.
    grant(h, h.g.admin, h.g.member_role, kAdministrator | kMentionEveryone);
    pass(h);
    // The mention flag survives here, so it has to be taken away below before it can be granted
    // afresh.
    EXPECT_EQ(role_permissions(h, h.g.member_role), original | kMentionEveryone);
    EXPECT_EQ(counted(h, h.g.admin, "dangerous_permissions"), 1u);
    EXPECT_EQ(counted(h, h.g.admin, "admin_grant"), 1u);

    // Taking a permission away is only counted.
    h.actor(h.g.admin).edit_role(h.g.guild, h.g.member_role, json{{"permissions", std::to_string(original)}});
    pass(h);
    // One edit that only removes a flag goes to the general counter and leaves the two grant
    // counters alone.
    EXPECT_EQ(counted(h, h.g.admin, "permissions_update"), 1u);
    EXPECT_FALSE(banned(h, h.g.admin));

    // The second mention grant within the hour is stripped and punished.
    grant(h, h.g.admin, h.g.member_role, kMentionEveryone);
    pass(h);
    EXPECT_EQ(role_permissions(h, h.g.member_role), original);
    // The grant that came with the administrator flag was not counted here, so this is the second
    // one and gets the report for repeated attempts.
    EXPECT_EQ(reports(h, "🚨 DovaRaze: Repeated Permission Escalation Attempts").size(), 1u);
    EXPECT_TRUE(banned(h, h.g.admin));
}

TEST(RoleGuard, TheOwnerAndWhitelistedMembersMayGrant) {
    Harness h;
    h.start();
    auto& config = monitor(h);
    // The config is a reference, so the entry applies to the grants that follow.
    config.whitelist.push_back(h.g.admin);
    grant(h, h.g.owner, h.g.member_role, kMentionEveryone);
    // The role is read again for this grant, so it keeps the flag the owner has just added. Each
    // exempt person tries a different kind of grant.
    grant(h, h.g.admin, h.g.member_role, kAdministrator);
    pass(h);
    EXPECT_EQ(role_permissions(h, h.g.member_role) & (kAdministrator | kMentionEveryone),
              kAdministrator | kMentionEveryone);
    // No report of any title may appear, not just none of the three named above.
    EXPECT_TRUE(embed_titles(h, h.g.text).empty());
}

TEST(RoleGuardAttribution, TheGrantIsChargedToItsOwnEntryWhateverCameBeforeOrAfter) {
    Harness h;
    h.start();
    monitor(h);
    const std::uint64_t original = role_permissions(h, h.g.member_role);
    // A moderator who may manage roles makes an ordinary change first.
    const Snowflake moderator = h.discord.create_user("moderator");
    // The role gives the moderator the right to edit roles, which leaves a genuine older entry for
    // the same target in the audit log.
    const Snowflake mod_role = h.discord.create_role(h.g.guild, emulator::RoleSpec("Mods", kManageRoles, 2));
    h.discord.add_member(h.g.guild, moderator, {mod_role});
    h.settle();
    grant(h, moderator, h.g.member_role, kSendMessages);
    pass(h);
    // The rest of the test means nothing unless the older entry exists and has been charged to the
    // moderator, hence the assertion.
    ASSERT_EQ(counted(h, moderator, "permissions_update"), 1u);

    // The attacker's entry becomes readable late, and the owner recolours the role right after:
    // neither the moderator's older entry nor the owner's newer one is taken for the grant.
    h.discord.set_audit_delay(1.5);
    grant(h, h.g.admin, h.g.member_role, kAdministrator);
    // No time passes between the two edits, so the newest entry for the role is the owner's.
    // Taking it for the grant would let the grant stand, since the owner may grant.
    h.actor(h.g.owner).edit_role(h.g.guild, h.g.member_role, json{{"color", 0x123456}});
    // Longer than the usual pass, because the entry can only be found once the audit delay is
    // over.
    h.loop.run_for(15s);
    // Only the attacker's flag goes; the one the moderator added earlier has to survive the strip.
    EXPECT_EQ(role_permissions(h, h.g.member_role), original | kSendMessages);
    EXPECT_EQ(counted(h, h.g.admin, "admin_grant"), 1u);
    EXPECT_EQ(counted(h, moderator, "permissions_update"), 1u);
    EXPECT_EQ(counted(h, moderator, "admin_grant"), 0u);
    EXPECT_EQ(counted(h, h.g.owner, "admin_grant"), 0u);
}

TEST(RoleGuardAttribution, AGrantByAnActorTheBotDoesNotKnowAsAMemberIsStillStripped) {
    Harness h;
    h.start();
    monitor(h, "ban");
    // The bot never hears of this member joining, so the audit log names a plain user.
    h.discord.withhold_dispatch("GUILD_MEMBER_ADD", h.bot_user);
    const Snowflake ghost = h.discord.create_user("ghost");
    // The admin role gives this user the right to edit roles.
    h.discord.add_member(h.g.guild, ghost, {h.g.admin_role});
    h.settle();
    // If the bot did know the member, the loop below would only repeat the ordinary case.
    ASSERT_EQ(h.guild()->get_member(ghost), nullptr);
    const std::uint64_t original = role_permissions(h, h.g.member_role);
    // The first round stays below the limit and brings the warning, the second reaches it and
    // brings the other report and the ban.
    for (int i = 0; i < 2; ++i) {
        grant(h, ghost, h.g.member_role, kAdministrator);
        pass(h);
        EXPECT_EQ(role_permissions(h, h.g.member_role), original);
    }
    EXPECT_EQ(reports(h, kWarningTitle).size(), 1u);
    EXPECT_EQ(reports(h, kMassTitle).size(), 1u);
    EXPECT_TRUE(banned(h, ghost));
}

TEST(RoleGuard, ARefusedStripIsReportedAndStillPunishedAtTheLimit) {
    Harness h;
    h.start();
    auto& config = monitor(h, "ban");
    // With a limit of 1 the very first grant is punished, so the refused strip and the ban fall on
    // the same change.
    config.thresholds.insert_or_assign("admin_grant", 1);
    // The bot's edit uses this route and is refused, while the admin's own edit still goes
    // through.
    h.discord.add_fault(emulator::Fault{"PATCH", "/guilds/{guild_id}/roles/{role_id}", 403});
    grant(h, h.g.admin, h.g.member_role, kAdministrator);
    pass(h);
    // The flag is still on the role, which proves that the strip failed and the ban below does not
    // depend on it.
    EXPECT_NE(role_permissions(h, h.g.member_role) & kAdministrator, 0u);
    EXPECT_EQ(reports(h, "🚨 DovaRaze: Critical Admin Privilege Grant").size(), 1u);
    EXPECT_TRUE(logged(h, "DovaRaze: Failed to revert admin privileges for role Members - insufficient permissions"));
    EXPECT_TRUE(banned(h, h.g.admin));
}
