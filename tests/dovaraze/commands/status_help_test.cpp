// The group's overview, the help and the status, typed by an administrator.
#include "host/time_text.hpp"
#include "tests/dovaraze/commands/commands_support.hpp"

#include <filesystem>

namespace commands_test {
namespace {

using OverviewTest = CommandTest;
using HelpTest = CommandTest;
using StatusTest = CommandTest;

// The eighteen thresholds of a new guild as the status prints them. The field is compared as one
// string, so order counts as much as the numbers, and the last line has no newline after it.
const char* kDefaultThresholds =
    "• Channel Create: 3\n• Channel Delete: 3\n• Role Create: 3\n• Role Delete: 3\n• Ban: 4\n• Kick: 4\n"
    "• Bot Add: 1\n• Webhook Create: 3\n• Permissions Update: 3\n• Dangerous Permissions: 2\n"
    "• Mass Mentions: 8\n• Everyone Ping: 3\n• Multiple Actions: 5\n• Server Name Change: 2\n"
    "• Nickname Change: 3\n• Admin Grant: 2\n• Mass Timeout: 3\n• Invite Create: 5";

// Builds the seven fields of the overview in the order they must appear, since tests compare the
// whole list. Only the values passed in vary; the command list is fixed except for `p`, the prefix
// put before every command name.
std::vector<Field> overview_fields(const std::string& p, const std::string& status, const std::string& punishment,
                                   const std::string& log, const std::string& users, const std::string& backups,
                                   const std::string& monitoring) {
    return {
        {"Status", status, false},
        {"Punishment", punishment, true},
        {"Log Channel", log, true},
        {"Whitelisted Users", users, true},
        {"Backups", backups, true},
        {"Monitoring", monitoring, false},
        {"Commands",
         "`" + p + "dovaraze enable` - Enable protection\n`" + p + "dovaraze disable` - Disable protection\n`" + p +
             "dovaraze config` - Configure settings\n`" + p + "dovaraze whitelist` - Manage whitelist\n`" + p +
             "dovaraze backup` - Manage backups\n`" + p + "dovaraze help` - Show detailed help",
         false},
    };
}

// Protection starts disabled while backups and all four monitors start enabled, so a new guild
// shows "Disabled" for the status and "Enabled" for the backups.
TEST_F(OverviewTest, ANewGuildSeesTheDefaults) {
    admin_types("!dovaraze");
    json embed = reply_embed();
    EXPECT_EQ(embed["title"], std::string(kFire) + "DovaRaze Protection System");
    EXPECT_EQ(embed["description"], "Protect your server from malicious administrative actions");
    EXPECT_EQ(embed["color"], kBlue);
    EXPECT_FALSE(embed.contains("footer"));
    EXPECT_FALSE(embed.contains("timestamp"));
    EXPECT_EQ(field_list(embed),
              overview_fields("!", std::string(kClose) + "Disabled", "👢 Kick (Remove from server)", "None", "0 users",
                              std::string(kCheck) + "Enabled",
                              "• Bot Additions\n• Webhook Creation\n• Integration Changes\n• Mass Mentions"));
}

TEST_F(OverviewTest, ShowsTheSettingsAsTheyStand) {
    struct Case {
        const char* punishment;
        std::optional<Snowflake> log;
        bool bots, webhooks, integrations, mentions;
        std::string punishment_label, log_text, monitoring;
    };
    // An id that belongs to no channel of the guild, as is left behind when a configured channel
    // is deleted.
    const Snowflake gone = 4242424242424242;
    // The rows cover the three known punishments' neighbours: two valid ones and "softban", which
    // has no label and reads "Unknown". The log channel is in turn an existing one, a missing one
    // and 0; a stored 0 reads "None", like no channel at all, whereas the missing one reads
    // "Invalid Channel". With all four monitors off the last row's list becomes "None" and not an
    // empty field.
    const Case cases[] = {
        {"quarantine", h.g.text, true, false, true, false, "🔒 Quarantine (Remove roles and restrict access)",
         channel_mention(h.g.text), "• Bot Additions\n• Integration Changes"},
        {"ban", gone, false, false, false, true, "🔨 Ban (Permanently remove from server)", "Invalid Channel",
         "• Mass Mentions"},
        {"softban", 0, false, false, false, false, "Unknown", "None", "None"},
    };
    // The rows run against one guild, so each sets every value the overview shows; nothing carries
    // over from the row before. The changes go straight into the live configuration and the next
    // command must show them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.punishment);
        auto& cfg = config();
        cfg.enabled = true;
        cfg.punishment = c.punishment;
        cfg.log_channel_id = c.log;
        cfg.monitor_bots = c.bots;
        cfg.monitor_webhooks = c.webhooks;
        cfg.monitor_integrations = c.integrations;
        cfg.monitor_mentions = c.mentions;
        cfg.backups_enabled = false;
        // Only the number of entries is shown, so three arbitrary ids give "3 users".
        cfg.whitelist = {1, 2, 3};
        admin_types("!dovaraze");
        EXPECT_EQ(field_list(reply_embed()),
                  overview_fields("!", std::string(kCheck) + "Enabled", c.punishment_label, c.log_text, "3 users",
                                  std::string(kClose) + "Disabled", c.monitoring));
    }
}

// Typing a subcommand must not also run the group's own answer: one reply, and it is the status.
TEST_F(OverviewTest, ASubcommandAnswersAlone) {
    admin_types("!dovaraze status");
    auto answers = replies();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["embeds"][0]["title"], std::string(kFire) + "DovaRaze Status");
}

