// The recovery's frame: one recovery per guild, its guard released however it ends, the backup it
// needs, the report it makes.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "host/errors.hpp"
#include "host/spawn.hpp"

#include <algorithm>
#include <fstream>
#include <set>

#include <fmt/ranges.h>

using namespace recovery_testing;

namespace {

host::MemberPtr member_of(Harness& h, Snowflake id) { return h.guild()->get_member(id); }

// The guild's backup, as the history holds it: read a second before now.
void write_backup(Harness& h, const std::string& text) { write_history_backups(h, {{h.g.guild, text}}); }

std::vector<std::string> error_lines(Harness& h) { return h.logs.extension().texts(spdlog::level::err); }

bool any_starts(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

}  // namespace

// A backup that cannot be read, or whose records are not what the backup writer makes, ends the
// run with an error: nothing is recreated, nothing is reported, and the guard is released.
TEST(Recovery, ADamagedBackupEndsTheRecoveryAndReleasesItsGuard) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"not JSON", "{ not json", "Error loading backup for recovery: "},
        {"a channel record without its id", R"({"text_channels": [{"name": "general"}]})", "Error during recovery process: "},
        {"a list that is no list", R"({"text_channels": "general"})", "Error during recovery process: "},
        {"no object at all", R"([1, 2, 3])", "Error during recovery process: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        protect(h);
        write_backup(h, c.text);
        h.actor(h.g.admin).delete_channel(h.g.announcement);
        punish_by_kick(h, h.g.admin);
        EXPECT_TRUE(any_starts(error_lines(h), c.error)) << fmt::format("{}", fmt::join(error_lines(h), "\n"));
        EXPECT_TRUE(channel_named(h, "announcements").is_null());
        EXPECT_TRUE(embed_titled(h, h.g.text, kSummaryTitle).is_null());
        EXPECT_TRUE(direct_messages(h, h.g.owner).empty());
        EXPECT_FALSE(h.cog().recovery().in_progress(h.g.guild));
        EXPECT_EQ(h.logs.extension().count_lines(release_line(h)), 1u);
    }
}

// Without a backup nothing at all is undone, not even what needs none.
TEST(Recovery, WithoutABackupNothingIsUndone) {
    Harness h;
    h.start();
    protect(h);
    h.actor(h.g.admin).create_channel(h.g.guild, "spam-zone");
    punish_by_kick(h, h.g.admin);
    EXPECT_TRUE(logged(h, fmt::format("No backup available for recovery in guild {}", h.g.guild)));
    EXPECT_FALSE(channel_named(h, "spam-zone").is_null());
    EXPECT_FALSE(h.logs.extension().contains("Analyzing audit logs"));
    EXPECT_FALSE(h.logs.extension().contains("No recovery actions needed"));
    EXPECT_TRUE(logged(h, release_line(h)));
}

// An attacker whose only deed is a kick leaves nothing to undo: punished for it, no recovery runs
// at all; a recovery asked for all the same finds nothing. Either way no report, no alert.
TEST(Recovery, NothingToUndoIsNotReported) {
    for (bool punished : {true, false}) {
        SCOPED_TRACE(punished ? "punished for the kick" : "a recovery asked for");
        Harness h;
        h.start();
        protect(h).thresholds.insert_or_assign("kick", punished ? 1 : 1000);
        take_backup(h);
        const Snowflake bystander = h.discord.create_user("bystander");
        h.discord.add_member(h.g.guild, bystander);
        h.settle();
        h.actor(h.g.admin).kick(h.g.guild, bystander);
        h.loop.run_for(30s);
        if (punished) {
            EXPECT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
            EXPECT_TRUE(logged(h, fmt::format("DovaRaze: {} changed nothing a recovery gives back in guild {}; no "
                                              "recovery needed",
                                              h.g.admin, h.g.guild)));
            EXPECT_FALSE(h.logs.extension().contains("Analyzing audit logs"));
        } else {
            h.run(h.cog().recovery().recover_changes(h.guild(), member_of(h, h.g.admin)));
            EXPECT_TRUE(h.logs.extension().contains("DovaRaze: Found kicked user: bystander (ID: "));
            EXPECT_TRUE(logged(h, fmt::format("DovaRaze: No recovery actions needed for guild {}", h.g.guild)));
        }
        EXPECT_TRUE(embed_titled(h, h.g.text, kSummaryTitle).is_null());
        EXPECT_TRUE(direct_messages(h, h.g.owner).empty());
    }
}

