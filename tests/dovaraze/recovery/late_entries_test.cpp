// What the audit log shows only after the recovery read it: a deletion counted against the attacker
// once their recovery ran is undone when the recovery looks again, and until then its reports say
// that it is not undone yet rather than that the server is restored.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include <algorithm>
#include <set>

using namespace recovery_testing;

namespace {

constexpr const char* kStatus = "<a:94843fireball:1415550664897069226> Current Status";
constexpr const char* kNotYetUndone = "<:warningcircle:1394409293532364900> Not Yet Undone";

std::size_t reports(Harness& h) {
    return h.logs.extension().count_starting(spdlog::level::info, "DovaRaze: Recovery completed for guild ");
}

// The log channel's recovery summaries, oldest first.
std::vector<json> summaries(Harness& h) {
    std::vector<json> out;
    for (const json& embed : embeds(h.discord, h.g.text))
        if (embed.value("title", "") == kSummaryTitle) out.push_back(embed);
    return out;
}

}  // namespace

// With the audit log 2 s behind and nothing pushed, the attacker deletes three channels and, 0.3 s
// later, a fourth: a fourth channel, or the category the three were in. The ban lands once the
// third deletion can be read, and the recovery's read sees three; the fourth is read after it.
// Everything comes back once (the three channels inside the category made again), the first
// reports name the fourth as not undone yet, and the last ones say the server is restored.
TEST(LateEntries, WhatTheAuditLogShowsAfterTheRecoveryReadIsUndoneToo) {
    for (bool category_last : {false, true}) {
        SCOPED_TRACE(category_last ? "the category last" : "a fourth channel last");
        Harness h;
        const Snowflake vault =
            h.discord.create_channel(h.g.guild, emulator::ChannelSpec("Vault", emulator::guild_category));
        std::vector<Snowflake> doomed;
        for (int i = 0; i < 4; ++i)
            doomed.push_back(h.discord.create_channel(
                h.g.guild, emulator::ChannelSpec(fmt::format("room-{}", i), emulator::guild_text, vault)));
        if (category_last) doomed[3] = vault;
        const std::string last_name = category_last ? "Vault" : "room-3";
        h.start();
        protect(h);
        take_backup(h);
        h.discord.set_audit_delay(2);
        h.discord.withhold_dispatch("GUILD_AUDIT_LOG_ENTRY_CREATE", h.bot_user);

        auto a = h.actor(h.g.admin);
        for (int i = 0; i < 3; ++i) a.delete_channel(doomed[i]);
        h.loop.run_for(300ms);
        a.delete_channel(doomed[3]);

        // Before: three made again, the fourth named as not undone, nothing said to be restored.
        ASSERT_TRUE(h.loop.run_until([&] { return reports(h) >= 1; }, 60s)) << "no report";
        h.settle();
        ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
        EXPECT_TRUE(channel_named(h, last_name).is_null());
        std::vector<json> alerts = direct_embeds(h, h.g.owner);
        ASSERT_EQ(alerts.size(), 1u);
        auto first = fields(alerts[0]);
        EXPECT_EQ(first[kStatus].find("Server Restored"), std::string::npos) << first[kStatus];
        EXPECT_EQ(first[kStatus].find("Threat Neutralized"), std::string::npos) << first[kStatus];
        EXPECT_NE(first[kNotYetUndone].find(fmt::format("{} ({})", last_name, doomed[3])), std::string::npos)
            << first[kNotYetUndone];
        ASSERT_EQ(summaries(h).size(), 1u);
        EXPECT_NE(fields(summaries(h)[0])["Summary"].find("• Restored 3 channels"), std::string::npos);
        EXPECT_NE(fields(summaries(h)[0])[kNotYetUndone].find(last_name), std::string::npos);

        // After: the fourth is back too, and the reports say so.
        ASSERT_TRUE(h.loop.run_until([&] { return reports(h) >= 2; }, 60s)) << "no second report";
        h.loop.run_for(5s);
        std::multiset<std::string> names;
        for (const json& channel : h.discord.channels(h.g.guild)) names.insert(channel.value("name", ""));
        for (const char* name : {"Vault", "room-0", "room-1", "room-2", "room-3"})
            EXPECT_EQ(names.count(name), 1u) << name;
        const json category = channel_named(h, "Vault");
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(channel_named(h, fmt::format("room-{}", i))["parent_id"], category["id"]) << i;
        alerts = direct_embeds(h, h.g.owner);
        ASSERT_EQ(alerts.size(), 2u);
        auto last = fields(alerts[1]);
        EXPECT_NE(last[kStatus].find("**Threat Neutralized**"), std::string::npos) << last[kStatus];
        EXPECT_NE(last[kStatus].find("**Server Restored**"), std::string::npos) << last[kStatus];
        EXPECT_FALSE(last.count(kNotYetUndone));
        ASSERT_EQ(summaries(h).size(), 2u);
        EXPECT_NE(fields(summaries(h)[1])["Summary"].find("• Restored 4 channels"), std::string::npos)
            << fields(summaries(h)[1])["Summary"];
    }
}

// An administrator floods @everyone and deletes three channels beside it: banned for the pings
// before any deletion is counted, they leave the recovery nothing it could see then. The
// deletions are counted once they can be read (the audit log 2 s behind, nothing pushed), or by
// the look back once the session lost in between is renewed, against an attacker punished
// already: that starts one recovery, which brings all three back.
TEST(LateEntries, DeletionsCountedAfterAPunishmentForPingsAreUndone) {
    for (bool session_gap : {false, true}) {
        SCOPED_TRACE(session_gap ? "counted by the look back after a session gap" : "the audit log 2 s behind");
        Harness h;
        const std::vector<Snowflake> doomed = rooms(h, 3);
        const Snowflake general = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("general"));
        h.start();
        protect(h);
        take_backup(h);
        auto a = h.actor(h.g.admin);
        auto ping = [&] {
            for (int i = 0; i < 3; ++i) a.send_message(general, "@everyone raid");
        };
        if (session_gap) {
            // The ban takes a second to land: the deletions made meanwhile, while the session is
            // lost, reach the bot neither as events nor as pushed entries.
            h.discord.set_latency(1.0);
            ping();
            h.loop.run_for(100ms);
            h.discord.invalidate_sessions(h.bot_user, 5s);
            for (Snowflake channel : doomed) a.delete_channel(channel);
        } else {
            h.discord.set_audit_delay(2);
            h.discord.withhold_dispatch("GUILD_AUDIT_LOG_ENTRY_CREATE", h.bot_user);
            a.delete_channel(doomed[0]);
            a.delete_channel(doomed[1]);
            ping();
            a.delete_channel(doomed[2]);
        }
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 30s));
        EXPECT_TRUE(logged(h, fmt::format("DovaRaze: {} changed nothing a recovery gives back in guild {}; no recovery "
                                          "needed",
                                          h.g.admin, h.g.guild)));
        h.loop.run_for(120s);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(channel_named(h, fmt::format("room-{}", i)).is_null()) << i;
        EXPECT_EQ(h.logs.extension().count_lines(
                      fmt::format("DovaRaze: Analyzing audit logs for malicious actions by {}", h.g.admin)),
                  1u);
        const std::vector<json> reported = summaries(h);
        EXPECT_EQ(reported.size(), 1u);
        if (!reported.empty())
            EXPECT_NE(fields(reported[0])["Summary"].find("• Restored 3 channels"), std::string::npos)
                << fields(reported[0])["Summary"];
    }
}
