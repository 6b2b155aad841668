// A punishment Discord fails under: the attacker stays marked and the punishment is tried again
// with back-off for a bounded time, while their further actions are counted; only a refusal ends
// it at once, and the failure is reported once.
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "emulator/wire/rest_front.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/report_titles.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;
using namespace testing_support;
using host::json;

namespace punishment_retry {

constexpr const char* kBanRoute = "/guilds/{guild_id}/bans/{user_id}";
constexpr const char* kMemberRoute = "/guilds/{guild_id}/members/{user_id}";
constexpr const char* kRetryLine = "DovaRaze: Punishment of user {} in guild {} failed; trying again in ";

// Channels the attacker will delete, made beforehand and seen by the bot.
std::vector<Snowflake> doomed(Harness& h, int n) {
    std::vector<Snowflake> out;
    for (int i = 0; i < n; ++i)
        out.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec("doomed-" + std::to_string(i))));
    h.loop.run_for(15s);
    return out;
}

// The attacker (the guild's administrator) deletes the channels `pause` apart, as long as Discord
// lets them; returns how many went.
int delete_all(Harness& h, const std::vector<Snowflake>& channels, host::Duration pause) {
    int done = 0;
    for (Snowflake channel : channels) {
        try {
            h.actor(h.g.admin).delete_channel(channel);
            ++done;
        } catch (const host::HTTPException&) {
        }
        h.loop.run_for(pause);
    }
    return done;
}

// Discord's edge answers the ban with a global 429 of `retry_after` seconds, `times` times (-1:
// every time): the bot holds every request back that long.
void hold_bans_globally(Harness& h, double retry_after, int times) {
    emulator::wire::EdgeAnswer held;
    held.method = "PUT";
    held.path = kBanRoute;
    held.retry_after = retry_after;
    held.global = true;
    held.scope = "global";
    held.times = times;
    h.front->answer_at_edge(held);
}

std::vector<json> alerts(Harness& h) {
    std::vector<json> out;
    for (const auto& e : testing_support::embeds(h.discord, h.g.text))
        if (e["title"] == kPunishmentTitle) out.push_back(e);
    return out;
}

std::size_t retries_logged(Harness& h) {
    const std::string prefix = fmt::format(fmt::runtime(kRetryLine), h.g.admin, h.g.guild);
    return h.logs.extension().count_starting(spdlog::level::warn, prefix);
}


