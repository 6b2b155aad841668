// The webhook and integration monitors: their events name only a channel or a guild, so every
// event re-reads the recent audit entries; what matters is who gets charged, how often, and what
// is removed once an actor reaches the limit.
#include "tests/dovaraze/detection/detection_support.hpp"

#include "emulator/permissions.hpp"
#include "host/color.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace std::chrono_literals;

using namespace detection_tests;

namespace {

constexpr int kWebhookCreateAction = 50;
constexpr int kIntegrationCreateAction = 80;
const std::string kRemovedTitle = "<a:94843fireball:1415550664897069226> DovaRaze: Suspicious Webhook Removed";

// Every run started so far gets past its pause, its reads and its punishment.
void finish_runs(Harness& h) { h.loop.run_for(3s); }

Snowflake make_hook(Harness& h, Snowflake user, Snowflake channel, const std::string& name) {
    return id_of(h.actor(user).create_webhook(channel, name));
}

bool hook_exists(Harness& h, Snowflake id) {
    for (const auto& w : h.discord.webhooks(h.g.guild))
        if (id_of(w) == id) return true;
    return false;
}

// The removal reports in the log channel, by description.
std::vector<std::string> removal_reports(Harness& h) {
    std::vector<std::string> out;
    for (const auto& e : embeds(h, h.g.text)) {
        if (e.value("title", "") != kRemovedTitle) continue;
        EXPECT_EQ(e.value("color", 0), static_cast<int>(host::Color::orange().value));
        out.push_back(e.value("description", ""));
    }
    return out;
}

std::string removal_text(const std::string& name, Snowflake user) {
    return fmt::format("Webhook '{}' created by unauthorized user <@{}> has been deleted.", name, user);
}

std::size_t titled(Harness& h, const std::string& title) {
    auto titles = embed_titles(h, h.g.text);
    return static_cast<std::size_t>(std::count(titles.begin(), titles.end(), title));
}

}  // namespace

// ---- webhooks ----

TEST(WebhookMonitor, ThirdCreationRemovesTheAttackersHooksInThatChannelAndBansThem) {
    Harness h;
    h.start();
    monitor(h);
    // Hooks the response must leave alone: another member's, one without a creator, and the
    // attacker's own in another channel.
    const Snowflake members_hook = h.discord.create_webhook(h.g.text, h.g.member, "member-hook");
    const Snowflake orphan_hook = h.discord.create_webhook(h.g.text, std::nullopt, "orphan-hook");
    finish_runs(h);

    const Snowflake elsewhere = make_hook(h, h.g.admin, h.g.announcement, "elsewhere");
    finish_runs(h);
    const Snowflake first = make_hook(h, h.g.admin, h.g.text, "spam-1");
    finish_runs(h);
    EXPECT_EQ(counted(h, h.g.admin, "webhook_create"), 2u);
    EXPECT_TRUE(hook_exists(h, first));
    EXPECT_FALSE(banned(h, h.g.admin));
    EXPECT_TRUE(removal_reports(h).empty());

    const Snowflake second = make_hook(h, h.g.admin, h.g.text, "spam-2");
    finish_runs(h);
    EXPECT_FALSE(hook_exists(h, first));
    EXPECT_FALSE(hook_exists(h, second));
    EXPECT_TRUE(hook_exists(h, elsewhere)) << "only the event's channel is cleaned";
    EXPECT_TRUE(hook_exists(h, members_hook));
    EXPECT_TRUE(hook_exists(h, orphan_hook));
    EXPECT_TRUE(banned(h, h.g.admin));

    auto reports = removal_reports(h);
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, (std::vector<std::string>{removal_text("spam-1", h.g.admin), removal_text("spam-2", h.g.admin)}));
    std::set<Snowflake> deleted;
    for (const auto* e : h.discord.journal().find("DELETE", "/webhooks/{webhook_id}")) {
        ASSERT_TRUE(e->from_bot);
        EXPECT_EQ(e->reason, std::optional<std::string>("DovaRaze: Unauthorized webhook creation"));
        deleted.insert(std::stoull(e->path.substr(e->path.rfind('/') + 1)));
    }
    EXPECT_EQ(deleted, (std::set<Snowflake>{first, second}));

    // The bot's deletions raised events of their own; they must not count anything again.
    h.loop.run_for(20s);
    EXPECT_EQ(counted(h, h.g.admin, "webhook_create"), 3u);
    EXPECT_EQ(titled(h, kPunishmentTitle), 1u);
}

