// Finding who acted never waits behind a repair: when a first nuker's recovery and the lookup of
// a second nuker's deletion wait for the same audit-log limit, the lookup reads first. Over the
// wire, where the bot keeps Discord's rate limits itself, on virtual time.
#include "tests/dovaraze/detection/detection_support.hpp"

#include "emulator/rate_limits.hpp"

using namespace detection_tests;
using namespace std::chrono_literals;

namespace {

// The audit log's limit as tight as one read every two seconds, so that which of two waiting
// reads goes first shows in the order Discord answered them; the log's pushes withheld, so that
// every lookup reads.
TEST(AttributionPriority, ASecondNukersLookupReadsBeforeTheFirstNukersRecovery) {
    testing_support::HarnessOptions options;
    options.rest_over_wire = true;
    Harness h(options);
    emulator::RateLimits limits = emulator::RateLimits::discord_defaults();
    limits.routes["GET /guilds/{guild_id}/audit-logs"] = emulator::RouteLimit{1, 2.0};
    h.discord.rate_limits() = limits;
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

}  // namespace
