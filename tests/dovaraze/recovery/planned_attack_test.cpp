// An attacker who has read the code and plans ahead: they bury their deeds under a pile of audit
// entries, hide their messages in a busy channel, leave their own words to be replayed, or delete
// the log channel so that nobody hears of the attack. None of it works.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "dovaraze/core/config.hpp"

#include <algorithm>

#include <fmt/ranges.h>

using namespace recovery_testing;

namespace {

constexpr const char* kPunishmentTitle = "<a:94843fireball:1415550664897069226> Anti-Nuke System Triggered";
constexpr const char* kCompletedField = "<:check:1328304584464273449> Recovery Actions Completed";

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
    std::vector<Snowflake> doomed;
    for (int i = 0; i < 3; ++i)
        doomed.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec(fmt::format("room-{}", i))));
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

// An attacker with more entries in the window than a read may take: what the read reached is
// recovered, and the log says the read stopped short.
TEST(PlannedAttack, AnAuditReadCutShortIsLogged) {
    Harness h;
    const Snowflake doomed = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("doomed"));
    h.start();
    protect(h);
    take_backup(h);
    h.actor(h.g.admin).delete_channel(doomed);
    for (int i = 0; i < 1050; ++i)
        h.discord.write_audit_entry(h.g.guild, emulator::audit::member_update, h.g.admin, h.g.admin, json::array(),
                                    std::nullopt, 1 + i * 0.25);
    h.settle();
    h.run(h.cog().recovery().recover_changes(h.guild(), h.guild()->get_member(h.g.admin)));
    EXPECT_FALSE(channel_named(h, "doomed").is_null());
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Read 1000 audit log entries of {} in guild {} without reaching the start "
                                      "of the recovery window; their older entries are not looked at",
                                      h.g.admin, h.g.guild)))
        << all_lines(h);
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
    punish_by_kick(h, h.g.admin);

    const json left = h.discord.messages(h.g.announcement);
    EXPECT_EQ(left.size(), 120u);
    for (const auto& message : left) EXPECT_NE(message["author"]["id"], std::to_string(h.g.admin)) << message["content"];
    EXPECT_TRUE(logged(h, fmt::format("Cleaned up 3 malicious messages from {} in guild {}", h.g.admin, h.g.guild)));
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
