// Channels and roles created or deleted by a member: each change is charged to the actor of its
// own audit entry and, at the guild's limit, the actor is punished.
#include "tests/dovaraze/detection/detection_support.hpp"

using namespace std::chrono_literals;

using namespace detection_tests;

namespace {

// One kind of structural change, made as a user through Discord.
struct Change {
    const char* type;  // the counted action type
    // Makes the change as `user`; `seq` keeps names apart.
    void (*make)(Harness& h, Snowflake user, int seq);
};

Snowflake new_channel(Harness& h, Snowflake user, int seq) {
    return id_of(h.actor(user).create_channel(h.g.guild, "made-" + std::to_string(seq)));
}
Snowflake new_role(Harness& h, Snowflake user, int seq) {
    return id_of(h.actor(user).create_role(h.g.guild, "role-" + std::to_string(seq)));
}
// The object to delete exists beforehand, made by the owner and already seen by the bot.
Snowflake owner_channel(Harness& h, int seq) {
    Snowflake id = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("doomed-" + std::to_string(seq)));
    h.settle();
    return id;
}
Snowflake owner_role(Harness& h, int seq) {
    Snowflake id = h.discord.create_role(h.g.guild, emulator::RoleSpec("doomed-" + std::to_string(seq), 0, 1));
    h.settle();
    return id;
}

const Change kChanges[] = {
    {"channel_create", [](Harness& h, Snowflake user, int seq) { new_channel(h, user, seq); }},
    {"channel_delete", [](Harness& h, Snowflake user, int seq) { h.actor(user).delete_channel(owner_channel(h, seq)); }},
    {"role_create", [](Harness& h, Snowflake user, int seq) { new_role(h, user, seq); }},
    {"role_delete",
     [](Harness& h, Snowflake user, int seq) { h.actor(user).delete_role(h.g.guild, owner_role(h, seq)); }},
};

class StructureMonitor : public ::testing::TestWithParam<Change> {};

}  // namespace

TEST_P(StructureMonitor, ThirdChangeByAnAdministratorIsPunished) {
    const Change change = GetParam();
    Harness h;
    h.start();
    monitor(h, "ban");
    for (int i = 1; i <= 2; ++i) {
        change.make(h, h.g.admin, i);
        h.settle();
    }
    EXPECT_EQ(counted(h, h.g.admin, change.type), 2u);
    EXPECT_FALSE(banned(h, h.g.admin));

    change.make(h, h.g.admin, 3);
    h.settle();
    EXPECT_EQ(counted(h, h.g.admin, change.type), 3u);
    EXPECT_TRUE(banned(h, h.g.admin));
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: User {} in guild {} exceeded {} threshold (3/3)", h.g.admin,
                                      h.g.guild, change.type)));
    // The bot's own changes (the ban and its report) are never charged to anyone.
    EXPECT_EQ(counted(h, h.bot_user, change.type), 0u);
}

TEST_P(StructureMonitor, OwnerWhitelistedAndDisabledGuildAreLeftAlone) {
    const Change change = GetParam();
    Harness h;
    h.start();
    auto& config = monitor(h);
    config.whitelist.push_back(h.g.admin);
    for (int i = 1; i <= 4; ++i) {
        change.make(h, h.g.owner, i);
        change.make(h, h.g.admin, 10 + i);
        h.settle();
    }
    EXPECT_EQ(counted(h, h.g.owner, change.type), 0u);
    EXPECT_EQ(counted(h, h.g.admin, change.type), 0u);
    EXPECT_FALSE(banned(h, h.g.admin));

    // Protection off: the events cost no request at all.
    config.enabled = false;
    const std::size_t reads = audit_reads(h);
    config.whitelist.clear();
    for (int i = 1; i <= 4; ++i) change.make(h, h.g.admin, 20 + i);
    h.settle();
    EXPECT_EQ(audit_reads(h), reads);
    EXPECT_EQ(counted(h, h.g.admin, change.type), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StructureMonitor, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.type); });

TEST(StructureMonitorAttribution, ALateEntryIsWaitedForInsteadOfChargingAnOlderOne) {
    Harness h;
    h.start();
    auto& config = monitor(h);
    config.thresholds.insert_or_assign("channel_delete", 1);
    // The owner deleted a channel a little earlier: the newest readable entry is the owner's.
    h.actor(h.g.owner).delete_channel(owner_channel(h, 1));
    h.settle();

    // Discord makes the attacker's entry readable only after the event has been delivered.
    h.discord.set_audit_delay(0.6);
    h.actor(h.g.admin).delete_channel(owner_channel(h, 2));
    h.loop.run_for(2s);
    EXPECT_EQ(counted(h, h.g.owner, "channel_delete"), 0u);
    EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 1u);
    EXPECT_TRUE(banned(h, h.g.admin));
}

