// Bans, kicks and bot additions, made by users on the emulated Discord: who gets charged, when the
// attacker is punished, and what happens to a bot added without authority.
#include "tests/dovaraze/detection/detection_support.hpp"

#include <functional>

using namespace detection_tests;

using namespace std::chrono_literals;

namespace {

constexpr int kKickAction = 20;
constexpr int kBanAction = 22;
constexpr int kBotAddAction = 28;

const std::string kBotRemovedTitle = "<a:94843fireball:1415550664897069226> DovaRaze: Suspicious Bot Removed";
const std::string kBotKickReason = "DovaRaze: Unauthorized bot addition";

// Long enough for every pause, retry and punishment to finish.
void pass(Harness& h, host::Duration span = std::chrono::seconds{3}) { h.loop.run_for(span); }

Snowflake add_member(Harness& h, const std::string& name) {
    Snowflake user = h.discord.create_user(name);
    h.discord.add_member(h.g.guild, user, {h.g.member_role});
    h.settle();
    return user;
}

std::vector<Snowflake> add_members(Harness& h, int n, const std::string& prefix = "victim") {
    std::vector<Snowflake> out;
    for (int i = 0; i < n; ++i) out.push_back(add_member(h, prefix + std::to_string(i)));
    return out;
}

// The user walks out: Discord writes no audit entry for that.
void leave(Harness& h, Snowflake user) {
    h.discord.remove_member(h.g.guild, user);
}

bool is_member(Harness& h, Snowflake user) { return !h.discord.member(h.g.guild, user).is_null(); }

Snowflake snowflake(const json& value) { return value.is_null() ? 0 : std::stoull(value.get<std::string>()); }

// Audit entries of the action about `target`, newest first.
std::vector<json> entries_about(Harness& h, int action, Snowflake target) {
    std::vector<json> out;
    for (const auto& e : h.discord.audit_log(h.g.guild))
        if (e["action_type"] == action && snowflake(e["target_id"]) == target) out.push_back(e);
    return out;
}

// Whether the bot itself did `action` to `target`, and with which reason.
std::optional<std::string> bot_did(Harness& h, int action, Snowflake target) {
    for (const auto& e : entries_about(h, action, target))
        if (snowflake(e["user_id"]) == h.bot_user) return e.value("reason", std::string());
    return std::nullopt;
}

std::vector<json> embeds_titled(Harness& h, const std::string& title) {
    std::vector<json> out;
    for (const auto& e : embeds(h, h.g.text))
        if (e.value("title", "") == title) out.push_back(e);
    return out;
}

// A bot account added to the guild through OAuth by `by`.
Snowflake add_bot(Harness& h, Snowflake by, const std::string& name) {
    Snowflake bot = h.discord.create_bot(name);
    h.actor(by).add_bot(h.g.guild, bot);
    return bot;
}

}  // namespace

// ---- ban monitor ----

TEST(BanMonitor, AttackerIsBannedAtTheFourthBanAndTheBotsOwnBanIsNotCounted) {
    Harness h;
    h.start();
    monitor(h);
    auto victims = add_members(h, 4);

    // Three bans in one burst: each run finds its own entry, none reaches the limit.
    for (int i = 0; i < 3; ++i) h.actor(h.g.admin).ban(h.g.guild, victims[i]);
    pass(h);
    EXPECT_EQ(counted(h, h.g.admin, "ban"), 3u);
    EXPECT_FALSE(banned(h, h.g.admin));
    EXPECT_TRUE(embeds_titled(h, kPunishmentTitle).empty());

    h.actor(h.g.admin).ban(h.g.guild, victims[3]);
    pass(h);
    EXPECT_TRUE(banned(h, h.g.admin));
    EXPECT_TRUE(bot_did(h, kBanAction, h.g.admin)) << "the attacker must be banned by the bot";
    EXPECT_EQ(embeds_titled(h, kPunishmentTitle).size(), 1u);
    // The bot's ban of the attacker raised a ban event of its own: never charged to anybody.
    EXPECT_EQ(counted(h, h.bot_user, "ban"), 0u);
    EXPECT_EQ(counted(h, h.g.admin, "ban"), 4u);
    // Banned members leave the guild, but a ban is not a kick.
    EXPECT_EQ(counted(h, h.g.admin, "kick"), 0u);
}