// Builds its own harness instead of using the fixture, because the prefixes are given to the
// constructor.
TEST(OverviewPrefix, TheInvokingPrefixIsTheOneShown) {
    // The bot answers to "?" as well, and writes "?" into the lines of whoever typed it.
    HarnessOptions options;
    options.prefixes = {"!", "?"};
    Harness h(options);
    h.start();
    h.actor(h.g.admin).send_message(h.g.text, "?dovaraze");
    h.actor(h.g.admin).send_message(h.g.text, "?dovaraze help");
    h.settle();
    // Both commands were sent before the single settle, so the embeds are told apart by order: the
    // overview first, then the help.
    auto all = embeds(h.discord, h.g.text);
    ASSERT_EQ(all.size(), 2u);
    auto commands = fields(all[0])["Commands"];
    // `rfind` with position 0 can match only at the very start, so this is a "starts with" check.
    EXPECT_EQ(commands.rfind("`?dovaraze enable` - Enable protection\n", 0), 0u) << commands;
    for (const auto& f : all[1]["fields"]) {
        if (f["name"] == "🔹 Tips") continue;
        if (f["name"] == "🔹 Who Can Change Settings") {
            // Its command names carry the prefix typed too.
            const std::string value = f["value"];
            // A backquote followed by "!" would be a command name written with a fixed prefix
            // instead of the one typed.
            EXPECT_EQ(value.find("`!"), std::string::npos) << value;
            EXPECT_NE(value.find("`?dovaraze whitelist add @user`"), std::string::npos) << value;
            continue;
        }
        std::string value = f["value"];
        std::size_t lines = 0, prefixed = 0;
        // `at` is 0 for the first line and afterwards the position of the newline before each
        // further line, whose text starts at `at + 1`. For "`?a\n`?b" it takes the values 0 and 3,
        // comparing at 0 and at 4, and gives two lines, both prefixed.
        for (std::size_t at = 0; at != std::string::npos; at = value.find('\n', at + 1)) {
            ++lines;
            prefixed += value.compare(at == 0 ? 0 : at + 1, 2, "`?") == 0;
        }
        // Equal counts mean that every line of the field starts with the typed prefix; one line
        // without it makes `prefixed` fall short.
        EXPECT_EQ(prefixed, lines) << value;
    }
}