TEST(StructureMonitorAttribution, NoEntryAboutTheObjectMeansNothingIsCounted) {
    Harness h;
    h.start();
    monitor(h);
    // The attacker's older deletion is the newest entry, but it is about another channel.
    h.actor(h.g.admin).delete_channel(owner_channel(h, 1));
    h.settle();
    ASSERT_EQ(counted(h, h.g.admin, "channel_delete"), 1u);

    // This entry stays unreadable for longer than the monitor waits.
    h.discord.set_audit_delay(20);
    h.actor(h.g.admin).delete_channel(owner_channel(h, 2));
    h.loop.run_for(25s);
    EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 1u);
    EXPECT_FALSE(banned(h, h.g.admin));
}

// The attacker leaves (here: is kicked by the owner) right after the attack, before the bot can
// look them up: they are still counted, and banned by their id, so that no invite brings them back.
TEST(StructureMonitorAttribution, AnActorWhoLeftIsCountedAndBannedById) {
    Harness h;
    h.start();
    auto& config = monitor(h);
    config.thresholds.insert_or_assign("channel_delete", 1);
    h.discord.set_audit_delay(0.3);
    const Snowflake channel = owner_channel(h, 1);
    h.actor(h.g.admin).delete_channel(channel);
    // The attacker is gone before the bot can look them up.
    h.actor(h.g.owner).kick(h.g.guild, h.g.admin);
    h.loop.run_for(2s);
    EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 1u);
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: User {} left guild {} before their punishment could be applied",
                                      h.g.admin, h.g.guild)));
    EXPECT_TRUE(banned(h, h.g.admin));
    EXPECT_TRUE(
        logged(h, fmt::format("DovaRaze: Banned user {} from guild {} by id; they had left", h.g.admin, h.g.guild)));
}

TEST(StructureMonitorAttribution, MissingAuditLogPermissionIsReportedForEachEvent) {
    Harness h;
    h.start();
    monitor(h);
    const Snowflake channel = owner_channel(h, 1);
    // The channel's creation (an entry this fixture does not write) is waited for in vain first.
    h.loop.run_for(dovaraze::Attribution::kPatience + 1s);
    deny_audit_log(h);
    const std::size_t reads = feed_reads(h);
    h.actor(h.g.admin).delete_channel(channel);
    h.actor(h.g.admin).create_role(h.g.guild, "x");
    h.loop.run_for(1s);  // the first read comes a moment after the events
    EXPECT_EQ(count_logged(h, missing_permission_line(h)), 2u);
    EXPECT_EQ(feed_reads(h) - reads, 1u) << "the two events share one read, and its refusal";
    EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 0u);
    EXPECT_EQ(counted(h, h.g.admin, "role_create"), 0u);
}

TEST(StructureMonitorAttribution, TheBotsOwnQuarantineRoleIsNotCounted) {
    Harness h;
    h.start();
    auto& config = monitor(h, "quarantine");
    config.thresholds.insert_or_assign("role_create", 1);
    h.actor(h.g.admin).create_role(h.g.guild, "mine");
    h.settle();
    // The attacker is quarantined with a role the bot made; that creation counts for no one.
    bool has_quarantine = false;
    for (const auto& r : h.discord.roles(h.g.guild)) has_quarantine |= r.value("name", "") == "Quarantined";
    EXPECT_TRUE(has_quarantine);
    EXPECT_EQ(counted(h, h.bot_user, "role_create"), 0u);
    EXPECT_EQ(counted(h, h.g.admin, "role_create"), 1u);
}

TEST(CountedAuditEntries, RemembersEachEntryForTenMinutesWithinABound) {
    dovaraze::CountedAuditEntries seen;
    EXPECT_TRUE(seen.mark(1, 100, 0));
    EXPECT_FALSE(seen.mark(1, 100, 10));  // counted once
    EXPECT_TRUE(seen.mark(2, 100, 10));   // guilds are apart
    EXPECT_TRUE(seen.counted(1, 100, 599));
    EXPECT_FALSE(seen.counted(1, 100, 600));  // forgotten
    for (Snowflake id = 1; id <= 3000; ++id) seen.mark(3, id, 700);
    EXPECT_EQ(seen.size(3), dovaraze::CountedAuditEntries::kPerGuild);
    EXPECT_FALSE(seen.counted(3, 1, 700));    // the oldest made room
    EXPECT_TRUE(seen.counted(3, 3000, 700));
}
