// A nuke from start to end: an administrator tears the guild down, the monitors punish them, and
// the recovery leaves the guild as its backup holds it.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include <algorithm>
#include <set>

using namespace recovery_testing;

namespace {

// What a backup says about the guild, with ids replaced by names so that a recreated role or
// channel compares equal to the one it replaces: roles with their settings; categories, text and
// voice channels with their settings, parents and overwrites.
json shape(const json& backup) {
    auto overwrites = [](const json& record) {
        std::vector<json> out;
        for (const auto& o : record.value("overwrites", json::array()))
            out.push_back(json::array({o["type"], o["name"], o["allow"], o["deny"]}));
        std::sort(out.begin(), out.end());
        return json(out);
    };
    json out = json::object();
    for (const auto& r : backup["roles"])
        out["roles"][r["name"].get<std::string>()] = {r["permissions"], r["color"], r["hoist"], r["mentionable"]};
    for (const auto& c : backup["categories"])
        out["categories"][c["name"].get<std::string>()] = {overwrites(c)};
    for (const auto& c : backup["text_channels"])
        out["text_channels"][c["name"].get<std::string>()] = {c["topic"], c["nsfw"], c["slowmode_delay"],
                                                               c["category_name"], overwrites(c)};
    for (const auto& c : backup["voice_channels"])
        out["voice_channels"][c["name"].get<std::string>()] = {c["bitrate"], c["user_limit"], c["category_name"],
                                                                overwrites(c)};
    return out;
}

}  // namespace

