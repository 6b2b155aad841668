// Switching protection on and off, typed by an administrator: the lockdown of external apps, the
// first backup, the summary, and the typed confirmation of `disable`.
#include "tests/dovaraze/commands/commands_support.hpp"

#include <filesystem>

namespace commands_test {
namespace {

namespace perm = emulator::perm;

// The base fixture whitelists the administrator, so `enable` is obeyed. Each test sets the roles,
// switches or backup file it needs, calls enable() once, then compares the answers with the
// permissions, the journal and the files, so that the summary is held against what really
// happened.
class EnableTest : public TrustedCommandTest {
protected:
    std::filesystem::path backup_file() { return h.backup_dir() / ("backup_" + std::to_string(h.g.guild) + ".json"); }
    // Discord sends permissions as a decimal string, because a 64-bit set of flags does not fit
    // exactly in a JSON number everywhere; hence the conversion.
    std::uint64_t permissions_of(Snowflake role) {
        return std::stoull(h.discord.role(h.g.guild, role)["permissions"].get<std::string>());
    }
    // The summary is the last answer whether or not the backup messages precede it, so it is taken
    // from the end. There must be at least one answer when this is called.
    std::string security_measures() { return fields(replies().back()["embeds"][0])["Security Measures Applied"]; }
    // `dovaraze enable` runs past the pacing of the first backup.
    void enable(const std::string& text = "!dovaraze enable") {
        // This step alone leaves the clock still, so a backup that pauses would not finish; the
        // ten seconds that follow let it end and the summary arrive.
        admin_types(text);
        h.loop.run_for(10s);
    }
};

// The whole "Actions Monitored" field, compared literally, bullets and line breaks included.
const char* kActions =
    "• Mass channel deletion\n• Mass role deletion\n• Mass member bans/kicks\n• Unauthorized bot additions\n"
    "• Suspicious webhook creation\n• Mass mentions and @everyone/@here pings\n"
    "• Mass permission changes (roles & channels)";

TEST_F(EnableTest, SwitchesOnLocksExternalAppsDownAndTakesTheFirstBackup) {
    // This role holds the flag beside another permission, and the next one lacks the flag, so the
    // test can tell a removed flag from a wiped role and an edited role from an untouched one.
    const Snowflake apps = h.discord.create_role(h.g.guild, emulator::RoleSpec("Apps", perm::use_external_apps | perm::send_messages));
    const Snowflake plain = h.discord.create_role(h.g.guild, emulator::RoleSpec("Plain", perm::send_messages));
    h.settle();

    enable();
    auto answers = replies();
    // Two messages about the backup come first and the summary last, once the backup has ended.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0]["content"], "<:backup:1413697519564619897> Creating initial server backup...");
    EXPECT_EQ(answers[1]["content"], std::string(kCheck) + "Initial backup created successfully!");
    json embed = answers[2]["embeds"][0];
    EXPECT_EQ(embed["title"], std::string(kFire) + "DovaRaze Protection Enabled");
    EXPECT_EQ(embed["description"], "Your server is now protected against nuking attempts");
    EXPECT_EQ(embed["color"], kBlue);
    EXPECT_EQ(field_list(embed),
              (std::vector<Field>{
                  {"Actions Monitored", kActions, false},
                  {"Security Measures Applied",
                   "• Disabled external app permissions for all roles\n• Enhanced monitoring activated\n"
                   "• Auto-recovery system enabled",
                   false},
                  {"Next Steps",
                   "• Set a log channel: `!dovaraze log #channel`\n• Add trusted users to whitelist: `!dovaraze "
                   "whitelist add @user`\n• Configure punishment: `!dovaraze punishment [quarantine|kick|ban]`",
                   false},
              }));

    EXPECT_EQ(config_file()["enabled"], true);
    EXPECT_TRUE(std::filesystem::exists(backup_file()));
    // Only the flag went; the default role keeps it.
    EXPECT_EQ(permissions_of(apps), perm::send_messages);
    EXPECT_EQ(permissions_of(plain), perm::send_messages);
    // The default role has the same id as its guild, so the guild's id is used here to look the
    // role up.
    EXPECT_NE(permissions_of(h.g.guild) & perm::use_external_apps, 0u);
    // One edit for the one role that needed it: the plain role and the default role cost no
    // request.
    EXPECT_EQ(h.discord.journal().count("PATCH", "/guilds/{guild_id}/roles/{role_id}"), 1u);
    // The audit log lists the newest entry first, so this is the edit just made.
    const json entry = h.discord.audit_log(h.g.guild)[0];
    EXPECT_EQ(entry["action_type"], emulator::audit::role_update);
    EXPECT_EQ(entry["target_id"], std::to_string(apps));
    EXPECT_EQ(entry["reason"], "DovaRaze: Disabling external app permissions for security");
    EXPECT_TRUE(logged(h, "Disabled external app permissions for role: Apps"));
    EXPECT_TRUE(logged(h, "Disabled external app permissions for 1 roles in guild Test Guild"));
}

TEST_F(EnableTest, TheSummaryTellsWhatTheLockdownAndRecoveryReallyAre) {
    // Above the bot's role: Discord refuses the edit.
    const Snowflake high =
        h.discord.create_role(h.g.guild, emulator::RoleSpec("High", perm::use_external_apps, 4));
    // A second role the bot can edit, to show that a refusal on one role does not keep the other
    // from being changed.
    const Snowflake apps = h.discord.create_role(h.g.guild, emulator::RoleSpec("Apps", perm::use_external_apps));
    h.settle();
    config().auto_recover = false;
    config().backups_enabled = false;

    enable("!dovaraze enable");
    // With backups off both backup messages are left out, and the summary is the only answer.
    EXPECT_EQ(replies().size(), 1u) << "no backup while backups are off";
    // Of the two roles holding the flag one was edited and one refused. Each gets its own line and
    // count, and the refused one is mentioned so that the owner can find it.
    EXPECT_EQ(security_measures(),
              "• Disabled external app permissions for 1 roles\n"
              "• Could not disable external app permissions for 1 roles: " +
                  role_mention(high) +
                  "\n• Enhanced monitoring activated\n"
                  "• Auto-recovery system is off: turn it on with `!dovaraze config recovery`");
    EXPECT_EQ(permissions_of(high), perm::use_external_apps);
    // The flag was the role's only permission, so nothing is left once it is removed.
    EXPECT_EQ(permissions_of(apps), 0u);
    EXPECT_TRUE(logged(h, "No permission to edit role: High"));
    EXPECT_FALSE(std::filesystem::exists(backup_file()));
    EXPECT_TRUE(config().enabled);
}

TEST_F(EnableTest, NoRoleHoldingTheFlagCostsNoRequestAndSaysSo) {
    // An empty JSON object is enough for the file to count as an existing backup. Its content also
    // serves as a marker: the last check would fail if a new backup had overwritten it.
    write_file(backup_file(), "{}");
    enable();
    // A backup exists, however old: the summary follows directly.
    ASSERT_EQ(replies().size(), 1u);
    // The default role does not count here, though it holds the flag: the lockdown leaves it
    // alone, and the summary speaks of the other roles.
    EXPECT_EQ(security_measures(),
              "• No role had external app permissions to disable\n• Enhanced monitoring activated\n"
              "• Auto-recovery system enabled");
    EXPECT_EQ(h.discord.journal().count("PATCH", "/guilds/{guild_id}/roles/{role_id}"), 0u);
    EXPECT_EQ(read_file(backup_file()), "{}");
}

TEST_F(EnableTest, AlreadyEnabledChangesNothing) {
    // Switched on in memory only, so a configuration file found later would have been written by
    // the command.
    config().enabled = true;
    // A role the lockdown would edit; without it the count of zero edits below would prove
    // nothing.
    h.discord.create_role(h.g.guild, emulator::RoleSpec("Apps", perm::use_external_apps));
    h.settle();
    enable();
    EXPECT_EQ(reply_text(), std::string(kWarn) + "DovaRaze protection is already enabled!");
    EXPECT_TRUE(config_file().is_null()) << "the configuration was not written";
    EXPECT_EQ(h.discord.journal().count("PATCH", "/guilds/{guild_id}/roles/{role_id}"), 0u);
    EXPECT_FALSE(std::filesystem::exists(backup_file()));
}

TEST(EnableBackup, AFailedFirstBackupNamesTheCommandWithTheTypedPrefixAndProtectionStaysOn) {
    HarnessOptions options;
    // Prefixes are given when the harness is built, and the shared fixture has already built and
    // started its own with the default options, so this test makes another.
    options.prefixes = {"!", "?"};
    Harness other(options);
    other.start();
    // The backups folder is a file: the backup cannot be written.
    std::filesystem::remove_all(other.backup_dir());
    write_file(other.backup_dir(), "not a folder");
    // Done by hand here, because this test does not use the fixture that whitelists the
    // administrator.
    other.cog().configs().get_guild_config(other.g.guild).whitelist.push_back(other.g.admin);
    other.actor(other.g.admin).send_message(other.g.text, "?dovaraze enable");
    other.loop.run_for(10s);
    // Messages come newest first: the summary is at 0, the failure at 1, the progress message at 2
    // and the typed command at 3, which is why at least four are required.
    json messages = other.discord.messages(other.g.text);
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[2]["content"], "<:backup:1413697519564619897> Creating initial server backup...");
    EXPECT_EQ(messages[1]["content"],
              std::string(kWarn) + "Failed to create initial backup. Please run `?dovaraze backup create` manually.");
    // The hints repeat the prefix that was typed, "?", and not the first one configured.
    EXPECT_EQ(fields(messages[0]["embeds"][0])["Next Steps"],
              "• Set a log channel: `?dovaraze log #channel`\n• Add trusted users to whitelist: `?dovaraze whitelist "
              "add @user`\n• Configure punishment: `?dovaraze punishment [quarantine|kick|ban]`");
    EXPECT_TRUE(other.cog().configs().get_guild_config(other.g.guild).enabled);
}

using DisableTest = TrustedCommandTest;

TEST_F(DisableTest, AlreadyDisabledAsksNothing) {
    // Protection is off until something enables it, so no set-up is needed.
    admin_types("!dovaraze disable");
    EXPECT_EQ(reply_text(), std::string(kWarn) + "DovaRaze protection is already disabled!");
}

TEST_F(DisableTest, ConfirmTurnsProtectionOffAndSavesIt) {
    // A reference to the live configuration, not a copy: the command's change shows through it
    // further down.
    auto& cfg = config();
    cfg.enabled = true;
    // The punishment and the whitelist are filled in so that the saved file can show that
    // disabling changes the switch and keeps the other settings.
    cfg.punishment = "ban";
    cfg.whitelist = {h.g.owner, h.g.admin};
    admin_types("!dovaraze disable");
    json prompt = reply_embed();
    EXPECT_EQ(prompt["title"], std::string(kWarn) + "Disable DovaRaze Protection?");
    EXPECT_EQ(prompt["description"],
              "Are you sure you want to disable DovaRaze protection? Your server will no longer be protected against "
              "nuking attempts.");
    EXPECT_EQ(prompt["color"], kGold);
    EXPECT_EQ(field_list(prompt),
              (std::vector<Field>{
                  {"Confirm", "Reply with `confirm` to disable protection, or `cancel` to keep it enabled.", false}}));

    // Typing again moves the mark past the prompt, so the next answer read is the one to this
    // word. Capitals are accepted.
    admin_types("CONFIRM");
    json done = reply_embed();
    EXPECT_EQ(done["title"], std::string(kFire) + "DovaRaze Protection Disabled");
    EXPECT_EQ(done["description"], "Server protection has been disabled. You can enable it again anytime.");
    EXPECT_EQ(done["color"], kRed);
    EXPECT_FALSE(done.contains("fields"));
    EXPECT_FALSE(cfg.enabled);
    json file = config_file();
    EXPECT_EQ(file["enabled"], false);
    EXPECT_EQ(file["punishment"], "ban");
    EXPECT_EQ(file["whitelist"], json::array({h.g.owner, h.g.admin}));
}

TEST_F(DisableTest, OnlyTheInvokerTypingAnAcceptedWordHereAnswersAndTheTimeOutKeepsProtection) {
    config().enabled = true;
    admin_types("!dovaraze disable");
    // The wrong words come ten seconds into the wait. Ten and 19 make 29 seconds, when the prompt
    // must still be open; two more make 31, past the limit of 30. Had an ignored word restarted
    // the wait, it would last until 40 and no time-out would be seen here.
    h.loop.run_for(10s);
    // Ignored: another member, another channel, padded or other words; the 30 seconds keep running.
    type(h.g.owner, "confirm");
    admin_types("confirm", h.g.announcement);
    for (const char* text : {" confirm", "confirm!", "yes"}) admin_types(text);
    EXPECT_TRUE(replies().empty());
    h.loop.run_for(19s);
    // None of the ignored words may have switched protection off, even without an answer.
    EXPECT_TRUE(config().enabled);
    h.loop.run_for(2s);
    EXPECT_EQ(reply_text(), std::string(kClock) + "Confirmation timed out. DovaRaze protection remains enabled.");
    EXPECT_TRUE(config().enabled);
    // Protection was switched on in memory only, so the absence of a file shows that the time-out
    // saved nothing.
    EXPECT_TRUE(config_file().is_null());

    // "cancel" in any case keeps it on.
    admin_types("!dovaraze disable");
    // The earlier prompt has expired, so the word answers the new one.
    admin_types("cAnCeL");
    EXPECT_EQ(reply_text(), std::string(kCheck) + "Operation cancelled. DovaRaze protection remains enabled.");
    EXPECT_TRUE(config().enabled);
}

}  // namespace
}  // namespace commands_test