// The attacker deletes three channels made after the last backup: nothing can make them again,
// and the reports say so by name rather than that nothing was needed.
TEST(Recovery, WhatWasDeletedAndCannotComeBackIsNamed) {
    Harness h;
    h.start();
    protect(h);
    take_backup(h);
    std::vector<std::string> names;
    const std::vector<Snowflake> unsaved = named_channels(h, "unsaved", 3, names);
    h.settle();
    for (Snowflake channel : unsaved) h.actor(h.g.admin).delete_channel(channel);
    wait_for_recovery(h);
    EXPECT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
    EXPECT_FALSE(h.logs.extension().contains("No recovery actions needed"));
    const json summary = embed_titled(h, h.g.text, kSummaryTitle);
    ASSERT_FALSE(summary.is_null());
    const std::string actions = fields(summary)["Recovery Actions"];
    for (const std::string& name : names)
        EXPECT_NE(actions.find("Failed to restore deleted text channel: " + name + " (not in the backup)"),
                  std::string::npos)
            << actions;
    ASSERT_FALSE(direct_embeds(h, h.g.owner).empty());
}

// When the audit log cannot be read the run ends at once with the error and its trace.
TEST(Recovery, AnAuditLogThatCannotBeReadEndsTheRun) {
    Harness h;
    h.start();
    protect(h);
    take_backup(h);
    h.actor(h.g.admin).create_channel(h.g.guild, "spam-zone");
    h.settle();
    emulator::Fault refused;
    refused.method = "GET";
    refused.path = "/guilds/{guild_id}/audit-logs";
    refused.status = 403;
    h.discord.add_fault(refused);
    h.run(h.cog().recovery().recover_changes(h.guild(), member_of(h, h.g.admin)));
    EXPECT_TRUE(any_starts(error_lines(h), "Error during recovery process: 403 Forbidden"));
    EXPECT_TRUE(any_starts(error_lines(h), "Traceback (most recent call last):"));
    EXPECT_FALSE(channel_named(h, "spam-zone").is_null());
    EXPECT_TRUE(logged(h, release_line(h)));
}

// Two attackers punished at the same time (a raider beside a nuker): the first punishment's
// recovery runs, the second waits for it and then runs too, so both attackers' deletions come
// back. Only a recovery for the same attacker while theirs is under way is a duplicate.
TEST(Recovery, ASecondAttackersRecoveryRunsAfterTheFirst) {
    Harness h;
    const Snowflake second = h.discord.create_user("second-admin");
    h.discord.add_member(h.g.guild, second, {h.g.admin_role});
    std::vector<Snowflake> doomed;
    for (int i = 0; i < 6; ++i) {
        doomed.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec(fmt::format("room-{}", i))));
        // Replaying it keeps the first run busy while the second punishment comes.
        h.discord.seed_message(doomed.back(), h.g.member, "hello", 60);
    }
    h.start();
    protect(h);
    take_backup(h);
    for (int i = 0; i < 3; ++i) {
        h.actor(h.g.admin).delete_channel(doomed[i]);
        h.actor(second).delete_channel(doomed[3 + i]);
    }
    wait_for_recovery(h, 2);
    EXPECT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
    EXPECT_TRUE(is_banned(h.discord, h.g.guild, second));
    EXPECT_EQ(h.logs.extension().count_lines(fmt::format(
                  "DovaRaze: Recovery already in progress for guild {}, skipping duplicate recovery", h.g.guild)),
              0u);
    EXPECT_EQ(h.logs.extension().count_starting(spdlog::level::info, "DovaRaze: Recovery for "), 1u);
    EXPECT_EQ(h.logs.extension().count_lines(release_line(h)), 2u);
    EXPECT_FALSE(h.cog().recovery().in_progress(h.g.guild));
    std::multiset<std::string> names;
    for (const json& channel : h.discord.channels(h.g.guild)) names.insert(channel.value("name", ""));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(names.count(fmt::format("room-{}", i)), 1u) << i;

    // The same attacker's recovery asked for twice at once runs once (Discord is slow to answer,
    // so that the first is still running when the second comes).
    h.discord.set_latency(0.5);
    auto& recovery = h.cog().recovery();
    host::TaskHandle first =
        host::spawn(h.bot->executor(), recovery.recover_changes(h.guild(), member_of(h, h.g.owner)), "first");
    host::TaskHandle again =
        host::spawn(h.bot->executor(), recovery.recover_changes(h.guild(), member_of(h, h.g.owner)), "again");
    h.loop.run_for(30s);
    EXPECT_TRUE(first.done() && again.done());
    EXPECT_EQ(h.logs.extension().count_lines(fmt::format(
                  "DovaRaze: Recovery already in progress for guild {}, skipping duplicate recovery", h.g.guild)),
              1u);
    EXPECT_EQ(h.logs.extension().count_lines(release_line(h)), 3u);
}

