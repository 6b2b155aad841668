// Finding who acted never waits behind a repair, nor behind the look-back after a new session:
// when a first nuker's recovery, or the look-backs of hundreds of guilds, and the lookups of a
// nuker's deletions wait for the same limits, the lookups and the ban go first. Over the wire,
// where the bot keeps Discord's rate limits itself, on virtual time.
#include "tests/dovaraze/detection/detection_support.hpp"

#include "emulator/rate_limits.hpp"

using namespace detection_tests;
using namespace std::chrono_literals;

namespace {

// Discord's limits, but the audit log's as tight as one read every two seconds: which of two
// waiting reads goes first shows in the order Discord answered them.
void read_audit_log_slowly(Harness& h) {
    emulator::RateLimits limits = emulator::RateLimits::discord_defaults();
    limits.routes["GET /guilds/{guild_id}/audit-logs"] = emulator::RouteLimit{1, 2.0};
    h.discord.rate_limits() = limits;
}

// The audit log read slowly and its pushes withheld, so that every lookup reads.
TEST(AttributionPriority, ASecondNukersLookupReadsBeforeTheFirstNukersRecovery) {
    testing_support::HarnessOptions options;
    options.rest_over_wire = true;
    Harness h(options);
    read_audit_log_slowly(h);
    h.discord.withhold_dispatch("GUILD_AUDIT_LOG_ENTRY_CREATE");
    const Snowflake second = h.discord.create_user("second-admin");
    h.discord.add_member(h.g.guild, second, {h.g.admin_role, h.g.member_role});
    std::vector<Snowflake> doomed;
    for (int i = 0; i < 4; ++i)
        doomed.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec("doomed-" + std::to_string(i))));
    h.start();
    testing_support::protect(h, "ban").auto_recover = true;
    testing_support::take_backup(h);
    h.loop.run_for(5s);

    for (int i = 0; i < 3; ++i) h.actor(h.g.admin).delete_channel(doomed[i]);
    h.loop.run_for(500ms);
    h.actor(second).delete_channel(doomed[3]);
    const double second_deletion = h.loop.clock().monotonic();
    h.loop.run_for(30s);
    ASSERT_TRUE(banned(h, h.g.admin));

    std::optional<std::size_t> lookup, recovery;
    const auto reads = h.discord.journal().find("GET", "/guilds/{guild_id}/audit-logs");
    for (std::size_t i = 0; i < reads.size(); ++i) {
        if (!reads[i]->from_bot || reads[i]->time < second_deletion) continue;
        auto user = reads[i]->query.find("user_id");
        if (user == reads[i]->query.end()) {
            if (!lookup) lookup = i;
        } else if (user->second == std::to_string(h.g.admin) && !recovery) {
            recovery = i;
        }
    }
    ASSERT_TRUE(lookup) << "the second deletion's lookup never read";
    ASSERT_TRUE(recovery) << "the first nuker's recovery never read";
    EXPECT_LT(*lookup, *recovery);
    EXPECT_LT(reads[*lookup]->time, reads[*recovery]->time);
}