TEST_F(HelpTest, TheSameEmbedWhateverTheConfiguration) {
    // The complete help text, field by field. The list is compared as a whole, so a reordered
    // field or a changed word in the help needs the same change here.
    const std::vector<Field> expected{
        {"Basic Commands",
         "`!dovaraze` - Show current status\n`!dovaraze enable` - Enable protection\n`!dovaraze disable` - Disable "
         "protection\n`!dovaraze status` - Show detailed status",
         false},
        {"Configuration",
         "`!dovaraze config` - Configure protection settings\n`!dovaraze log <channel>` - Set log channel\n"
         "`!dovaraze punishment <type>` - Set punishment type\n`!dovaraze quarantine role` - Manage quarantine role\n"
         "`!dovaraze thresholds` - Configure action thresholds",
         false},
        {"Whitelist Management",
         "`!dovaraze whitelist add <user>` - Add user to whitelist\n`!dovaraze whitelist remove <user>` - Remove "
         "user from whitelist\n`!dovaraze whitelist list` - Show whitelisted users",
         false},
        {"Backup Management",
         "`!dovaraze backup create` - Create a backup now\n`!dovaraze backup restore` - Restore from backup\n"
         "`!dovaraze backup toggle` - Enable/disable backups\n`!dovaraze backup interval <hours>` - Set backup "
         "interval",
         false},
        {"Recovery Options",
         "`!dovaraze unquarantine <user>` - Remove user from quarantine\n`!dovaraze recover` - Attempt to recover "
         "from recent changes",
         false},
        {"🔹 Who Can Change Settings",
         "Only the server owner and whitelisted members who hold Administrator can change what DovaRaze does or "
         "holds, and only the owner adds to or removes from the whitelist: trust is granted by the owner. Other "
         "administrators can read `!dovaraze`, `!dovaraze help`, `!dovaraze status`, `!dovaraze "
         "whitelist list`, `!dovaraze backup` and `!dovaraze config`.\nThe owner trusts an administrator with "
         "`!dovaraze whitelist add @user`.",
         false},
        {"🔹 Tips",
         "• Always whitelist trusted admins and moderators\n• Make sure the bot has Administrator permissions\n• Keep "
         "regular backups for best protection\n• Position the bot's role above other moderator roles",
         false},
    };
    // The expected list is built once, outside the loop, so both rounds must give the identical
    // embed.
    for (bool enabled : {false, true}) {
        config().enabled = enabled;
        admin_types("!dovaraze help");
        json embed = reply_embed();
        EXPECT_EQ(embed["title"], std::string(kFire) + "DovaRaze Help");
        EXPECT_EQ(embed["description"], "Comprehensive protection against server nuking");
        EXPECT_EQ(embed["color"], kBlue);
        EXPECT_EQ(field_list(embed), expected);
    }
}

// Unlike the overview, the status uses the short punishment label ("👢 Kick" without the
// explanation), has no description and lists auto-recovery among the monitoring settings. With no
// backup file yet, the backups field has no "Latest" line.
TEST_F(StatusTest, ANewGuildShowsEveryDefault) {
    admin_types("!dovaraze status");
    json embed = reply_embed();
    EXPECT_EQ(embed["title"], std::string(kFire) + "DovaRaze Status");
    EXPECT_FALSE(embed.contains("description"));
    EXPECT_EQ(embed["color"], kBlue);
    EXPECT_EQ(field_list(embed),
              (std::vector<Field>{
                  {"Status", std::string(kClose) + "Disabled", true},
                  {"Punishment", "👢 Kick", true},
                  {"Log Channel", "None", true},
                  {"Quarantine Role", "None", true},
                  {"Backups", "Status: " + std::string(kCheck) + "Enabled", true},
                  {"Backup Interval", "Every 24 hours", true},
                  {"Action Thresholds", kDefaultThresholds, false},
                  {"Whitelist (0 users)", "No users whitelisted", false},
                  {"Monitoring Settings",
                   std::string(kCheck) + "Bot Additions\n" + kCheck + "Webhook Creation\n" + kCheck +
                       "Integration Changes\n" + kCheck + "Mass Mentions\n" + kCheck + "Auto-Recovery",
                   false},
              }));
}

