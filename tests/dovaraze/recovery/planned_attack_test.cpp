// An attacker who has read the code and plans ahead: they bury their deeds under a pile of audit
// entries, hide their messages in a busy channel, leave their own words to be replayed, or delete
// the log channel so that nobody hears of the attack. None of it works.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "dovaraze/core/config.hpp"

#include <algorithm>

#include <fmt/ranges.h>

using namespace recovery_testing;

namespace {

constexpr const char* kCompletedField = "<:check:1328304584464273449> Recovery Actions Completed";
constexpr const char* kIncompleteField = "<:warningcircle:1394409293532364900> Recovery May Be Incomplete";
constexpr const char* kStatusField = "<a:94843fireball:1415550664897069226> Current Status";

std::vector<std::string> titles_of(const std::vector<json>& list) {
    std::vector<std::string> out;
    for (const auto& embed : list) out.push_back(embed.value("title", ""));
    return out;
}

bool holds(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string all_lines(Harness& h) { return fmt::format("{}", fmt::join(h.logs.extension().texts(), "\n")); }

}  // namespace

// A hundred self-renames (which count against nobody) before the attack do not push the attack
// out of what the recovery reads: the deleted channels come back, and the role and overwrite the
// attacker changed are reverted.
TEST(PlannedAttack, PaddingTheAuditLogHidesNothing) {
    Harness h;
    const std::vector<Snowflake> doomed = rooms(h, 3);
    h.start();
    protect(h);
    take_backup(h);
    const json role_permissions = h.discord.role(h.g.guild, h.g.member_role)["permissions"];

    auto a = h.actor(h.g.admin);
    for (int i = 0; i < 100; ++i) a.set_nick(h.g.guild, h.g.admin, fmt::format("pad {}", i));
    a.edit_role(h.g.guild, h.g.member_role, json{{"permissions", std::to_string(perm::manage_messages | perm::moderate_members)}});
    a.set_permissions(h.g.announcement, h.g.member_role, 0, 0, perm::send_messages);
    for (Snowflake id : doomed) a.delete_channel(id);
    wait_for_recovery(h);

    EXPECT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(channel_named(h, fmt::format("room-{}", i)).is_null()) << i;
    EXPECT_EQ(h.discord.role(h.g.guild, h.g.member_role)["permissions"], role_permissions);
    EXPECT_TRUE(h.discord.channel(h.g.announcement)["permission_overwrites"].empty());
    EXPECT_FALSE(h.logs.extension().contains("without reaching the start of the recovery window"));
}

// Deletions on either side of 1,001 self-renames: the renames fill ten pages of the attacker's
// entries, yet every deletion is read, every channel comes back, and the run is complete.
TEST(PlannedAttack, PaddingBetweenDeletionsHidesNothing) {
    Harness h;
    const std::vector<Snowflake> doomed = rooms(h, 3);
    h.start();
    protect(h);
    take_backup(h);

    auto a = h.actor(h.g.admin);
    a.delete_channel(doomed[0]);
    a.delete_channel(doomed[1]);
    h.settle();  // counted as they come
    for (int i = 0; i < 1001; ++i) a.set_nick(h.g.guild, h.g.admin, fmt::format("pad {}", i));
    a.delete_channel(doomed[2]);
    wait_for_recovery(h);

    EXPECT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(channel_named(h, fmt::format("room-{}", i)).is_null()) << i;
    const json summary = embed_titled(h, h.g.text, kSummaryTitle);
    ASSERT_FALSE(summary.is_null());
    EXPECT_EQ(fields(summary).count(kIncompleteField), 0u) << summary;
    EXPECT_NE(fields(summary)["Summary"].find("• Restored 3 channels"), std::string::npos) << summary;
    const std::vector<json> alerts = direct_embeds(h, h.g.owner);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(fields(alerts[0])[kStatusField].find("**Server Restored**"), std::string::npos) << alerts[0];
}

// An attacker with more entries of one kind in the window than a read may take: what the read
// reached is recovered, and the summary and the owner's alert say the recovery may be incomplete
// and what was not looked at; neither says the server was restored.
TEST(PlannedAttack, AnAuditReadCutShortIsReportedIncomplete) {
    Harness h;
    const Snowflake doomed = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("doomed"));
    h.start();
    protect(h);
    take_backup(h);
    h.actor(h.g.admin).delete_channel(doomed);
    for (int i = 0; i < 1050; ++i)
        h.discord.write_audit_entry(h.g.guild, emulator::audit::role_update, h.g.admin, h.g.member_role, json::array(),
                                    std::nullopt, 1 + i * 0.25);
    h.settle();
    h.run(h.cog().recovery().recover_changes(h.guild(), h.guild()->get_member(h.g.admin)));
    EXPECT_FALSE(channel_named(h, "doomed").is_null());
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Read 1000 audit log entries (Role changes) of {} in guild {} without "
                                      "reaching the start of the recovery window; their older entries are not looked "
                                      "at",
                                      h.g.admin, h.g.guild)))
        << all_lines(h);

    const json summary = embed_titled(h, h.g.text, kSummaryTitle);
    ASSERT_FALSE(summary.is_null());
    EXPECT_NE(summary.value("description", "").find("may be incomplete"), std::string::npos) << summary;
    const std::string not_read = fields(summary)[kIncompleteField];
    EXPECT_TRUE(not_read.starts_with("• Role changes: more than 1000 in the last ten minutes; those before <t:"))
        << not_read;
    const std::vector<json> alerts = direct_embeds(h, h.g.owner);
    ASSERT_EQ(alerts.size(), 1u);
    auto alert = fields(alerts[0]);
    EXPECT_EQ(alert[kIncompleteField], not_read);
    EXPECT_EQ(alert[kStatusField].find("Server Restored"), std::string::npos) << alert[kStatusField];
    EXPECT_EQ(alert[kStatusField].find("Threat Neutralized"), std::string::npos) << alert[kStatusField];
    EXPECT_NE(alert[kStatusField].find("Recovery May Be Incomplete"), std::string::npos) << alert[kStatusField];
}