TEST(Nuke, TheGuildMatchesItsBackupAgainAfterTheRecovery) {
    Harness h;
    auto& d = h.discord;
    const Snowflake guild = h.g.guild;
    const Snowflake attacker = h.g.admin;

    // A guild with some structure worth keeping: two roles, a staff category holding a text and a
    // voice channel, a rules channel outside it, and overwrites naming the roles.
    const Snowflake moderators = d.create_role(guild, emulator::RoleSpec("Moderators", perm::manage_messages | perm::kick_members));
    emulator::RoleSpec helpers_spec("Helpers", perm::send_messages);
    helpers_spec.color = 0x3498DB;
    helpers_spec.hoist = true;
    helpers_spec.mentionable = true;
    const Snowflake helpers = d.create_role(guild, helpers_spec);
    const emulator::Overwrite hide_from_everyone{guild, 0, 0, perm::view_channel};
    const emulator::Overwrite show_to_moderators{moderators, 0, perm::view_channel, 0};

    emulator::ChannelSpec staff("Staff", emulator::guild_category);
    staff.overwrites = {hide_from_everyone, show_to_moderators};
    const Snowflake staff_category = d.create_channel(guild, staff);
    emulator::ChannelSpec staff_chat("staff-chat", emulator::guild_text, staff_category);
    staff_chat.overwrites = {hide_from_everyone, show_to_moderators,
                             emulator::Overwrite{helpers, 0, perm::view_channel | perm::send_messages, 0}};
    staff_chat.fields = {{"topic", "Staff only"}, {"nsfw", true}, {"rate_limit_per_user", 30}};
    const Snowflake staff_chat_id = d.create_channel(guild, staff_chat);
    emulator::ChannelSpec staff_voice("Staff Voice", emulator::guild_voice, staff_category);
    staff_voice.overwrites = {emulator::Overwrite{moderators, 0, perm::connect, 0}};
    staff_voice.fields = {{"bitrate", 96000}, {"user_limit", 5}};
    const Snowflake staff_voice_id = d.create_channel(guild, staff_voice);
    emulator::ChannelSpec rules("rules", emulator::guild_text);
    rules.fields = {{"topic", "Read me first"}};
    const Snowflake rules_id = d.create_channel(guild, rules);
    // A channel moved into a category made after it: its id comes before its parent's.
    const Snowflake old_news = d.create_channel(guild, emulator::ChannelSpec("old-news"));
    const Snowflake archive = d.create_channel(guild, emulator::ChannelSpec("Archive", emulator::guild_category));
    const Snowflake victim = d.create_user("victim");
    d.add_member(guild, victim);
    // The staff's last words, among them pings a replay must not fire again.
    d.seed_message(staff_chat_id, h.g.member, "welcome to the staff room", 300);
    d.seed_message(staff_chat_id, h.g.member, "@everyone meeting at five", 200);
    d.seed_message(staff_chat_id, h.g.member, fmt::format("<@&{}> please review the reports", moderators), 100);
    d.seed_message(rules_id, h.g.owner, "be nice", 100);

    h.start();
    protect(h);
    h.actor(h.g.owner).set_permissions(h.g.text, moderators, 0, perm::manage_messages, 0);
    h.actor(h.g.owner).edit_channel(old_news, json{{"parent_id", std::to_string(archive)}});
    h.settle();
    const json before = take_backup(h);

    // The nuke: channels, a category and roles deleted; channels and a role created; members
    // banned; the general channel spammed; a role and an overwrite changed.
    auto a = h.actor(attacker);
    for (Snowflake id : {staff_chat_id, staff_voice_id, staff_category, rules_id, old_news, archive}) a.delete_channel(id);
    a.delete_role(guild, moderators);
    a.delete_role(guild, helpers);
    a.create_channel(guild, "nuked-1");
    a.create_channel(guild, "nuked-2");
    a.create_role(guild, "pwned", perm::administrator);
    a.ban(guild, h.g.member);
    a.ban(guild, victim);
    for (int i = 0; i < 3; ++i) a.send_message(h.g.text, "@everyone NUKED");
    // A grant the role guard lets stand (it strips administrator-level ones on the spot), so it is
    // the recovery that puts the role back as the backup has it.
    a.edit_role(guild, h.g.member_role, json{{"permissions", std::to_string(perm::manage_messages | perm::moderate_members)}});
    a.set_permissions(h.g.text, h.g.member_role, 0, 0, perm::send_messages);
    wait_for_recovery(h);

    // The attacker is gone; what they made is gone; whom they banned is back in good standing.
    EXPECT_TRUE(is_banned(d, guild, attacker));
    EXPECT_FALSE(is_banned(d, guild, h.g.member));
    EXPECT_FALSE(is_banned(d, guild, victim));
    EXPECT_TRUE(channel_named(h, "nuked-1").is_null());
    EXPECT_TRUE(channel_named(h, "nuked-2").is_null());
    EXPECT_TRUE(role_named(h, "pwned").is_null());
    for (const auto& message : d.messages(h.g.text))
        EXPECT_NE(message["author"]["id"], std::to_string(attacker)) << message["content"];

    // Names, kinds, parents, settings and overwrites are the backup's again.
    const json after = take_backup(h);
    EXPECT_EQ(shape(after), shape(before));
    const json chat = channel_named(h, "staff-chat");
    ASSERT_FALSE(chat.is_null());
    EXPECT_EQ(chat["parent_id"], channel_named(h, "Staff")["id"]);
    EXPECT_EQ(channel_named(h, "Staff Voice")["parent_id"], channel_named(h, "Staff")["id"]);
    EXPECT_EQ(channel_named(h, "old-news")["parent_id"], channel_named(h, "Archive")["id"]);

    // The staff room has its last messages back, oldest first, between the two notices, and none
    // of them pinged anyone.
    json replayed = d.messages(id_of(chat));
    std::reverse(replayed.begin(), replayed.end());
    std::vector<std::string> contents;
    for (const auto& message : replayed) {
        contents.push_back(message["content"]);
        EXPECT_FALSE(message["mention_everyone"].get<bool>());
        EXPECT_TRUE(message["mention_roles"].empty());
        EXPECT_TRUE(message["mentions"].empty());
    }
    ASSERT_EQ(contents.size(), 5u);
    EXPECT_EQ(contents[0],
              "<:synchronize:1413693633646825482> **DovaRaze Recovery**: Restoring recent messages from this channel...");
    EXPECT_EQ(contents[1], "welcome to the staff room");
    EXPECT_EQ(contents[2], "@everyone meeting at five");
    EXPECT_EQ(contents[3], fmt::format("<@&{}> please review the reports", moderators));
    EXPECT_EQ(contents[4], "<:check:1328304584464273449> **DovaRaze Recovery Complete**: Restored 3 messages");
    EXPECT_EQ(replayed[1]["author"]["username"], "member");
    EXPECT_EQ(replayed[0]["author"]["username"], "DovaRaze System");
    EXPECT_EQ(d.messages(id_of(channel_named(h, "rules")))[1]["content"], "be nice");
    EXPECT_TRUE(d.webhooks(guild).empty()) << d.webhooks(guild).dump();

    // The log channel holds the summary; the owner holds the alert.
    const json summary = embed_titled(h, h.g.text, kSummaryTitle);
    ASSERT_FALSE(summary.is_null());
    EXPECT_EQ(fields(summary)["Summary"],
              "• Deleted 2 malicious channels\n• Deleted 1 malicious roles\n• Unbanned 2 users\n• Restored 6 channels\n"
              "• Restored 2 roles");
    std::vector<json> alerts = direct_embeds(h, h.g.owner);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["title"], kOwnerAlertTitle);
    auto alert = fields(alerts[0]);
    EXPECT_NE(alert["<a:94843fireball:1415550664897069226> Current Status"].find("**Server Restored**"), std::string::npos);
    EXPECT_EQ(alert["<:check:1328304584464273449> Recovery Actions Completed"],
              "<:bin:1328304504675897374> Removed 2 malicious channels\n"
              "<:bin:1328304504675897374> Removed 1 malicious roles\n"
              "<:adduser:1413693945468157992> Unbanned 2 users\n"
              "<:synchronize:1413693633646825482> Restored 6 deleted channels\n"
              "<:synchronize:1413693633646825482> Restored 2 deleted roles");

    // Discord's audit log shows the bot's hand in it, with its reasons.
    std::set<std::string> bot_reasons;
    for (const auto& entry : d.audit_log(guild))
        if (entry.value("user_id", json()) == std::to_string(h.bot_user) && entry.contains("reason") &&
            entry["reason"].is_string())
            bot_reasons.insert(entry["reason"].get<std::string>());
    for (const char* reason : {"DovaRaze: Removing maliciously created channel", "DovaRaze: Removing maliciously created role",
                               "DovaRaze: Reversing malicious ban", "DovaRaze: Removing malicious permission overwrite"})
        EXPECT_TRUE(bot_reasons.count(reason)) << reason;
    EXPECT_TRUE(bot_reasons.count(fmt::format("DovaRaze: Reverting permissions changed by {}", "admin")));
    EXPECT_FALSE(h.cog().recovery().in_progress(guild));
}