// The ban (or the quarantine) fails at first beyond the REST client's own retries; the attacker
// deletes every channel meanwhile. The punishment is tried again until it takes, and its alert
// counts every deletion, those made while it was failing too.
TEST(PunishmentRetry, APunishmentDiscordFailsIsTriedAgainUntilItTakes) {
    struct Case {
        const char* name;
        const char* punishment;
        emulator::Fault fault;
    };
    auto fault = [](const char* method, const char* path, int status, int times, bool global = false) {
        emulator::Fault f;
        f.method = method;
        f.path = path;
        f.status = status;
        f.times = times;
        f.global = global;
        if (status == 429) f.retry_after = 1.0;
        return f;
    };
    const Case cases[] = {
        {"four 500s in a row", "ban", fault("PUT", kBanRoute, 500, 4)},
        {"a dropped connection, four times", "ban", fault("PUT", kBanRoute, 0, 4)},
        {"a short global 429 storm", "ban", fault("PUT", kBanRoute, 429, 5, true)},
        {"five 503s", "kick", fault("DELETE", kMemberRoute, 503, 5)},
        {"a 502 on each role change", "quarantine", fault("PATCH", kMemberRoute, 502, 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        protect(h, c.punishment).auto_recover = false;
        const auto channels = doomed(h, 6);
        h.discord.add_fault(c.fault);
        EXPECT_EQ(delete_all(h, channels, 500ms), 6);
        h.loop.run_for(60s);

        if (std::string(c.punishment) == "quarantine") {
            const Snowflake role = *h.cog().configs().get_guild_config(h.g.guild).quarantine_role_id;
            EXPECT_EQ(role_ids(h.discord, h.g.guild, h.g.admin), std::vector<Snowflake>{role});
        } else {
            EXPECT_TRUE(h.discord.member(h.g.guild, h.g.admin).is_null());
        }
        EXPECT_GE(retries_logged(h), 1u);
        auto sent = alerts(h);
        ASSERT_EQ(sent.size(), 1u);
        auto f = fields(sent[0]);
        EXPECT_EQ(f.count("Action Failed"), 0u);
        EXPECT_EQ(f.count("Action Taken"), 1u);
        EXPECT_EQ(f["Detected Actions (Last Hour)"], "• Channel Delete: 6 actions");
        EXPECT_TRUE(h.cog().enforcement().active_punishments().empty());
    }
}

// Discord never lets the ban through: it is tried for a bounded time, the attacker's actions all
// the while start no punishment of their own, and the failure is reported once, at the end.
TEST(PunishmentRetry, AFailureThatLastsIsGivenUpAndReportedOnce) {
    Harness h;
    h.start();
    protect(h, "ban").auto_recover = false;
    const auto channels = doomed(h, 8);
    emulator::Fault fault;
    fault.method = "PUT";
    fault.path = kBanRoute;
    fault.status = 503;
    h.discord.add_fault(fault);
    EXPECT_EQ(delete_all(h, channels, 30s), 8);  // four minutes
    EXPECT_TRUE(alerts(h).empty()) << "reported while still trying";
    EXPECT_FALSE(h.cog().enforcement().active_punishments().empty()) << "the attacker is no longer marked";
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Punishment already in progress for user {} in guild {}", h.g.admin,
                                      h.g.guild)));

    h.loop.run_for(2min);
    EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin));
    EXPECT_TRUE(h.cog().enforcement().active_punishments().empty());
    const std::size_t tries = h.discord.journal().count("PUT", kBanRoute) / 4;  // each with three retries
    EXPECT_GE(tries, 6u);
    EXPECT_EQ(retries_logged(h), tries - 1);
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Gave up punishing user {} in guild {} after {} tries", h.g.admin,
                                      h.g.guild, tries)));
    // Its last try (four requests, 3.5 s) began within the bound of the first.
    const auto puts = h.discord.journal().find("PUT", kBanRoute);
    EXPECT_LE(puts.back()->time - puts.front()->time, dovaraze::Enforcement::kRetryPunishmentFor + 3.5);
    auto sent = alerts(h);
    ASSERT_EQ(sent.size(), 1u);
    auto f = fields(sent[0]);
    EXPECT_EQ(f["Action Failed"].rfind("Failed to apply punishment due to an error: 503", 0), 0u) << f["Action Failed"];
    EXPECT_EQ(f["Detected Actions (Last Hour)"], "• Channel Delete: 8 actions");
}

// A refusal is final: reported at once, never tried again by the same call.
TEST(PunishmentRetry, ARefusalIsNotTriedAgain) {
    Harness h;
    h.start();
    protect(h, "ban").auto_recover = false;
    const auto channels = doomed(h, 3);
    emulator::Fault fault;
    fault.method = "PUT";
    fault.path = kBanRoute;
    fault.status = 403;
    h.discord.add_fault(fault);
    EXPECT_EQ(delete_all(h, channels, 500ms), 3);
    h.loop.run_for(60s);
    EXPECT_EQ(h.discord.journal().count("PUT", kBanRoute), 1u);
    EXPECT_EQ(retries_logged(h), 0u);
    auto sent = alerts(h);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(fields(sent[0])["Action Failed"], "Failed to ban user due to insufficient permissions.");
}

