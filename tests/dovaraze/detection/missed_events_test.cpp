// A gateway session that had to identify anew: the events of the gap never come, so what members
// did meanwhile is read back from the audit log and counted as it would have been live, once.
#include "tests/dovaraze/detection/detection_support.hpp"

#include <chrono>

using namespace detection_tests;
using namespace std::chrono_literals;

namespace {

constexpr auto kGap = 5s;

// Channels made by the owner beforehand, already seen by the bot (their creations' runs over).
std::vector<Snowflake> channels(Harness& h, int n) {
    std::vector<Snowflake> out;
    for (int i = 0; i < n; ++i)
        out.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec("room-" + std::to_string(i))));
    h.loop.run_for(dovaraze::Attribution::kPatience + 1s);
    return out;
}

// Discord invalidates the bot's session; `in_gap` runs a second later, while nothing reaches the
// bot, and the session identifies anew once the gap is over.
template <class F>
void session_gap(Harness& h, F in_gap) {
    h.discord.invalidate_sessions(h.bot_user, kGap);
    h.loop.run_for(1s);
    in_gap();
    h.loop.run_for(kGap);
}

std::size_t deletion_events(Harness& h) {
    std::size_t n = 0;
    for (const auto& name : h.discord.dispatched_names(h.bot_user)) n += name == "CHANNEL_DELETE";
    return n;
}

}  // namespace

TEST(MissedEvents, ThreeDeletionsInTheGapAreCountedAndTheAttackerPunishedAndUndone) {
    for (bool pushes : {true, false}) {
        SCOPED_TRACE(pushes ? "pushed" : "read only");
        Harness h;
        h.start();
        auto& config = testing_support::protect(h, "ban");
        if (!pushes) without_pushes(h);
        const auto doomed = channels(h, 3);
        testing_support::take_backup(h);
        const std::size_t seen = deletion_events(h);

        session_gap(h, [&] {
            for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        });
        h.loop.run_until([&] { return banned(h, h.g.admin); }, 10s);

        EXPECT_EQ(deletion_events(h), seen) << "the gap's events are lost";
        EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 3u);
        EXPECT_TRUE(banned(h, h.g.admin));
        EXPECT_TRUE(logged(h, fmt::format("DovaRaze: User {} in guild {} exceeded channel_delete threshold (3/3)",
                                          h.g.admin, h.g.guild)));
        EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Counted 3 actions in guild {} whose events were lost while "
                                          "the gateway session was renewed",
                                          h.g.guild)));
        const auto titles = embed_titles(h, h.g.text);
        EXPECT_EQ(std::count(titles.begin(), titles.end(), kAlertTitle), 1);
        // The recovery that follows the punishment brings the channels back.
        ASSERT_TRUE(config.auto_recover);
        h.loop.run_for(60s);
        for (int i = 0; i < 3; ++i) {
            const std::string name = "room-" + std::to_string(i);
            const auto list = h.discord.channels(h.g.guild);
            EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const json& c) { return c["name"] == name; }))
                << name;
        }
    }
}

TEST(MissedEvents, WhatWasSeenLiveIsNotCountedAgainNorAreTrustedMembers) {
    Harness h;
    h.start();
    monitor(h);
    const auto doomed = channels(h, 5);
    // Two deletions seen live: counted, below the limit of three.
    h.actor(h.g.admin).delete_channel(doomed[0]);
    h.actor(h.g.admin).delete_channel(doomed[1]);
    h.loop.run_for(3s);
    ASSERT_EQ(counted(h, h.g.admin, "channel_delete"), 2u);

    // In the gap the owner deletes two and the attacker one more.
    session_gap(h, [&] {
        h.actor(h.g.owner).delete_channel(doomed[2]);
        h.actor(h.g.owner).delete_channel(doomed[3]);
        h.actor(h.g.admin).delete_channel(doomed[4]);
    });
    h.loop.run_until([&] { return banned(h, h.g.admin); }, 10s);
    EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 3u);
    EXPECT_EQ(counted(h, h.g.owner, "channel_delete"), 0u);
    EXPECT_TRUE(banned(h, h.g.admin));
    EXPECT_FALSE(banned(h, h.g.owner));

    // A second renewal, once the punishment's own lookups are over, finds nothing new to count.
    h.loop.run_for(dovaraze::Attribution::kPatience + 5s);
    const std::size_t reads = audit_reads(h);
    session_gap(h, [] {});
    h.loop.run_for(3s);
    EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 3u);
    EXPECT_EQ(audit_reads(h), reads + 1);
}

TEST(MissedEvents, AnUnprotectedGuildReadsNothingAndARefusedReadIsOneWarning) {
    Harness h;
    h.start();
    auto& config = monitor(h);
    config.enabled = false;
    const auto doomed = channels(h, 3);
    std::size_t reads = audit_reads(h);
    session_gap(h, [&] {
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    });
    h.loop.run_for(3s);
    EXPECT_EQ(audit_reads(h), reads);
    EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 0u);

    config.enabled = true;
    deny_audit_log(h);
    const std::size_t warned = count_logged(h, missing_permission_line(h));
    session_gap(h, [] {});
    h.loop.run_for(3s);
    EXPECT_EQ(count_logged(h, missing_permission_line(h)), warned + 1);
    EXPECT_FALSE(banned(h, h.g.admin));
}