TEST(WebhookMonitor, BurstOfCreationsCountsEachEntryOnceAndReportsEachHookOnce) {
    Harness h;
    h.start();
    monitor(h);
    std::vector<Snowflake> hooks;
    std::vector<std::string> expected;
    for (int i = 1; i <= 4; ++i) {
        const std::string name = fmt::format("flood-{}", i);
        hooks.push_back(make_hook(h, h.g.admin, h.g.text, name));
        expected.push_back(removal_text(name, h.g.admin));
    }
    finish_runs(h);
    h.loop.run_for(20s);

    // Four events each read the same four entries; each entry is charged once.
    EXPECT_EQ(counted(h, h.g.admin, "webhook_create"), 4u);
    for (Snowflake id : hooks) EXPECT_FALSE(hook_exists(h, id)) << id;
    auto reports = removal_reports(h);
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, expected);
    EXPECT_TRUE(banned(h, h.g.admin));
}

TEST(WebhookMonitor, OwnerWhitelistedAndStaleEntriesAreNotCounted) {
    Harness h;
    h.start();
    auto& config = monitor(h);
    const Snowflake friendly = h.discord.create_user("friendly-outsider");
    const Snowflake stranger = h.discord.create_user("stranger");
    config.whitelist.push_back(friendly);

    // The owner, as a cached member: three creations, nothing counted or removed.
    std::vector<Snowflake> owners;
    for (int i = 0; i < 3; ++i) {
        owners.push_back(make_hook(h, h.g.owner, h.g.text, fmt::format("owner-{}", i)));
        finish_runs(h);
    }
    EXPECT_EQ(counted(h, h.g.owner, "webhook_create"), 0u);
    for (Snowflake id : owners) EXPECT_TRUE(hook_exists(h, id));
    EXPECT_TRUE(removal_reports(h).empty());
    h.loop.run_for(15s);  // the owner's entries age out and no longer end the runs

    // Users who are not members reach the monitor as plain users: the whitelisted one still
    // passes, a stranger is counted; an entry over 10 s old is not counted at all.
    struct Case {
        const char* what;
        Snowflake user;
        double age;
        std::size_t expected;
    };
    for (const Case& c : {Case{"whitelisted outsider", friendly, 0, 0}, Case{"stranger, stale", stranger, 10, 0},
                          Case{"stranger", stranger, 0, 1}}) {
        h.discord.write_audit_entry(h.g.guild, kWebhookCreateAction, c.user, 999, json::array(), std::nullopt, c.age);
        h.discord.create_webhook(h.g.voice, std::nullopt, "trigger");  // an event, no entry
        finish_runs(h);
        EXPECT_EQ(counted(h, c.user, "webhook_create"), c.expected) << c.what;
        h.loop.run_for(15s);
    }
    EXPECT_FALSE(banned(h, h.g.owner));
}

TEST(WebhookMonitor, SwitchedOffMakesNoAuditRequest) {
    for (bool whole_protection : {true, false}) {
        Harness h;
        h.start();
        auto& config = monitor(h);
        if (whole_protection)
            config.enabled = false;
        else
            config.monitor_webhooks = false;
        std::vector<Snowflake> hooks;
        for (int i = 0; i < 3; ++i) hooks.push_back(make_hook(h, h.g.admin, h.g.text, fmt::format("hook-{}", i)));
        finish_runs(h);
        EXPECT_EQ(audit_reads(h), 0u) << whole_protection;
        EXPECT_EQ(counted(h, h.g.admin, "webhook_create"), 0u);
        for (Snowflake id : hooks) EXPECT_TRUE(hook_exists(h, id));
        EXPECT_FALSE(banned(h, h.g.admin));
    }
}