// The audit log answers 500 throughout: nothing can be undone, and the log channel is told so with
// the deletions the gateway showed; with the log channel among them, the owner is told by direct
// message.
TEST(Recovery, ARecoveryThatCannotReadTheAuditLogSaysSo) {
    for (bool log_channel_deleted : {false, true}) {
        SCOPED_TRACE(log_channel_deleted ? "the log channel was deleted too" : "the log channel stands");
        Harness h;
        const Snowflake log = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("dovaraze-log"));
        const std::vector<Snowflake> doomed = rooms(h, 3);
        h.start();
        protect(h).log_channel_id = log;
        h.cog().configs().get_guild_config(h.g.guild).auto_recover = false;
        take_backup(h);
        auto a = h.actor(h.g.admin);
        a.delete_role(h.g.guild, h.g.member_role);
        for (Snowflake id : doomed) a.delete_channel(id);
        if (log_channel_deleted) a.delete_channel(log);
        h.loop.run_for(30s);
        ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));

        emulator::Fault failing;
        failing.method = "GET";
        failing.path = "/guilds/{guild_id}/audit-logs";
        failing.status = 500;
        h.discord.add_fault(failing);
        auto attacker = h.run(h.bot->fetch_user(h.g.admin));
        h.run(h.cog().recovery().recover_changes(h.guild(), attacker));

        EXPECT_TRUE(any_starts(error_lines(h), "Error during recovery process: 500 "))
            << fmt::format("{}", fmt::join(error_lines(h), "\n"));
        EXPECT_TRUE(channel_named(h, "room-0").is_null());
        json report;
        if (log_channel_deleted) {
            for (const json& embed : direct_embeds(h, h.g.owner))
                if (embed.value("title", "") == "<:close:1328304559860482070> DovaRaze: Recovery Not Possible")
                    report = embed;
        } else {
            report = embed_titled(h, log, "<:close:1328304559860482070> DovaRaze: Recovery Not Possible");
        }
        ASSERT_FALSE(report.is_null()) << "nobody was told";
        EXPECT_NE(report["description"].get<std::string>().find("nothing was undone"), std::string::npos) << report;
        const std::string seen = fields(report)["Deleted In The Last 10 Minutes"];
        EXPECT_NE(seen.find(fmt::format("• Role Members ({})", h.g.member_role)), std::string::npos) << seen;
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(seen.find(fmt::format("• Channel room-{} ({})", i, doomed[i])), std::string::npos) << seen;
        EXPECT_EQ(seen.find("dovaraze-log") != std::string::npos, log_channel_deleted) << seen;
    }
}

// What the attacker deleted while the recovery waited for the audit log (a category and the
// channel in it) is seen as gone when the recovery looks at the guild, and comes back with the
// channel inside the category; so too when the gateway has not yet delivered those deletions (a
// backlog of events, here: never).
TEST(Recovery, WhatGoesWhileTheAuditLogIsReadIsRecreated) {
    for (bool backlog : {false, true}) {
        SCOPED_TRACE(backlog ? "the deletions are not delivered yet" : "the deletions are delivered");
        Harness h;
        const Snowflake vault =
            h.discord.create_channel(h.g.guild, emulator::ChannelSpec("Vault", emulator::guild_category));
        const Snowflake vault_chat =
            h.discord.create_channel(h.g.guild, emulator::ChannelSpec("vault-chat", emulator::guild_text, vault));
        h.start();
        auto& config = protect(h);
        config.thresholds.insert_or_assign("channel_delete", 100);
        config.thresholds.insert_or_assign("multiple_actions", 100);
        take_backup(h);
        h.actor(h.g.admin).delete_channel(h.g.announcement);
        h.settle();

        // Discord is slow to answer the recovery's first read; the attacker deletes meanwhile.
        h.discord.set_latency(3);
        auto& recovery = h.cog().recovery();
        host::TaskHandle run =
            host::spawn(h.bot->executor(), recovery.recover_changes(h.guild(), member_of(h, h.g.admin)), "recovery");
        h.loop.run_for(1s);
        h.discord.set_latency(0);
        if (backlog) h.discord.withhold_dispatch("CHANNEL_DELETE");
        h.actor(h.g.admin).delete_channel(vault_chat);
        h.actor(h.g.admin).delete_channel(vault);
        wait_for_recovery(h);
        EXPECT_TRUE(run.done());

        const json category = channel_named(h, "Vault");
        const json chat = channel_named(h, "vault-chat");
        ASSERT_FALSE(category.is_null());
        ASSERT_FALSE(chat.is_null());
        EXPECT_NE(id_of(category), vault);
        EXPECT_EQ(chat["parent_id"], category["id"]) << chat;
        EXPECT_FALSE(channel_named(h, "announcements").is_null());
    }
}