TEST(BanMonitor, ExemptActorsAreNeverCountedEvenAsPlainUsers) {
    struct Case {
        const char* name;
        bool by_owner;
        bool whitelist_admin;
        bool actor_leaves;  // the audit log then hands the actor over as a plain user
        int bans;
        std::size_t expected;
    };
    const Case cases[] = {
        {"owner", true, false, false, 5, 0},
        {"whitelisted member", false, true, false, 5, 0},
        {"whitelisted, left the guild", false, true, true, 1, 0},
        {"not whitelisted, left the guild", false, false, true, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        auto& config = monitor(h);
        if (c.whitelist_admin) config.whitelist.push_back(h.g.admin);
        auto victims = add_members(h, c.bans);
        const Snowflake actor = c.by_owner ? h.g.owner : h.g.admin;
        // The entry turns up after the actor is gone from the bot's member cache.
        if (c.actor_leaves) h.discord.set_audit_delay(0.6);
        for (Snowflake v : victims) h.actor(actor).ban(h.g.guild, v);
        if (c.actor_leaves) leave(h, actor);
        pass(h);
        if (c.actor_leaves) { ASSERT_FALSE(h.guild()->get_member(actor)) << "the actor must not be a cached member"; }
        EXPECT_EQ(counted(h, actor, "ban"), c.expected);
        EXPECT_FALSE(banned(h, actor));
        EXPECT_TRUE(embeds_titled(h, kPunishmentTitle).empty());
    }
}

TEST(BanMonitor, LateEntryIsChargedToItsActorNotToEarlierBanners) {
    for (bool pushes : {true, false}) {
        SCOPED_TRACE(pushes ? "entries pushed" : "entries read");
        Harness h;
        h.start();
        monitor(h);
        if (!pushes) without_pushes(h);
        const Snowflake victim = add_member(h, "victim");
        const Snowflake earlier = add_member(h, "earlier");
        const Snowflake outsider = h.discord.create_user("outsider");

        // Bans that came before: the owner's, an unauthorised member's about someone else two seconds
        // ago, and the same member's ban of this very victim a minute ago (since lifted).
        h.actor(h.g.owner).ban(h.g.guild, earlier);
        pass(h);
        h.discord.write_audit_entry(h.g.guild, kBanAction, h.g.member, victim, json::array(), std::nullopt, 60);
        h.discord.write_audit_entry(h.g.guild, kBanAction, h.g.member, outsider, json::array(), std::nullopt, 2);

        // The admin's entry becomes readable only after the event has been handled once.
        h.discord.set_audit_delay(0.6);
        const std::size_t reads_before = feed_reads(h);
        h.actor(h.g.admin).ban(h.g.guild, victim);
        h.loop.run_for(host::Duration(0.7));
        if (pushes) {
            EXPECT_EQ(counted(h, h.g.admin, "ban"), 1u) << "the entry's push answers the waiting event";
        } else {
            EXPECT_EQ(counted(h, h.g.admin, "ban"), 0u);
            EXPECT_GE(feed_reads(h) - reads_before, 2u) << "the reads before the entry was readable missed it";
        }
        pass(h);
        EXPECT_EQ(counted(h, h.g.admin, "ban"), 1u);
        EXPECT_EQ(counted(h, h.g.member, "ban"), 0u);
        EXPECT_EQ(counted(h, h.g.owner, "ban"), 0u);

        // The owner lifts the ban and bans the victim again, the entry late once more: the admin's
        // entry about the same victim, still the newest readable one, was counted already.
        h.actor(h.g.owner).unban(h.g.guild, victim);
        h.actor(h.g.owner).ban(h.g.guild, victim);
        pass(h);
        EXPECT_EQ(counted(h, h.g.admin, "ban"), 1u);
        EXPECT_EQ(counted(h, h.g.owner, "ban"), 0u);
    }
}

TEST(MemberMonitors, DisabledGuildReadsNoAuditLog) {
    const std::vector<std::pair<const char*, std::function<void(Harness&, Snowflake)>>> actions = {
        {"ban", [](Harness& h, Snowflake v) { h.actor(h.g.admin).ban(h.g.guild, v); }},
        {"kick", [](Harness& h, Snowflake v) { h.actor(h.g.admin).kick(h.g.guild, v); }},
        {"bot addition", [](Harness& h, Snowflake) { add_bot(h, h.g.admin, "intruder"); }},
    };
    for (const auto& [name, act] : actions) {
        SCOPED_TRACE(name);
        Harness h;
        h.start();
        monitor(h).enabled = false;
        auto victims = add_members(h, 5);
        for (Snowflake v : victims) act(h, v);
        pass(h);
        EXPECT_EQ(audit_reads(h), 0u);
        EXPECT_TRUE(h.cog().enforcement().recent_actions().empty());
        EXPECT_TRUE(is_member(h, h.g.admin));
    }
}

TEST(MemberMonitors, MissingAuditLogPermissionIsWarnedForEveryRefusedRead) {
    struct Case {
        const char* name;
        std::function<Snowflake(Harness&)> act;  // returns what was added, for bot additions
        const char* type;
        std::size_t events;  // the events whose monitors read
    };
    const Case cases[] = {
        // A user who is not a member: the ban raises no departure, only the ban event.
        {"ban", [](Harness& h) { h.actor(h.g.admin).ban(h.g.guild, h.discord.create_user("stranger")); return Snowflake{0}; },
         "ban", 1},
        {"kick", [](Harness& h) { h.actor(h.g.admin).kick(h.g.guild, h.g.member); return Snowflake{0}; }, "kick", 1},
        // The bot's managed role is created with it, a second after which its join is examined.
        {"bot addition", [](Harness& h) { return add_bot(h, h.g.admin, "intruder"); }, "bot_add", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        monitor(h).monitor_integrations = false;  // the integration monitor would warn too
        deny_audit_log(h);
        const std::size_t warned = count_logged(h, missing_permission_line(h));
        const std::size_t reads = audit_reads(h);
        Snowflake added = c.act(h);
        pass(h);
        // Each monitor read once, without retrying a refusal; every refused read is warned about once.
        EXPECT_EQ(audit_reads(h) - reads, c.events);
        EXPECT_EQ(count_logged(h, missing_permission_line(h)) - warned, c.events);
        EXPECT_EQ(counted(h, h.g.admin, c.type), 0u);
        EXPECT_TRUE(is_member(h, h.g.admin));
        if (added) { EXPECT_TRUE(is_member(h, added)) << "an unexamined bot stays"; }
    }
}

// ---- kick monitor ----

class KickMonitorPunishment : public testing::TestWithParam<std::string> {};

TEST_P(KickMonitorPunishment, MassKickCountsEveryKickAndPunishesTheAttacker) {
    Harness h;
    h.start();
    monitor(h, GetParam());
    auto victims = add_members(h, 5);
    // Five kicks in the same instant: more than any short read of the newest entries would hold.
    for (Snowflake v : victims) h.actor(h.g.admin).kick(h.g.guild, v);
    pass(h);

    EXPECT_EQ(counted(h, h.g.admin, "kick"), 5u);
    EXPECT_FALSE(is_member(h, h.g.admin));
    const int punished_by = GetParam() == "ban" ? kBanAction : kKickAction;
    EXPECT_EQ(bot_did(h, punished_by, h.g.admin), "DovaRaze: Suspicious administrative actions detected");
    EXPECT_EQ(embeds_titled(h, kPunishmentTitle).size(), 1u);
    // The bot's own kick (or the departure its ban caused) is not charged.
    EXPECT_EQ(counted(h, h.bot_user, "kick"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Punishments, KickMonitorPunishment, testing::Values("ban", "kick"));

TEST(KickMonitor, OnlyFreshKickEntriesAboutTheMemberCount) {
    struct Case {
        const char* name;
        std::function<void(Harness&, Snowflake, Snowflake)> depart;  // (harness, first, second member)
        std::size_t admin_kicks;
    };
    const Case cases[] = {
        {"one kicked, one leaves by themselves",
         [](Harness& h, Snowflake a, Snowflake b) {
             h.actor(h.g.admin).kick(h.g.guild, a);
             leave(h, b);
         },
         1},
        // The entry's own time is compared with the departure's, not its age when it is read.
        {"entry written 5 s before the departure",
         [](Harness& h, Snowflake a, Snowflake) {
             h.discord.write_audit_entry(h.g.guild, kKickAction, h.g.admin, a, json::array(), std::nullopt, 5.0);
             leave(h, a);
         },
         0},
        {"entry written 4.9 s before the departure",
         [](Harness& h, Snowflake a, Snowflake) {
             h.discord.write_audit_entry(h.g.guild, kKickAction, h.g.admin, a, json::array(), std::nullopt, 4.9);
             leave(h, a);
         },
         1},
        {"kicked, the entry readable only 8 s later",
         [](Harness& h, Snowflake a, Snowflake) {
             h.discord.set_audit_delay(8);
             h.actor(h.g.admin).kick(h.g.guild, a);
         },
         1},
        {"banned, not kicked",
         [](Harness& h, Snowflake a, Snowflake b) {
             h.actor(h.g.admin).ban(h.g.guild, a);
             h.actor(h.g.admin).ban(h.g.guild, b);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        monitor(h);
        auto members = add_members(h, 2);
        c.depart(h, members[0], members[1]);
        pass(h, 12s);
        EXPECT_EQ(counted(h, h.g.admin, "kick"), c.admin_kicks);
    }
}

TEST(KickMonitor, OwnerAndWhitelistedKickFreely) {
    for (bool by_owner : {true, false}) {
        SCOPED_TRACE(by_owner ? "owner" : "whitelisted");
        Harness h;
        h.start();
        auto& config = monitor(h);
        config.whitelist.push_back(h.g.admin);
        const Snowflake actor = by_owner ? h.g.owner : h.g.admin;
        for (Snowflake v : add_members(h, 5)) h.actor(actor).kick(h.g.guild, v);
        pass(h);
        EXPECT_EQ(counted(h, actor, "kick"), 0u);
        EXPECT_TRUE(embeds_titled(h, kPunishmentTitle).empty());
        EXPECT_TRUE(is_member(h, h.g.admin));
    }
}

// ---- bot addition monitor ----

TEST(BotAddMonitor, UnauthorisedBotIsKickedReportedAndItsAdderPunished) {
    Harness h;
    h.start();
    monitor(h);
    const Snowflake intruder = add_bot(h, h.g.admin, "intruder");
    pass(h);

    EXPECT_FALSE(is_member(h, intruder));
    EXPECT_EQ(bot_did(h, kKickAction, intruder), kBotKickReason);
    EXPECT_EQ(counted(h, h.g.admin, "bot_add"), 1u);
    EXPECT_TRUE(banned(h, h.g.admin));

    const std::vector<std::string> titles = embed_titles(h, h.g.text);
    auto report = std::find(titles.begin(), titles.end(), kBotRemovedTitle);
    auto alert = std::find(titles.begin(), titles.end(), kPunishmentTitle);
    ASSERT_NE(report, titles.end());
    ASSERT_NE(alert, titles.end());
    EXPECT_LT(report, alert) << "the removal is reported before the punishment";
    EXPECT_EQ(std::count(titles.begin(), titles.end(), kBotRemovedTitle), 1);
    const json embed = embeds_titled(h, kBotRemovedTitle).front();
    EXPECT_EQ(embed["description"], fmt::format("Bot <@{}> was added by unauthorized user <@{}> and has been removed.",
                                                intruder, h.g.admin));
    EXPECT_EQ(embed["color"], 0xE67E22);
    EXPECT_NE(embed["author"]["name"].get<std::string>().find(std::to_string(h.g.admin)), std::string::npos);
}

TEST(BotAddMonitor, BotsAddedTogetherAreEachChargedToTheirOwnEntry) {
    Harness h;
    h.start();
    auto& config = monitor(h);
    config.thresholds["bot_add"] = 3;
    config.monitor_integrations = false;  // each addition also changes an integration

    // Three additions in the same instant, one of them by the owner: the newest entry of most
    // runs is about another bot.
    const Snowflake first = add_bot(h, h.g.admin, "first");
    const Snowflake trusted = add_bot(h, h.g.owner, "trusted");
    const Snowflake second = add_bot(h, h.g.admin, "second");
    pass(h);
    EXPECT_EQ(counted(h, h.g.admin, "bot_add"), 2u);
    EXPECT_EQ(counted(h, h.g.owner, "bot_add"), 0u);
    for (Snowflake b : {first, trusted, second}) EXPECT_TRUE(is_member(h, b));
    EXPECT_TRUE(embeds(h, h.g.text).empty());

    const Snowflake third = add_bot(h, h.g.admin, "third");
    pass(h);
    EXPECT_EQ(counted(h, h.g.admin, "bot_add"), 3u);
    EXPECT_FALSE(is_member(h, third));
    for (Snowflake b : {first, trusted, second}) EXPECT_TRUE(is_member(h, b));
    EXPECT_TRUE(banned(h, h.g.admin));
}

TEST(BotAddMonitor, AuthorisedOrUnmonitoredAdditionsStay) {
    struct Case {
        const char* name;
        bool by_owner;
        bool whitelist_admin;
        bool monitor_bots;
    };
    const Case cases[] = {
        {"owner", true, false, true},
        {"whitelisted", false, true, true},
        {"monitor_bots off", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        auto& config = monitor(h);
        config.monitor_bots = c.monitor_bots;
        if (c.whitelist_admin) config.whitelist.push_back(h.g.admin);
        const Snowflake actor = c.by_owner ? h.g.owner : h.g.admin;
        const Snowflake added = add_bot(h, actor, "helper");
        pass(h);
        EXPECT_TRUE(is_member(h, added));
        EXPECT_EQ(counted(h, actor, "bot_add"), 0u);
        EXPECT_TRUE(entries_about(h, kKickAction, added).empty());
        EXPECT_TRUE(embeds_titled(h, kBotRemovedTitle).empty());
        EXPECT_TRUE(is_member(h, h.g.admin));
    }
}

TEST(BotAddMonitor, RefusedOrVanishedKickStillPunishesTheAdder) {
    struct Case {
        const char* name;
        // Runs between the addition and the monitor's read.
        std::function<void(Harness&, Snowflake)> interfere;
        bool refused;  // Forbidden (warned, bot stays) rather than NotFound (bot gone, silent)
    };
    auto fault = [](Harness& h, Snowflake added, int status) {
        emulator::Fault f;
        f.method = "DELETE";
        f.path = fmt::format("/guilds/{}/members/{}", h.g.guild, added);
        f.status = status;
        f.account = h.bot_user;
        h.discord.add_fault(f);
    };
    const Case cases[] = {
        {"kick refused", [&](Harness& h, Snowflake added) { fault(h, added, 403); }, true},
        {"added bot's role moved above ours",
         [](Harness& h, Snowflake added) {
             const Snowflake role = snowflake(h.discord.member(h.g.guild, added)["roles"][0]);
             h.actor(h.g.owner).call("PATCH", fmt::format("/guilds/{}/roles", h.g.guild),
                                     json::array({{{"id", std::to_string(role)}, {"position", 50}}}));
         },
         true},
        {"bot already left", [](Harness& h, Snowflake added) { leave(h, added); }, false},
        {"kick answered not found", [&](Harness& h, Snowflake added) { fault(h, added, 404); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        monitor(h);
        const Snowflake added = add_bot(h, h.g.admin, "intruder");
        c.interfere(h, added);
        pass(h);

        const std::string warning = fmt::format("Failed to kick suspicious bot {} in guild {}", added, h.g.guild);
        EXPECT_EQ(count_logged(h, warning), c.refused ? 1u : 0u);
        if (c.refused) { EXPECT_TRUE(is_member(h, added)); }
        EXPECT_FALSE(bot_did(h, kKickAction, added));
        EXPECT_TRUE(embeds_titled(h, kBotRemovedTitle).empty());
        EXPECT_TRUE(banned(h, h.g.admin)) << "the adder is punished all the same";
        EXPECT_EQ(embeds_titled(h, kPunishmentTitle).size(), 1u);
    }
}