// An attacker who leaves while their punishment keeps failing: a ban goes on by their id (Discord
// bans an id whether or not it is a member's) until it takes, and the alert says they had left; a
// kick is moot, and the alert says so. Protection turned off meanwhile ends the tries without a
// report.
TEST(PunishmentRetry, LeavingOrProtectionTurnedOffDuringTheTries) {
    struct Case {
        const char* name;
        const char* punishment;
        const char* method;
        const char* route;
        bool leave;
    };
    const Case cases[] = {
        {"the attacker leaves a ban", "ban", "PUT", kBanRoute, true},
        {"the attacker leaves a kick", "kick", "DELETE", kMemberRoute, true},
        {"protection turned off", "ban", "PUT", kBanRoute, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        auto& config = protect(h, c.punishment);
        config.auto_recover = false;
        const auto channels = doomed(h, 3);
        emulator::Fault fault;
        fault.method = c.method;
        fault.path = c.route;
        fault.status = 500;
        h.discord.add_fault(fault);
        EXPECT_EQ(delete_all(h, channels, 500ms), 3);
        h.loop.run_for(10s);
        ASSERT_GE(retries_logged(h), 1u);
        if (c.leave)
            h.discord.remove_member(h.g.guild, h.g.admin);
        else
            config.enabled = false;
        h.loop.run_for(20s);
        h.discord.clear_faults();
        h.loop.run_for(60s);
        EXPECT_TRUE(h.cog().enforcement().active_punishments().empty());
        const std::size_t requests = h.discord.journal().count(c.method, c.route);
        h.loop.run_for(5min);
        EXPECT_EQ(h.discord.journal().count(c.method, c.route), requests);
        auto sent = alerts(h);
        if (!c.leave) {
            EXPECT_TRUE(sent.empty());
            EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin));
            continue;
        }
        EXPECT_TRUE(logged(h, fmt::format("DovaRaze: User {} left guild {} before their punishment could be applied",
                                          h.g.admin, h.g.guild)));
        ASSERT_EQ(sent.size(), 1u);
        auto f = fields(sent[0]);
        EXPECT_EQ(f.count("Action Failed"), 0u);
        if (std::string(c.punishment) == "ban") {
            EXPECT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
            EXPECT_EQ(f["Action Taken"],
                      "User had left the server; they have been banned by their id and cannot rejoin.");
        } else {
            EXPECT_EQ(f["Action Not Needed"],
                      "User had left the server before they could be kicked; they can rejoin by any invite (the ban "
                      "punishment keeps attackers out).");
        }
    }
}

// Discord answers every ban with a global 429 for an hour, so the bot holds every request back all
// that while: the ban is given up after its tries, and nothing can be posted or recreated. Once
// requests go out again the owner is told by direct message that the attacker could not be
// punished, and the ban is tried once more, which holds every request back for another hour;
// given up again, the log channel gets the failure, and the recovery makes the deleted channels
// again (its owner alert not claiming the threat is over).
TEST(PunishmentRetry, APunishmentGivenUpStillLeadsToTheRecoveryOnceRequestsGoOut) {
    HarnessOptions options;
    options.rest_over_wire = true;
    Harness h(options);
    h.start();
    protect(h, "ban").auto_recover = true;
    const auto channels = doomed(h, 3);
    take_backup(h);
    hold_bans_globally(h, 3600, -1);
    EXPECT_EQ(delete_all(h, channels, 500ms), 3);

    auto back = [&] {
        std::size_t count = 0;
        for (const json& channel : h.discord.channels(h.g.guild))
            if (channel.value("name", "").starts_with("doomed-")) ++count;
        return count;
    };
    const json dm = h.actor(h.g.owner).open_dm(h.bot_user);
    const Snowflake dm_channel = id_of(dm);
    h.loop.run_for(10min);
    EXPECT_TRUE(h.logs.extension().contains(
        fmt::format("DovaRaze: Gave up punishing user {} in guild {} after ", h.g.admin, h.g.guild)));
    EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin));
    EXPECT_EQ(back(), 0u);
    EXPECT_TRUE(h.discord.messages(dm_channel).empty());

    h.loop.run_for(130min);
    EXPECT_EQ(back(), 3u);
    const json told = h.discord.messages(dm_channel);
    json unpunished;
    for (const json& message : told)
        if (message.value("content", "").find("could not be punished") != std::string::npos) unpunished = message;
    ASSERT_FALSE(unpunished.is_null()) << told.dump(1);
    ASSERT_EQ(unpunished["embeds"].size(), 1u);
    EXPECT_EQ(unpunished["embeds"][0]["title"], kPunishmentTitle);
    EXPECT_EQ(fields(unpunished["embeds"][0]).count("Action Failed"), 1u);
    auto sent = alerts(h);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(fields(sent[0]).count("Action Failed"), 1u);
    json recovered;
    for (const json& message : told)
        for (const json& embed : message.value("embeds", json::array()))
            if (embed.value("title", "") == "🚨 DovaRaze Alert: Attack Detected, Attacker Not Punished") recovered = embed;
    ASSERT_FALSE(recovered.is_null()) << "no owner alert from the recovery";
    EXPECT_NE(fields(recovered)["<a:94843fireball:1415550664897069226> Current Status"].find("Attacker Not Punished"),
              std::string::npos);
}