// The attacker deletes a category first; Discord moves the channel in it to the top level. The
// recovery makes the category again and puts the surviving channel back inside.
TEST(PlannedAttack, ASurvivingChannelGoesBackIntoItsRecreatedCategory) {
    Harness h;
    const Snowflake vault =
        h.discord.create_channel(h.g.guild, emulator::ChannelSpec("Vault", emulator::guild_category));
    const Snowflake vault_chat =
        h.discord.create_channel(h.g.guild, emulator::ChannelSpec("vault-chat", emulator::guild_text, vault));
    const std::vector<Snowflake> doomed = rooms(h, 2);
    h.start();
    protect(h);
    take_backup(h);
    auto a = h.actor(h.g.admin);
    a.delete_channel(vault);
    for (Snowflake id : doomed) a.delete_channel(id);
    ASSERT_TRUE(h.discord.channel(vault_chat)["parent_id"].is_null());
    wait_for_recovery(h);

    const json category = channel_named(h, "Vault");
    ASSERT_FALSE(category.is_null());
    const json chat = h.discord.channel(vault_chat);
    ASSERT_FALSE(chat.is_null()) << "the surviving channel is the same channel";
    EXPECT_EQ(chat["parent_id"], category["id"]) << chat;
    const std::string actions = fields(embed_titled(h, h.g.text, kSummaryTitle))["Recovery Actions"];
    EXPECT_NE(actions.find("• Moved back into its recreated category: vault-chat"), std::string::npos) << actions;
}

// A channel busy with more than a hundred messages in the last day does not hide the attacker's
// own, which are the newest there.
TEST(PlannedAttack, ABusyChannelDoesNotHideTheAttackersMessages) {
    Harness h;
    for (int i = 0; i < 120; ++i)
        h.discord.seed_message(h.g.announcement, h.g.member, fmt::format("chat {}", i), 20 * 3600 - i * 60);
    h.start();
    protect(h);
    take_backup(h);
    auto a = h.actor(h.g.admin);
    for (int i = 0; i < 3; ++i) a.send_message(h.g.announcement, fmt::format("spam {}", i));
    make_a_channel(h, h.g.admin);
    punish_by_kick(h, h.g.admin);

    const json left = h.discord.messages(h.g.announcement);
    EXPECT_EQ(left.size(), 120u);
    for (const auto& message : left) EXPECT_NE(message["author"]["id"], std::to_string(h.g.admin)) << message["content"];
    EXPECT_TRUE(logged(h, fmt::format("Cleaned up 3 malicious messages from {} in guild {}", h.g.admin, h.g.guild)));
}

