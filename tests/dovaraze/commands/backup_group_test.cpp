// The backup commands typed by an administrator: the overview, the switch for automatic backups,
// a backup on demand and the interval with its limits and suggestions.
#include "tests/dovaraze/commands/commands_support.hpp"

#include <filesystem>

namespace commands_test {
namespace {

// Compared as a whole with the "Backup Commands" field, so the order of the commands and the line
// breaks count as well as the words.
const char* kCommands =
    "`!dovaraze backup create` - Create a backup now\n`!dovaraze backup restore` - Restore from backup\n"
    "`!dovaraze backup toggle` - Enable/disable automatic backups\n`!dovaraze backup interval <hours>` - Set backup "
    "interval";

// The administrator is whitelisted in memory by the base fixture, so these commands get past the
// trust check without a configuration file being written. The tests that expect no file yet depend
// on that.
class BackupGroupTest : public TrustedCommandTest {
protected:
    std::filesystem::path backup_file() { return h.backup_dir() / ("backup_" + std::to_string(h.g.guild) + ".json"); }
    std::filesystem::path config_path() { return h.config_dir() / (std::to_string(h.g.guild) + "_config.json"); }
    // A folder where the configuration file should be: every save fails.
    void break_saving() {
        // A file has to go first, since a directory cannot be made where one stands; when nothing
        // was saved yet the removal does nothing. The child "x" keeps the directory from being
        // empty, so a plain removal of the path fails too.
        std::filesystem::remove(config_path());
        std::filesystem::create_directories(config_path() / "x");
    }
    // Adds plain members until the guild counts `count`.
    void grow_to(int count) {
        // The count read is the bot's own view of the guild, which moves only once the join has
        // been handled. Without the settle inside the loop it would lag behind and too many
        // members would be added.
        while (h.guild()->member_count.value_or(0) < count) {
            const Snowflake user = h.discord.create_user("m" + std::to_string(*h.guild()->member_count));
            h.discord.add_member(h.g.guild, user);
            h.settle();
        }
    }
};

TEST_F(BackupGroupTest, TheOverviewTellsTheSettingsAndTheFile) {
    // An unknown word after `backup` gets the same overview as no word at all.
    for (const char* typed : {"!dovaraze backup", "!dovaraze backup nonsense"}) {
        admin_types(typed);
        json embed = reply_embed();
        EXPECT_EQ(embed["title"], std::string(kFire) + "DovaRaze Backup Management");
        EXPECT_EQ(embed["description"], "Server backup information for Test Guild");
        EXPECT_EQ(embed["color"], kBlue);
        // With no backup file there are four fields; the time and size of the last backup are left
        // out.
        EXPECT_EQ(field_list(embed), (std::vector<Field>{{"Backup Status", std::string(kCheck) + "Enabled", true},
                                                         {"Backup Exists", std::string(kClose) + "No", true},
                                                         {"Backup Interval", "Every 24 hours", true},
                                                         {"Backup Commands", kCommands, false}}))
            << typed;
    }

    // 2048 bytes divided by 1024 give the "2.00 KB" expected below. The content is not JSON, yet
    // the overview must still report the file as an existing backup.
    write_file(backup_file(), std::string(2048, 'x'));
    config().backups_enabled = false;
    config().enabled = true;
    config().backup_interval = 1;
    admin_types("!dovaraze backup");
    const auto fields = field_list(reply_embed());
    // The four fields from before plus "Last Backup" and "Backup Size", which sit between the
    // interval and the commands.
    ASSERT_EQ(fields.size(), 6u);
    EXPECT_EQ(fields[0], (Field{"Backup Status", std::string(kClose) + "Disabled", true}));
    EXPECT_EQ(fields[1], (Field{"Backup Exists", std::string(kCheck) + "Yes", true}));
    EXPECT_EQ(fields[2], (Field{"Backup Interval", "Every 1 hours", true}));
    EXPECT_EQ(fields[3].name, "Last Backup");
    // The time depends on when the file was written, so only its shape is checked: ten characters
    // of date, a space and eight of time make 19, with the first hyphen at index 4 and the space
    // at index 10.
    EXPECT_EQ(fields[3].value.size(), 19u);  // "2025-01-31 14:05:09"
    EXPECT_EQ(fields[3].value[4], '-');
    EXPECT_EQ(fields[3].value[10], ' ');
    EXPECT_EQ(fields[4], (Field{"Backup Size", "2.00 KB", true}));
    EXPECT_EQ(fields[5].name, "Backup Commands");
}

TEST_F(BackupGroupTest, ToggleFlipsAndSavesTheSwitch) {
    // Backups are on by default, so the first toggle turns them off.
    admin_types("!dovaraze backup toggle");
    json off = reply_embed();
    EXPECT_EQ(off["title"], std::string(kFire) + "Automatic Backups Disabled");
    EXPECT_EQ(off["description"], "Server backups are now **disabled**.");
    EXPECT_EQ(off["color"], kRed);
    EXPECT_EQ(field_list(off), (std::vector<Field>{{"Note",
                                                    "Disabling backups means the system won't be able to restore "
                                                    "deleted channels/roles in case of an attack.",
                                                    false}}));
    // Read back from disk, which shows that the switch was saved and not just changed in memory.
    EXPECT_EQ(config_file()["backups_enabled"], false);

    admin_types("!dovaraze backup toggle");
    json on = reply_embed();
    EXPECT_EQ(on["title"], std::string(kFire) + "Automatic Backups Enabled");
    EXPECT_EQ(on["description"], "Server backups are now **enabled**.");
    EXPECT_EQ(on["color"], kBlue);
    EXPECT_FALSE(on.contains("fields"));
    EXPECT_EQ(config_file()["backups_enabled"], true);

    // A switch that cannot be written works now and says it is not on disk.
    break_saving();
    // The second toggle left the switch on, so this one turns it off, and the answer carries the
    // usual note as well. The warning is therefore looked for as the last field, after that note.
    admin_types("!dovaraze backup toggle");
    EXPECT_EQ(field_list(reply_embed()).back(), (Field{std::string(kWarn) + "Not Saved", kNotSaved, false}));
    EXPECT_FALSE(config().backups_enabled);
}

TEST_F(BackupGroupTest, IntervalKeepsToItsRangeAndSuggests) {
    // Without a number the command only reports the current value, and must not create a file with
    // the defaults.
    admin_types("!dovaraze backup interval");
    EXPECT_EQ(reply_text(), std::string(kClock) + "Current backup interval: Every 24 hours");
    EXPECT_FALSE(std::filesystem::exists(config_path()));

    const std::string range = std::string(kWarn) + "Backup interval must be between 1 and 168 hours (7 days).";
    // One below the range, a negative, one above it, and the largest signed 64-bit number. The
    // last still converts, so it has to be refused by the range and not by the conversion.
    for (const char* typed : {"0", "-5", "169", "9223372036854775807"}) {
        admin_types(std::string("!dovaraze backup interval ") + typed);
        EXPECT_EQ(reply_text(), range) << typed;
    }
    // Past what a whole number holds: refused by the conversion, nothing changed.
    admin_types("!dovaraze backup interval 99999999999999999999");
    EXPECT_EQ(reply_text(), "\"99999999999999999999\" is not a whole number.");
    EXPECT_EQ(config().backup_interval, 24);
    EXPECT_FALSE(std::filesystem::exists(config_path()));

    // Both ends of the range are accepted; 168 is 7 times 24.
    for (int hours : {1, 168}) {
        admin_types("!dovaraze backup interval " + std::to_string(hours));
        json embed = reply_embed();
        EXPECT_EQ(embed["title"], std::string(kFire) + "Backup Interval Updated");
        EXPECT_EQ(embed["description"],
                  "Automatic backups will now be created every " + std::to_string(hours) + " hours");
        EXPECT_EQ(config_file()["backup_interval"], hours);
    }

    const std::string name = "<:information:1376480302398177381> Suggestion";
    const std::string larger =
        "For larger servers, less frequent backups (24-48 hours) are recommended to reduce resource usage.";
    const std::string smaller = "For smaller servers, more frequent backups (12-24 hours) can provide better protection.";
    // The rows sit on either side of the limits. With 99 members, 49 hours draws the advice for
    // smaller servers and 48 does not; with 100 members even 72 hours draws none. With 1001
    // members, 12 hours draws the advice for larger servers and 24 does not; with 1000 members 12
    // hours draws none. An empty suggestion means that no field is expected.
    struct Case {
        int members;
        int hours;
        std::string suggestion;
    };
    // Ascending member counts: the guild only grows.
    for (const Case& c : std::vector<Case>{{99, 49, smaller},
                                           {99, 48, ""},
                                           {100, 72, ""},
                                           {500, 30, ""},
                                           {1000, 12, ""},
                                           {1001, 12, larger},
                                           {1001, 24, ""}}) {
        grow_to(c.members);
        admin_types("!dovaraze backup interval " + std::to_string(c.hours));
        const auto fields = field_list(reply_embed());
        if (c.suggestion.empty())
            EXPECT_TRUE(fields.empty()) << c.members << " " << c.hours;
        else
            EXPECT_EQ(fields, (std::vector<Field>{{name, c.suggestion, false}})) << c.members << " " << c.hours;
        EXPECT_EQ(config().backup_interval, c.hours);
    }

    // Comes after the cases above, whose intervals were saved normally; the new value must hold in
    // memory though its save fails.
    break_saving();
    admin_types("!dovaraze backup interval 30");
    EXPECT_EQ(field_list(reply_embed()), (std::vector<Field>{{std::string(kWarn) + "Not Saved", kNotSaved, false}}));
    EXPECT_EQ(config().backup_interval, 30);
}

TEST_F(BackupGroupTest, CreateBacksUpNowAndReportsTheFile) {
    // The log channel is a different one, so its report does not add to the two answers counted in
    // the text channel.
    config().log_channel_id = h.g.announcement;
    admin_types("!dovaraze backup create");
    // Typing runs only what is ready and leaves the clock still, while the snapshot pauses between
    // channels. The clock has to move for the second answer to come.
    h.loop.run_for(10s);
    auto answers = replies();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["content"], "<:backup:1413697519564619897> Creating server backup... This may take a moment.");
    json embed = answers[1]["embeds"][0];
    EXPECT_EQ(embed["title"], std::string(kCheck) + "Server Backup Created");
    EXPECT_EQ(embed["description"], "A backup of your server configuration has been created.");
    EXPECT_EQ(embed["footer"]["text"], "This backup can be used for server recovery if needed");
    const auto fields = field_list(embed);
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].name, "Timestamp");
    EXPECT_TRUE(fields[0].inline_);
    // The expected size is worked out from the file on disk, since the length of a backup depends
    // on what the guild holds.
    EXPECT_EQ(fields[1],
              (Field{"Size",
                     fmt::format("{:.2f} KB", static_cast<double>(std::filesystem::file_size(backup_file())) / 1024.0),
                     true}));
    EXPECT_EQ(reply_embed(h.g.announcement)["title"], std::string(kFire) + "Server Backup Created");

    // The backup cannot be written where a folder stands.
    std::filesystem::remove(backup_file());
    std::filesystem::create_directories(backup_file() / "x");
    admin_types("!dovaraze backup create");
    h.loop.run_for(10s);
    answers = replies();
    ASSERT_EQ(answers.size(), 2u);
    // Everyone in the channel reads it: the file is named, the server's folders are not.
    EXPECT_EQ(answers[1]["content"], std::string(kClose) + "Failed to create backup: [Errno 21] Is a directory: '" +
                                         backup_file().filename().string() + "'");
    // No backup the file does not hold: the version written before it is gone again.
    EXPECT_EQ(h.cog().backup().versions().versions(h.g.guild).size(), 1u);
    EXPECT_EQ(history_rows(h.data.path(), "SELECT id FROM backups").size(), 1u);
}

}  // namespace
}  // namespace commands_test