// A global block of an hour (or of 1,000 s) answers the ban, and only the ban: the bot holds every
// request back meanwhile, and gives the ban up after its tries. Once requests go out again the
// owner is told the attacker could not be punished, the ban is sent again, before anything of the
// recovery, and lands; the owner is told that too, and the recovery's alert says the threat is
// over.
TEST(PunishmentRetry, APunishmentGivenUpIsSentAgainOnceRequestsGoOutAheadOfTheRecovery) {
    for (double block : {3600.0, 1000.0}) {
        SCOPED_TRACE(fmt::format("a block of {} s", block));
        HarnessOptions options;
        options.rest_over_wire = true;
        Harness h(options);
        h.start();
        protect(h, "ban").auto_recover = true;
        const auto channels = doomed(h, 3);
        take_backup(h);
        hold_bans_globally(h, block, 1);
        EXPECT_EQ(delete_all(h, channels, 500ms), 3);
        const json dm = h.actor(h.g.owner).open_dm(h.bot_user);
        const Snowflake dm_channel = id_of(dm);

        h.loop.run_for(host::Duration(block + 600));
        ASSERT_TRUE(h.logs.extension().contains(
            fmt::format("DovaRaze: Gave up punishing user {} in guild {} after ", h.g.admin, h.g.guild)));
        ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin)) << "the ban was not sent again";
        const auto bans = h.discord.journal().find("PUT", kBanRoute);
        ASSERT_FALSE(bans.empty());
        const auto made = h.discord.journal().find("POST", "/guilds/{guild_id}/channels");
        ASSERT_EQ(made.size(), 3u) << "the channels were not made again";
        EXPECT_LT(bans.back(), made.front()) << "the recovery went before the ban";

        const json told = h.discord.messages(dm_channel);
        auto dm_saying = [&](const std::string& words) {
            for (const json& message : told)
                if (message.value("content", "").find(words) != std::string::npos) return true;
            return false;
        };
        EXPECT_TRUE(dm_saying("could not be punished")) << told.dump(1);
        EXPECT_TRUE(dm_saying("has now been punished")) << told.dump(1);
        json recovered;
        for (const json& message : told)
            for (const json& embed : message.value("embeds", json::array()))
                if (embed.value("title", "").starts_with("🚨 DovaRaze Alert")) recovered = embed;
        ASSERT_FALSE(recovered.is_null()) << "no owner alert from the recovery";
        EXPECT_EQ(recovered["title"], "🚨 DovaRaze Alert: Attack Detected & Stopped");
        auto sent = alerts(h);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(fields(sent[0]).count("Action Taken"), 1u);
        EXPECT_EQ(fields(sent[0]).count("Action Failed"), 0u);
    }
}

}  // namespace punishment_retry