// A channel busier than a scan may read through: what the scan reached is cleaned, and the log
// says it stopped short of the day's start.
TEST(PlannedAttack, AMessageScanCutShortIsLogged) {
    Harness h;
    h.discord.seed_message(h.g.announcement, h.g.admin, "early spam", 23 * 3600);
    for (int i = 0; i < 1000; ++i)
        h.discord.seed_message(h.g.announcement, h.g.member, fmt::format("chat {}", i), 22 * 3600 - i * 60);
    h.start();
    protect(h);
    take_backup(h);
    h.actor(h.g.admin).send_message(h.g.announcement, "late spam");
    make_a_channel(h, h.g.admin);
    punish_by_kick(h, h.g.admin);

    std::vector<std::string> theirs;
    for (const auto& message : h.discord.messages(h.g.announcement))
        if (message["author"]["id"] == std::to_string(h.g.admin)) theirs.push_back(message["content"]);
    EXPECT_EQ(theirs, std::vector<std::string>{"early spam"});
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Looked through 1000 messages of the last day in channel announcements "
                                      "without reaching its start; older messages of {} there are not looked at",
                                      h.g.admin)))
        << all_lines(h);
}

// The replay of a deleted channel's last messages leaves out those the attacker wrote, and says so.
TEST(PlannedAttack, TheReplayLeavesOutTheAttackersMessages) {
    for (bool only_theirs : {false, true}) {
        SCOPED_TRACE(only_theirs ? "every cached message is the attacker's" : "one message of someone else");
        Harness h;
        h.start();
        protect(h);
        if (!only_theirs) h.actor(h.g.member).send_message(h.g.announcement, "an honest message");
        h.actor(h.g.admin).send_message(h.g.announcement, "famous last words");
        h.actor(h.g.admin).send_message(h.g.announcement, "see you never");
        h.settle();
        take_backup(h);
        h.actor(h.g.admin).delete_channel(h.g.announcement);
        punish_by_kick(h, h.g.admin);

        const json recreated = channel_named(h, "announcements");
        ASSERT_FALSE(recreated.is_null());
        json replayed = h.discord.messages(id_of(recreated));
        std::reverse(replayed.begin(), replayed.end());
        std::vector<std::string> contents;
        for (const auto& message : replayed) contents.push_back(message["content"]);
        if (only_theirs) {
            EXPECT_TRUE(contents.empty()) << fmt::format("{}", fmt::join(contents, "\n"));
            EXPECT_TRUE(logged(h, "Restored 0 messages to channel announcements; left out 2 of the attacker's"));
        } else {
            EXPECT_EQ(contents,
                      (std::vector<std::string>{"<:synchronize:1413693633646825482> **DovaRaze Recovery**: Restoring recent "
                                                "messages from this channel...",
                                                "an honest message",
                                                "<:check:1328304584464273449> **DovaRaze Recovery Complete**: Restored 1 "
                                                "messages; left out 2 of the attacker's"}));
            EXPECT_TRUE(logged(h, "Restored 1 messages to channel announcements; left out 2 of the attacker's"));
        }
        EXPECT_TRUE(h.discord.webhooks(h.g.guild).empty());
    }
}