TEST(WebhookMonitor, HookAlreadyGoneIsSkippedWithoutReportAndTheAttackerIsStillBanned) {
    Harness h;
    h.start();
    monitor(h);
    const Snowflake gone = make_hook(h, h.g.admin, h.g.text, "gone");
    finish_runs(h);
    const Snowflake second = make_hook(h, h.g.admin, h.g.text, "second");
    finish_runs(h);
    // The first hook vanishes between the bot's listing and its deletion.
    h.discord.add_fault({.method = "DELETE", .path = fmt::format("/webhooks/{}", gone), .status = 404, .times = 1});
    const Snowflake third = make_hook(h, h.g.admin, h.g.text, "third");
    finish_runs(h);

    EXPECT_FALSE(hook_exists(h, second));
    EXPECT_FALSE(hook_exists(h, third));
    auto reports = removal_reports(h);
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, (std::vector<std::string>{removal_text("second", h.g.admin), removal_text("third", h.g.admin)}));
    EXPECT_TRUE(banned(h, h.g.admin));
    EXPECT_FALSE(h.logs.extension().contains("Error in webhook creation monitoring"));
}

TEST(WebhookMonitor, RefusedListingOrDeletionWarnsAndStillBans) {
    for (const char* refused : {"GET /channels/{channel_id}/webhooks", "DELETE /webhooks/{webhook_id}"}) {
        SCOPED_TRACE(refused);
        Harness h;
        h.start();
        monitor(h);
        std::vector<Snowflake> hooks;
        for (int i = 0; i < 2; ++i) {
            hooks.push_back(make_hook(h, h.g.admin, h.g.text, fmt::format("hook-{}", i)));
            finish_runs(h);
        }
        const std::string request = refused;
        const auto space = request.find(' ');
        h.discord.add_fault({.method = request.substr(0, space), .path = request.substr(space + 1), .status = 403});
        hooks.push_back(make_hook(h, h.g.admin, h.g.text, "hook-2"));
        finish_runs(h);

        EXPECT_EQ(count_logged(h, fmt::format("Failed to delete suspicious webhook in channel {}", h.g.text)), 1u);
        for (Snowflake id : hooks) EXPECT_TRUE(hook_exists(h, id));
        EXPECT_TRUE(removal_reports(h).empty());
        EXPECT_TRUE(banned(h, h.g.admin));
    }
}

// ---- integrations ----

TEST(IntegrationMonitor, AttackerAddingAndReauthorisingBotsIsChargedOncePerEntryAndBannedAtThree) {
    Harness h;
    h.start();
    monitor(h).monitor_bots = false;  // the bot-addition monitor would act on the first addition
    const Snowflake helper_a = h.discord.create_bot("helper-a");
    const Snowflake helper_b = h.discord.create_bot("helper-b");

    // Steps 3 s apart, so every run still sees the earlier entries as recent.
    h.actor(h.g.admin).add_bot(h.g.guild, helper_a, emulator::perm::send_messages);
    finish_runs(h);
    EXPECT_EQ(counted(h, h.g.admin, "permissions_update"), 1u);
    h.actor(h.g.admin).add_bot(h.g.guild, helper_a, emulator::perm::administrator);  // re-authorised, more rights
    finish_runs(h);
    EXPECT_EQ(counted(h, h.g.admin, "permissions_update"), 2u);
    EXPECT_FALSE(banned(h, h.g.admin));

    h.actor(h.g.admin).add_bot(h.g.guild, helper_b, emulator::perm::administrator);
    finish_runs(h);
    EXPECT_TRUE(banned(h, h.g.admin));
    h.loop.run_for(20s);
    EXPECT_EQ(counted(h, h.g.admin, "permissions_update"), 3u);
    EXPECT_EQ(titled(h, kPunishmentTitle), 1u);
}

