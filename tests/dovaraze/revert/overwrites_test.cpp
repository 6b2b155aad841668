// Channel permission overwrites changed by a member: each created, changed or removed overwrite
// is charged to its own audit entry and counted; at the limit the member is punished.
#include "tests/dovaraze/revert/revert_support.hpp"

using namespace std::chrono_literals;
using namespace revert_tests;

TEST(Overwrites, ChangesAcrossChannelsWithinASecondAreEachCountedAndTheThirdPunished) {
    Harness h;
    h.start();
    monitor(h, "ban");
    auto attacker = h.actor(h.g.admin);
    attacker.set_permissions(h.g.text, h.g.member_role, 0, 0, kViewChannel);
    attacker.set_permissions(h.g.voice, h.g.member_role, 0, 0, kViewChannel);
    h.loop.run_for(0.5s);
    attacker.set_permissions(h.g.text, h.g.member_role, 0, 0, kViewChannel | kSendMessages);
    pass(h, 15s);
    EXPECT_EQ(counted(h, h.g.admin, "permissions_update"), 3u);
    EXPECT_TRUE(banned(h, h.g.admin));
    // Nothing is put back here.
    EXPECT_EQ(h.discord.channel(h.g.voice)["permission_overwrites"].size(), 1u);
}

TEST(Overwrites, OneUpdateCountsEachOverwriteItChangedOnce) {
    Harness h;
    h.start();
    auto& config = monitor(h);
    config.thresholds.insert_or_assign("permissions_update", 10);
    json overwrites = json::array({json{{"id", std::to_string(h.g.member_role)}, {"type", 0}, {"allow", "0"},
                                        {"deny", std::to_string(kViewChannel)}},
                                   json{{"id", std::to_string(h.g.member)}, {"type", 1}, {"allow", "0"},
                                        {"deny", std::to_string(kSendMessages)}}});
    h.actor(h.g.admin).edit_channel(h.g.voice, json{{"permission_overwrites", overwrites}});
    pass(h, 15s);
    EXPECT_EQ(counted(h, h.g.admin, "permissions_update"), 2u);

    // A rename changes no overwrite: nothing is read or counted.
    const std::size_t reads = audit_reads(h);
    h.actor(h.g.admin).edit_channel(h.g.voice, json{{"name", "renamed"}});
    pass(h);
    EXPECT_EQ(audit_reads(h), reads);
    EXPECT_EQ(counted(h, h.g.admin, "permissions_update"), 2u);
}

TEST(Overwrites, TheOwnerIsNotCounted) {
    Harness h;
    h.start();
    monitor(h);
    for (Snowflake channel : {h.g.text, h.g.voice, h.g.forum, h.g.stage})
        h.actor(h.g.owner).set_permissions(channel, h.g.member_role, 0, 0, kViewChannel);
    pass(h, 15s);
    EXPECT_EQ(counted(h, h.g.owner, "permissions_update"), 0u);
}