// The attacker deletes the log channel with the rest: the punishment alert that finds it gone goes
// to the owner instead; the recovery makes the channel again and the configuration follows it, on
// disk too, so the summary and every later report land in it.
TEST(PlannedAttack, ReportsFollowTheLogChannelWhenItIsRecreated) {
    Harness h;
    const Snowflake log = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("dovaraze-log"));
    const std::vector<Snowflake> doomed = rooms(h, 2);
    h.start();
    dovaraze::DovaRazeConfig& config = protect(h);
    config.log_channel_id = log;
    take_backup(h);

    auto a = h.actor(h.g.admin);
    a.delete_channel(log);
    for (Snowflake id : doomed) a.delete_channel(id);
    wait_for_recovery(h);
    ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));

    // The punishment alert could not be posted: logged, and sent to the owner.
    EXPECT_GE(h.logs.extension().count_starting(spdlog::level::err,
                                                fmt::format("DovaRaze: Log channel {} of guild {} is gone", log, h.g.guild)),
              1u)
        << all_lines(h);
    const std::vector<std::string> dm_titles = titles_of(direct_embeds(h, h.g.owner));
    EXPECT_TRUE(holds(dm_titles, kPunishmentTitle)) << fmt::format("{}", fmt::join(dm_titles, "\n"));
    EXPECT_TRUE(holds(dm_titles, kOwnerAlertTitle));

    // The recreated channel is the log channel now, in memory and in the saved file.
    const json recreated = channel_named(h, "dovaraze-log");
    ASSERT_FALSE(recreated.is_null());
    const Snowflake new_log = id_of(recreated);
    EXPECT_EQ(config.log_channel_id, std::optional<Snowflake>(new_log));
    const json saved = json::parse(read_file(h.config_dir() / fmt::format("{}_config.json", h.g.guild)));
    EXPECT_EQ(saved["log_channel_id"], new_log) << saved.dump();
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: The log channel of guild {} was recreated; reports now go to channel {}",
                                      h.g.guild, new_log)));
    EXPECT_FALSE(embed_titled(h, new_log, kSummaryTitle).is_null());

    // A later report lands there as well.
    h.run(h.cog().enforcement().log_action(h.guild(), "later", "a later report"));
    EXPECT_FALSE(embed_titled(h, new_log, "later").is_null());
}

// With the log channel gone for good (not in the backup) and the owner's direct messages closed,
// nothing can be delivered: each lost report is an error in the log, never silence.
TEST(PlannedAttack, AReportThatReachesNobodyIsLoggedAsAnError) {
    Harness h;
    h.start();
    dovaraze::DovaRazeConfig& config = protect(h);
    take_backup(h);
    const Snowflake gone = id_of(h.actor(h.g.owner).create_channel(h.g.guild, "short-lived"));
    h.actor(h.g.owner).delete_channel(gone);
    config.log_channel_id = gone;
    h.discord.set_dms_closed(h.g.owner, true);
    h.actor(h.g.admin).create_channel(h.g.guild, "spam-zone");
    punish_by_kick(h, h.g.admin);

    ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
    EXPECT_TRUE(channel_named(h, "spam-zone").is_null());
    const auto errors = h.logs.extension().texts(spdlog::level::err);
    auto count = [&](const std::string& start) {
        return std::count_if(errors.begin(), errors.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    };
    // The punishment alert and the summary: the log channel is gone; the alert cannot reach the
    // owner either.
    EXPECT_EQ(count(fmt::format("DovaRaze: Log channel {} of guild {} is gone", gone, h.g.guild)), 2) << all_lines(h);
    EXPECT_EQ(count(fmt::format("DovaRaze: Could not send the report \"{}\" to the owner of guild {}", kPunishmentTitle,
                                h.g.guild)),
              1)
        << all_lines(h);
    // The owner alert: direct messages refused, and the log channel gone.
    EXPECT_EQ(count(fmt::format("DovaRaze: Owner alert for guild {} not delivered", h.g.guild)), 1) << all_lines(h);
}

// The owner's alert keeps to its own lines: what was removed, lifted and restored, and failures;
// permission reverts and deleted messages are left to the summary.
TEST(PlannedAttack, TheOwnerAlertKeepsToItsLines) {
    Harness h;
    h.start();
    protect(h);
    take_backup(h);
    auto a = h.actor(h.g.admin);
    a.create_channel(h.g.guild, "spam-zone");
    a.send_message(h.g.announcement, "spam");
    a.edit_role(h.g.guild, h.g.member_role, json{{"permissions", std::to_string(perm::manage_messages | perm::moderate_members)}});
    a.set_permissions(h.g.announcement, h.g.member_role, 0, 0, perm::send_messages);
    punish_by_kick(h, h.g.admin);

    const std::vector<json> alerts = direct_embeds(h, h.g.owner);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(fields(alerts[0])[kCompletedField], "<:bin:1328304504675897374> Removed 1 malicious channels");
    const std::string actions = fields(embed_titled(h, h.g.text, kSummaryTitle))["Recovery Actions"];
    for (const char* text : {"• Cleaned up 1 malicious messages", "• Reverted permissions for role: Members",
                             "• Reverted permissions for channel: announcements"})
        EXPECT_NE(actions.find(text), std::string::npos) << text << " in\n" << actions;
}