TEST(IntegrationMonitor, RecentEntryOfTheBotOrTheOwnerEndsTheRun) {
    struct Case {
        const char* who;
        bool bot;
    };
    for (const Case& c : {Case{"the bot itself", true}, Case{"the owner", false}}) {
        SCOPED_TRACE(c.who);
        Harness h;
        h.start();
        monitor(h);
        const Snowflake helper = h.discord.create_bot("helper");
        h.discord.add_bot(h.g.guild, helper, emulator::perm::send_messages);  // installed quietly
        h.loop.run_for(dovaraze::Attribution::kPatience + 3s);  // its runs wait in vain for entries
        h.discord.journal().clear();
        const Snowflake ender = c.bot ? h.bot_user : h.g.owner;
        h.discord.write_audit_entry(h.g.guild, kIntegrationCreateAction, ender, 12345);
        h.actor(h.g.admin).add_bot(h.g.guild, helper, emulator::perm::administrator);
        finish_runs(h);
        // One read serves the run; it goes no further (its second pass would count the admin's
        // integration update).
        EXPECT_EQ(feed_reads(h), 1u);
        EXPECT_EQ(counted(h, h.g.admin, "permissions_update"), 0u);
        EXPECT_EQ(counted(h, ender, "permissions_update"), 0u);

        // Once that entry is old, the attacker's next change is counted again (the older one
        // has aged out with it).
        h.loop.run_for(15s);
        h.actor(h.g.admin).add_bot(h.g.guild, helper, emulator::perm::send_messages);
        finish_runs(h);
        EXPECT_EQ(counted(h, h.g.admin, "permissions_update"), 1u);
    }
}

TEST(IntegrationMonitor, SwitchedOffMakesNoAuditRequest) {
    Harness h;
    h.start();
    monitor(h).monitor_integrations = false;
    const Snowflake helper = h.discord.create_bot("helper");
    h.discord.add_bot(h.g.guild, helper, emulator::perm::send_messages);
    // The installation's own runs end first: they wait in vain for entries the fixture never writes.
    h.loop.run_for(dovaraze::Attribution::kPatience + 3s);
    h.discord.journal().clear();
    for (std::uint64_t rights : {emulator::perm::administrator, emulator::perm::send_messages,
                                 emulator::perm::administrator})
        h.actor(h.g.admin).add_bot(h.g.guild, helper, rights);
    finish_runs(h);
    EXPECT_EQ(feed_reads(h), 0u);
    EXPECT_EQ(counted(h, h.g.admin, "permissions_update"), 0u);
    EXPECT_FALSE(banned(h, h.g.admin));
}

// ---- both ----

TEST(EntryMonitors, AuditLogOutOfReachWarnsOncePerEvent) {
    Harness h;
    h.start();
    monitor(h);
    const Snowflake helper = h.discord.create_bot("helper");
    h.discord.add_bot(h.g.guild, helper, emulator::perm::send_messages);
    // The installation's own runs end: its join has no entry, waited for in vain.
    h.loop.run_for(dovaraze::Attribution::kPatience + 3s);
    deny_audit_log(h);
    h.logs.extension().clear();

    make_hook(h, h.g.admin, h.g.text, "hook");
    finish_runs(h);
    EXPECT_EQ(count_logged(h, missing_permission_line(h)), 1u);
    // Same rights again: only the integration changes, no role.
    h.actor(h.g.admin).add_bot(h.g.guild, helper, emulator::perm::send_messages);
    finish_runs(h);
    EXPECT_EQ(count_logged(h, missing_permission_line(h)), 2u);
    EXPECT_EQ(counted(h, h.g.admin, "webhook_create"), 0u);
    EXPECT_EQ(counted(h, h.g.admin, "permissions_update"), 0u);
}