// An administrator the protection does not trust tries to switch it off, then to whitelist
// themselves, before they strike: both are refused and reported, nothing of it is counted, and the
// deletions that follow are caught and undone as ever.
TEST(Nuke, AnAdministratorRefusedTheOffSwitchIsStillCaughtAndTheGuildRecovered) {
    Harness h;
    const Snowflake attacker = h.g.admin;
    std::vector<Snowflake> doomed;
    for (const char* name : {"news", "chat", "memes", "help"})
        doomed.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec(name)));
    h.start();
    const dovaraze::DovaRazeConfig& config = protect(h);
    take_backup(h);

    auto a = h.actor(attacker);
    for (const std::string& typed :
         {std::string("!dovaraze disable"), std::string("confirm"), fmt::format("!dovaraze whitelist add <@{}>", attacker)}) {
        a.send_message(h.g.text, typed);
        h.settle();
    }
    EXPECT_TRUE(config.enabled);
    EXPECT_TRUE(config.whitelist.empty());
    std::vector<std::string> attempted;
    for (const json& embed : embeds(h.discord, h.g.text))
        if (embed.value("title", "") == "<:warningcircle:1394409293532364900> Settings Change Refused")
            attempted.push_back(fields(embed)["Attempted"]);
    // The second attempt, within a minute of the first, waits to be counted into the next report.
    EXPECT_EQ(attempted, (std::vector<std::string>{"`!dovaraze disable`"}));

    for (Snowflake channel : doomed) {
        try {
            a.delete_channel(channel);
        } catch (const std::exception&) {
            break;  // removed at the limit: Discord refuses the rest
        }
        h.settle();
    }
    wait_for_recovery(h);
    EXPECT_TRUE(is_banned(h.discord, h.g.guild, attacker));
    for (const char* name : {"news", "chat", "memes", "help"}) EXPECT_FALSE(channel_named(h, name).is_null()) << name;
    EXPECT_FALSE(embed_titled(h, h.g.text, kSummaryTitle).is_null());
}