// Asks for the status three times while the configuration changes in between: first with
// everything set, then with ids that no longer resolve, and last with an empty whitelist.
TEST_F(StatusTest, ShowsWhatIsSetDeletedOrUnknown) {
    auto& cfg = config();
    const Snowflake quarantine_role = h.discord.create_role(h.g.guild, emulator::RoleSpec("Jail"));
    h.settle();
    cfg.enabled = true;
    cfg.punishment = "quarantine";
    cfg.log_channel_id = h.g.text;
    cfg.quarantine_role_id = quarantine_role;
    cfg.backups_enabled = false;
    cfg.backup_interval = 1;
    cfg.auto_recover = false;
    cfg.monitor_webhooks = false;
    // Replaces the whole map, so the defaults must vanish from the field. "custom_limit" shows
    // that a label is made from the key itself: it becomes "Custom Limit".
    cfg.thresholds = dovaraze::Thresholds{{"ban", 2}, {"custom_limit", 7}};
    const Snowflake gone = 987654321987654321;
    // Seven entries for a list that shows five. The second is no known user and must keep its
    // place as "Unknown User"; 11 and 12 fall past the cut and are only counted.
    cfg.whitelist = {h.g.owner, gone, h.g.admin, h.g.member, h.bot_user, 11, 12};
    // A backup file whose time is known, while backups are off.
    const auto written = std::chrono::system_clock::from_time_t(1767268805);
    const auto file = h.backup_dir() / ("backup_" + std::to_string(h.g.guild) + ".json");
    write_file(file, "{}");
    // Set after writing, because writing the file would stamp it with the current time. The file
    // clock may count from another epoch than the system clock, hence the conversion.
    std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(written));

    admin_types("!dovaraze status");
    auto f = fields(reply_embed());
    EXPECT_EQ(f["Status"], std::string(kCheck) + "Enabled");
    EXPECT_EQ(f["Punishment"], "🔒 Quarantine");
    EXPECT_EQ(f["Log Channel"], channel_mention(h.g.text));
    EXPECT_EQ(f["Quarantine Role"], role_mention(quarantine_role));
    // The expected time goes through the host's own formatter, so the check holds in any time
    // zone. The latest backup is listed although backups are switched off.
    EXPECT_EQ(f["Backups"], "Status: " + std::string(kClose) + "Disabled\nLatest: " + host::format_local_datetime(written));
    EXPECT_EQ(f["Backup Interval"], "Every 1 hours");
    EXPECT_EQ(f["Action Thresholds"], "• Ban: 2\n• Custom Limit: 7");
    auto line = [](Snowflake id) { return mention(id) + " (" + std::to_string(id) + ")"; };
    // The heading counts all seven entries, the body shows five lines in whitelist order, and 7 -
    // 5 = 2 gives the closing line.
    EXPECT_EQ(f["Whitelist (7 users)"], line(h.g.owner) + "\nUnknown User (" + std::to_string(gone) + ")\n" +
                                            line(h.g.admin) + "\n" + line(h.g.member) + "\n" + line(h.bot_user) +
                                            "\n... and 2 more");
    EXPECT_EQ(f["Monitoring Settings"], std::string(kCheck) + "Bot Additions\n" + kClose + "Webhook Creation\n" +
                                            kCheck + "Integration Changes\n" + kCheck + "Mass Mentions\n" + kClose +
                                            "Auto-Recovery");

    // A deleted role, a deleted channel, an unknown punishment and exactly five entries.
    h.actor(h.g.owner).delete_role(h.g.guild, quarantine_role);
    cfg.log_channel_id = gone;
    cfg.punishment = "jail";
    // Drops 11 and 12 and leaves exactly the five that fit, the largest whitelist shown without a
    // "more" line.
    cfg.whitelist.resize(5);
    admin_types("!dovaraze status");
    f = fields(reply_embed());
    EXPECT_EQ(f["Quarantine Role"], "Invalid Role");
    EXPECT_EQ(f["Log Channel"], "Invalid Channel");
    EXPECT_EQ(f["Punishment"], "Unknown");
    // Checked before the value is read: indexing a missing name would yield an empty string, which
    // contains no "more" either, and the next check would pass without a field to look at.
    EXPECT_EQ(f.count("Whitelist (5 users)"), 1u);
    EXPECT_EQ(f["Whitelist (5 users)"].find("more"), std::string::npos);

    cfg.whitelist.clear();
    admin_types("!dovaraze status");
    EXPECT_EQ(fields(reply_embed())["Whitelist (0 users)"], "No users whitelisted");
}

// With no thresholds at all the status still answers; its field holds a zero-width space, since
// Discord refuses an empty one.
TEST_F(StatusTest, AnEmptyThresholdMapStillAnswers) {
    // A default-constructed map holds no entries; it is not the set of defaults a new guild starts
    // with.
    config().thresholds = dovaraze::Thresholds();
    admin_types("!dovaraze status");
    EXPECT_EQ(fields(reply_embed())["Action Thresholds"], "\u200b");
}

}  // namespace
}  // namespace commands_test