// A recovery cancelled while it replays a channel's messages still releases its guard, and the
// replay's webhook is still removed.
TEST(Recovery, ACancelledRecoveryReleasesItsGuardAndItsWebhook) {
    Harness h;
    for (const char* text : {"one", "two", "three"}) h.discord.seed_message(h.g.text, h.g.member, text, 60);
    h.start();
    protect(h);
    take_backup(h);
    h.actor(h.g.admin).delete_channel(h.g.text);
    h.settle();
    auto& recovery = h.cog().recovery();
    host::TaskHandle task = host::spawn(h.bot->executor(), recovery.recover_changes(h.guild(), member_of(h, h.g.admin)),
                                        "recovery");
    ASSERT_TRUE(h.loop.run_until([&] { return !h.discord.webhooks(h.g.guild).empty(); }, 60s))
        << fmt::format("{}", fmt::join(h.logs.extension().texts(), "\n"));
    EXPECT_TRUE(recovery.in_progress(h.g.guild));
    task.cancel();
    h.loop.run_for(5s);
    EXPECT_TRUE(task.done());
    EXPECT_FALSE(recovery.in_progress(h.g.guild));
    EXPECT_TRUE(logged(h, release_line(h)));
    EXPECT_TRUE(h.discord.webhooks(h.g.guild).empty()) << h.discord.webhooks(h.g.guild).dump();
}

// The "Recovery Actions" field keeps within Discord's 1024 characters: whole lines are dropped and
// counted among the "more actions", so the summary is still posted.
TEST(Recovery, TheActionsFieldKeepsWithinDiscordsLimit) {
    Harness h;
    h.start();
    protect(h);
    take_backup(h);
    auto& config = h.cog().configs().get_guild_config(h.g.guild);
    config.thresholds.insert_or_assign("channel_create", 1000);
    config.thresholds.insert_or_assign("multiple_actions", 1000);
    for (int i = 0; i < 12; ++i) h.actor(h.g.admin).create_channel(h.g.guild, fmt::format("{:02}-{}", i, std::string(97, 'x')));
    punish_by_kick(h, h.g.admin);
    const json summary = embed_titled(h, h.g.text, kSummaryTitle);
    ASSERT_FALSE(summary.is_null()) << "the summary was not posted";
    const std::string actions = fields(summary)["Recovery Actions"];
    EXPECT_LE(actions.size(), 1024u);
    // Each line takes 29 + 100 characters: seven fit beside the closing line.
    EXPECT_EQ(std::count(actions.begin(), actions.end(), '\n'), 7);
    EXPECT_TRUE(actions.ends_with("\n• ... and 5 more actions")) << actions;
    EXPECT_EQ(fields(summary)["Summary"],
              "• Deleted 12 malicious channels\n• Deleted 0 malicious roles\n• Unbanned 0 users\n• Restored 0 channels\n"
              "• Restored 0 roles");
}

// A backup nested deeper than any backup is refused as damaged before anything walks it; one
// at the limit is read.
TEST(Recovery, ABackupNestedTooDeeplyIsRefusedAsDamaged) {
    struct Case {
        std::size_t depth;
        bool refused;
    };
    for (const Case c : {Case{64, false}, Case{65, true}, Case{100000, true}}) {
        SCOPED_TRACE(c.depth);
        Harness h;
        h.start();
        protect(h);
        write_backup(h, std::string(c.depth, '[') + std::string(c.depth, ']'));
        h.run(h.cog().recovery().recover_changes(h.guild(), member_of(h, h.g.member)));
        EXPECT_EQ(logged(h, "Error loading backup for recovery: value nested deeper than 64 levels"), c.refused);
        EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Released recovery lock for guild {}", h.g.guild)));
    }
}
