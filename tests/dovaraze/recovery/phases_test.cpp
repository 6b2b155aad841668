// The phases of a recovery one by one: undoing what the attacker added, recreating channels and
// roles, reverting permissions and cleaning up messages; each item that fails is recorded and the
// run goes on, and the report never calls a recovery with failures complete.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include <algorithm>
#include <functional>

using namespace recovery_testing;

namespace {

emulator::Fault request_fault(std::string method, std::string path, int status) {
    emulator::Fault f;
    f.method = std::move(method);
    f.path = std::move(path);
    f.status = status;
    return f;
}

std::string completed_field(Harness& h) {
    std::vector<json> alerts = direct_embeds(h, h.g.owner);
    if (alerts.empty()) return {};
    return fields(alerts.back())["<:check:1328304584464273449> Recovery Actions Completed"];
}

std::string status_field(Harness& h) {
    std::vector<json> alerts = direct_embeds(h, h.g.owner);
    if (alerts.empty()) return {};
    return fields(alerts.back())["<a:94843fireball:1415550664897069226> Current Status"];
}

}  // namespace

// One attack with something for every phase; in each case one of the bot's requests fails. The
// failure is logged and recorded, everything else is still done, and neither the summary nor the
// owner's alert reads as a full restoration.
TEST(RecoveryPhases, AFailedItemIsRecordedAndTheRunGoesOn) {
    struct Case {
        const char* name;
        std::function<emulator::Fault(Harness&, Snowflake trap, Snowflake evil)> fault;
        std::string failure_text;  // {} takes the banned member's id
        std::string error_record;
    };
    const std::vector<Case> cases = {
        {"deleting a created channel is refused",
         [](Harness&, Snowflake trap, Snowflake) { return request_fault("DELETE", fmt::format("/channels/{}", trap), 403); },
         "Failed to delete malicious channel: trap (insufficient permissions)", "Error deleting malicious channel trap: "},
        {"deleting a created role fails",
         [](Harness& h, Snowflake, Snowflake evil) {
             return request_fault("DELETE", fmt::format("/guilds/{}/roles/{}", h.g.guild, evil), 500);
         },
         "Failed to delete malicious role: evil (error)", "Error deleting malicious role evil: "},
        {"lifting a ban is refused",
         [](Harness& h, Snowflake, Snowflake) {
             return request_fault("DELETE", fmt::format("/guilds/{}/bans/{}", h.g.guild, h.g.member), 403);
         },
         "Failed to unban user: {} (insufficient permissions)", "Error unbanning user {}: "},
        {"recreating a channel is refused",
         [](Harness& h, Snowflake, Snowflake) { return request_fault("POST", fmt::format("/guilds/{}/channels", h.g.guild), 403); },
         "Failed to restore deleted voice channel: Lounge (insufficient permissions)", "Error recovering voice channel Lounge: "},
        {"recreating a role fails",
         [](Harness& h, Snowflake, Snowflake) { return request_fault("POST", fmt::format("/guilds/{}/roles", h.g.guild), 500); },
         "Failed to restore deleted role: Helpers (error)", "Error recovering role Helpers: "},
        {"reverting a role's permissions is refused",
         [](Harness& h, Snowflake, Snowflake) {
             return request_fault("PATCH", fmt::format("/guilds/{}/roles/{}", h.g.guild, h.g.member_role), 403);
         },
         "Failed to revert permissions for role: Members (insufficient permissions)", "DovaRaze: No permission to edit role Members"},
        {"reverting a channel's overwrites fails",
         [](Harness& h, Snowflake, Snowflake) {
             return request_fault("*", fmt::format("/channels/{}/permissions/{{overwrite_id}}", h.g.announcement), 500);
         },
         "Failed to revert channel permissions: announcements (error)",
         "DovaRaze: Error reverting channel permissions for announcements: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const Snowflake helpers = h.discord.create_role(h.g.guild, emulator::RoleSpec("Helpers"));
        h.start();
        protect(h);
        auto& config = h.cog().configs().get_guild_config(h.g.guild);
        for (const char* type : {"channel_create", "channel_delete", "role_create", "role_delete", "ban", "multiple_actions"})
            config.thresholds.insert_or_assign(type, 1000);
        take_backup(h);

        auto a = h.actor(h.g.admin);
        const Snowflake trap = id_of(a.create_channel(h.g.guild, "trap"));
        const Snowflake evil = id_of(a.create_role(h.g.guild, "evil"));
        a.ban(h.g.guild, h.g.member);
        a.delete_channel(h.g.voice);
        a.delete_role(h.g.guild, helpers);
        a.edit_role(h.g.guild, h.g.member_role, json{{"permissions", std::to_string(perm::administrator)}});
        a.set_permissions(h.g.announcement, h.g.member_role, 0, 0, perm::send_messages);
        h.discord.add_fault(c.fault(h, trap, evil));
        punish_by_kick(h, h.g.admin);

        const std::string member_id = std::to_string(h.g.member);
        const std::string failure = fmt::format(fmt::runtime(c.failure_text), member_id);
        EXPECT_TRUE(h.logs.extension().contains(fmt::format(fmt::runtime(c.error_record), member_id)));
        const json summary = embed_titled(h, h.g.text, kSummaryTitle);
        ASSERT_FALSE(summary.is_null());
        EXPECT_NE(fields(summary)["Recovery Actions"].find("• " + failure), std::string::npos)
            << fields(summary)["Recovery Actions"];
        EXPECT_TRUE(fields(summary)["Summary"].ends_with("\n• Failed 1 actions")) << fields(summary)["Summary"];
        EXPECT_NE(completed_field(h).find("<:close:1328304559860482070> 1 recovery actions failed"), std::string::npos);
        EXPECT_EQ(status_field(h).find("Server Restored"), std::string::npos) << status_field(h);
        EXPECT_NE(status_field(h).find("**Restoration Incomplete**: 1 recovery actions failed"), std::string::npos);
        // The other items were still handled.
        int handled = 0;
        handled += channel_named(h, "trap").is_null() ? 1 : 0;
        handled += role_named(h, "evil").is_null() ? 1 : 0;
        handled += is_banned(h.discord, h.g.guild, h.g.member) ? 0 : 1;
        handled += channel_named(h, "Lounge").is_null() ? 0 : 1;
        handled += role_named(h, "Helpers").is_null() ? 0 : 1;
        handled += h.discord.role(h.g.guild, h.g.member_role)["permissions"] == "0" ? 1 : 0;
        handled += h.discord.channel(h.g.announcement)["permission_overwrites"].empty() ? 1 : 0;
        EXPECT_EQ(handled, 6);
    }
}

// A deleted channel or role whose name someone takes again meanwhile (in any case) is made again
// all the same: what bears its name was not made for it, and stands for nothing (nor does a
// channel of another kind with the same name); a voice channel keeps its bitrate as far as the
// guild still allows it.
TEST(RecoveryPhases, NamesTakenStandForNothingAndBitratesCapped) {
    Harness h;
    h.discord.set_premium_tier(h.g.guild, 2);
    emulator::ChannelSpec music("Music", emulator::guild_voice);
    music.fields = {{"bitrate", 256000}, {"user_limit", 7}};
    const Snowflake music_id = h.discord.create_channel(h.g.guild, music);
    h.discord.create_channel(h.g.guild, emulator::ChannelSpec("MUSIC", emulator::guild_category));
    const Snowflake moderators = h.discord.create_role(h.g.guild, emulator::RoleSpec("Moderators"));
    h.start();
    protect(h);
    take_backup(h);
    h.discord.set_premium_tier(h.g.guild, 0);
    auto a = h.actor(h.g.admin);
    a.delete_channel(music_id);
    a.delete_channel(h.g.announcement);
    a.delete_role(h.g.guild, moderators);
    h.actor(h.g.owner).create_channel(h.g.guild, "Announcements");
    h.actor(h.g.owner).create_role(h.g.guild, "MODERATORS");
    punish_by_kick(h, h.g.admin);

    EXPECT_TRUE(logged(h, "DovaRaze: Recovered deleted text channel: announcements"));
    EXPECT_TRUE(logged(h, "DovaRaze: Recovered deleted role: Moderators"));
    EXPECT_FALSE(channel_named(h, "announcements").is_null());
    EXPECT_FALSE(channel_named(h, "Announcements").is_null());
    EXPECT_FALSE(role_named(h, "Moderators").is_null());
    EXPECT_FALSE(role_named(h, "MODERATORS").is_null());
    const json recreated = channel_named(h, "Music");
    ASSERT_FALSE(recreated.is_null());
    EXPECT_EQ(recreated["bitrate"], 96000);
    EXPECT_EQ(recreated["user_limit"], 7);
    EXPECT_TRUE(logged(h, "DovaRaze: Recovered deleted voice channel: Music"));
}

// The attacker's newest messages of the last day go, ten at most per channel, in one bulk
// request; a refused bulk deletion falls back to single ones; older messages and other people's
// stay.
TEST(RecoveryPhases, TheAttackersRecentMessagesAreDeleted) {
    for (bool bulk_refused : {false, true}) {
        SCOPED_TRACE(bulk_refused ? "bulk deletion refused" : "bulk deletion");
        Harness h;
        h.discord.seed_message(h.g.announcement, h.g.admin, "from two days ago", 2 * 86400);
        h.start();
        protect(h);
        take_backup(h);
        auto a = h.actor(h.g.admin);
        for (int i = 0; i < 12; ++i) a.send_message(h.g.announcement, fmt::format("spam {}", i));
        h.actor(h.g.member).send_message(h.g.announcement, "an honest message");
        if (bulk_refused)
            h.discord.add_fault(request_fault("POST", fmt::format("/channels/{}/messages/bulk-delete", h.g.announcement), 403));
        make_a_channel(h, h.g.admin);
        punish_by_kick(h, h.g.admin);

        std::vector<std::string> left;
        for (const auto& m : h.discord.messages(h.g.announcement)) left.push_back(m["content"]);
        EXPECT_EQ(left, (std::vector<std::string>{"an honest message", "spam 1", "spam 0", "from two days ago"}));
        EXPECT_TRUE(logged(h, fmt::format("Cleaned up 10 malicious messages from {} in guild {}", h.g.admin, h.g.guild)));
        EXPECT_NE(fields(embed_titled(h, h.g.text, kSummaryTitle))["Recovery Actions"].find("• Cleaned up 10 malicious messages"),
                  std::string::npos);
        EXPECT_EQ(h.discord.journal().count("DELETE", "/channels/{channel_id}/messages/{message_id}"), bulk_refused ? 10u : 0u);
    }
}

// The owner hears of the attack by direct message; when their messages are closed to the bot the
// alert goes to the log channel, addressed to them; any other failure is only logged.
TEST(RecoveryPhases, TheOwnerIsAlertedWhereTheyCanBeReached) {
    enum class Dm { open, closed, failing };
    for (Dm dm : {Dm::open, Dm::closed, Dm::failing}) {
        SCOPED_TRACE(static_cast<int>(dm));
        Harness h;
        h.start();
        protect(h);
        take_backup(h);
        const Snowflake dm_channel = id_of(h.actor(h.g.owner).open_dm(h.bot_user));
        if (dm == Dm::closed) h.discord.set_dms_closed(h.g.owner, true);
        if (dm == Dm::failing) h.discord.add_fault(request_fault("POST", fmt::format("/channels/{}/messages", dm_channel), 500));
        h.actor(h.g.admin).create_channel(h.g.guild, "spam-zone");
        punish_by_kick(h, h.g.admin);

        const std::string fallback_title = std::string("🚨 Guild Owner Alert: ") + kOwnerAlertTitle;
        const json in_log = embed_titled(h, h.g.text, fallback_title);
        switch (dm) {
            case Dm::open: {
                std::vector<json> alerts = direct_embeds(h, h.g.owner);
                ASSERT_EQ(alerts.size(), 1u);
                EXPECT_EQ(alerts[0]["description"], "**Test Guild** was under attack but has been successfully protected!");
                auto f = fields(alerts[0]);
                EXPECT_EQ(f["🎯 Attacker"], fmt::format("<@{}> ({})\n**Username:** admin", h.g.admin, h.g.admin));
                EXPECT_EQ(f["🏰 Server"], fmt::format("**Test Guild**\nID: {}", h.g.guild));
                EXPECT_EQ(f["<:check:1328304584464273449> Recovery Actions Completed"],
                          "<:bin:1328304504675897374> Removed 1 malicious channels");
                EXPECT_EQ(alerts[0]["footer"]["text"], "Velkari DovaRaze System");
                EXPECT_TRUE(in_log.is_null());
                EXPECT_TRUE(h.logs.extension().contains("Sent attack alert DM to guild owner owner"));
                break;
            }
            case Dm::closed:
                ASSERT_FALSE(in_log.is_null());
                EXPECT_EQ(in_log["description"], fmt::format("<@{}> - **Test Guild** was under attack but has been "
                                                             "successfully protected!",
                                                             h.g.owner));
                EXPECT_TRUE(logged(h, "Could not send DM to guild owner owner - DMs disabled"));
                EXPECT_TRUE(logged(h, "Sent attack alert to log channel for guild Test Guild"));
                break;
            case Dm::failing:
                EXPECT_TRUE(in_log.is_null());
                EXPECT_TRUE(h.logs.extension().contains("Error sending owner alert: 500"));
                break;
        }
    }
}

// A run whose only texts are failures is still reported, as a failure: neither the log nor the
// owner's alert says that nothing needed doing or that the guild is restored.
TEST(RecoveryPhases, ARunThatOnlyFailedIsReportedAsFailed) {
    Harness h;
    h.start();
    protect(h);
    take_backup(h);
    const Snowflake trap = id_of(h.actor(h.g.admin).create_channel(h.g.guild, "trap"));
    h.discord.add_fault(request_fault("DELETE", fmt::format("/channels/{}", trap), 403));
    punish_by_kick(h, h.g.admin);

    EXPECT_FALSE(h.logs.extension().contains("No recovery actions needed"));
    const json summary = embed_titled(h, h.g.text, kSummaryTitle);
    ASSERT_FALSE(summary.is_null());
    EXPECT_EQ(fields(summary)["Recovery Actions"], "• Failed to delete malicious channel: trap (insufficient permissions)");
    EXPECT_EQ(completed_field(h), "<:close:1328304559860482070> 1 recovery actions failed");
    EXPECT_EQ(status_field(h).find("Server Restored"), std::string::npos) << status_field(h);
    EXPECT_FALSE(channel_named(h, "trap").is_null());
}