// The bot keeps 500 protected guilds when its session has to identify anew: each guild's
// look-back reads the audit log of the gap, five hundred reads for a global limit of 50 a second.
// A nuke in one of them right after is still answered at once: its lookups and the ban go ahead of
// every look-back still waiting, and find room in the global limit, of which the look-backs take
// half at most. Discord's own limits, pushed entries or the log read only.
TEST(AttributionPriority, ABanRightAfterFiveHundredGuildsResyncGoesAheadOfTheirLookBacks) {
    constexpr int kGuilds = 500;
    for (bool pushes : {true, false}) {
        SCOPED_TRACE(pushes ? "pushed" : "read only");
        testing_support::HarnessOptions options;
        options.rest_over_wire = true;
        Harness h(options);
        h.discord.rate_limits() = emulator::RateLimits::discord_defaults();
        std::vector<Snowflake> guilds{h.g.guild};
        for (int i = 1; i < kGuilds; ++i) {
            guilds.push_back(h.discord.create_guild("guild-" + std::to_string(i), h.g.owner));
            h.discord.add_bot(guilds.back(), h.bot_user);
        }
        std::vector<Snowflake> doomed;
        for (int i = 0; i < 3; ++i)
            doomed.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec("doomed-" + std::to_string(i))));
        h.start();
        monitor(h);
        for (Snowflake guild : guilds) h.cog().configs().get_guild_config(guild).enabled = true;
        if (!pushes) without_pushes(h);
        h.loop.run_for(dovaraze::Attribution::kPatience + 1s);

        h.discord.invalidate_sessions(h.bot_user, 1s);
        ASSERT_TRUE(h.loop.run_until([&] { return audit_reads(h) >= 1; }, 5s));
        const std::size_t resync_reads = audit_reads(h);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        const double third_deletion = h.loop.clock().monotonic();
        h.loop.run_until([&] { return banned(h, h.g.admin); }, 30s);
        ASSERT_TRUE(banned(h, h.g.admin));
        const auto ban = h.discord.journal().find("PUT", "/guilds/{guild_id}/bans/{user_id}");
        ASSERT_FALSE(ban.empty());
        EXPECT_LE(ban.front()->time - third_deletion, 1.0);
        // The look-backs were still waiting: the resync had not been read through yet.
        EXPECT_LT(resync_reads, static_cast<std::size_t>(kGuilds) / 2);
        h.loop.run_for(30s);
        EXPECT_GE(audit_reads(h), static_cast<std::size_t>(kGuilds));
    }
}

// The guild's own look-back and a live lookup wait for the same audit-log limit (one read every two
// seconds): the gap held 350 entries, four pages, when the Administrator nukes right after the
// session came back and the bot only reads the log. The lookup's read goes ahead of the look-back's
// next page, and the ban follows within that one wait.
TEST(AttributionPriority, ALiveLookupReadsBeforeItsGuildsLookBack) {
    testing_support::HarnessOptions options;
    options.rest_over_wire = true;
    Harness h(options);
    read_audit_log_slowly(h);
    std::vector<Snowflake> doomed;
    for (int i = 0; i < 3; ++i)
        doomed.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec("doomed-" + std::to_string(i))));
    h.start();
    monitor(h);
    without_pushes(h);
    h.loop.run_for(dovaraze::Attribution::kPatience + 1s);

    constexpr int kMessageDelete = 72;
    h.discord.invalidate_sessions(h.bot_user, 1s);
    for (int i = 0; i < 350; ++i) h.discord.write_audit_entry(h.g.guild, kMessageDelete, h.g.owner, h.g.member);
    const std::size_t before_gap = audit_reads(h);
    ASSERT_TRUE(h.loop.run_until([&] { return audit_reads(h) > before_gap; }, 5s));
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    const double third_deletion = h.loop.clock().monotonic();
    h.loop.run_until([&] { return banned(h, h.g.admin); }, 30s);
    ASSERT_TRUE(banned(h, h.g.admin));
    EXPECT_LE(h.loop.clock().monotonic() - third_deletion, 2.0 + 0.25 + 0.1);
    // The ban's own lookups read ahead of the look-back too, until their patience has passed.
    h.loop.run_for(dovaraze::Attribution::kPatience * 3);

    // After the deletions: the look-back asks for its further pages kind by kind, or before an
    // entry's id; the lookup's read asks for the newest of every kind.
    std::optional<double> lookup, next_page;
    for (const auto* read : h.discord.journal().find("GET", "/guilds/{guild_id}/audit-logs")) {
        if (!read->from_bot || read->time < third_deletion) continue;
        auto& first = read->query.count("before") || read->query.count("action_type") ? next_page : lookup;
        if (!first) first = read->time;
    }
    ASSERT_TRUE(lookup) << "the deletions' lookups never read";
    ASSERT_TRUE(next_page) << "the look-back read no further page after the deletions";
    EXPECT_LT(*lookup, *next_page);
}

}  // namespace
