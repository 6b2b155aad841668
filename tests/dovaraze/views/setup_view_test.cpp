// The setup panel a host opens: its embed, its toggles and backup button, the monitor panel it
// opens, the punishment form, its closing and its time-out.
#include "tests/dovaraze/views/views_fixture.hpp"

#include <fmt/format.h>

#include <functional>
#include <regex>

using namespace views_test;

namespace {

// The Monitoring Settings text with all five switches on, as a guild's configuration has them
// before a test changes any.
const std::string kFiveChecks = kCheck + " Bot Additions\n" + kCheck + " Webhook Creation\n" + kCheck +
                                " Integration Changes\n" + kCheck + " Mass Mentions\n" + kCheck + " Auto-Recovery";

// Builds the expected panel from its six field texts. The title, description, colour, field order
// and footer are fixed here, so a change to the panel's wording has to be made here too.
host::Embed setup_embed(const std::string& status, const std::string& punishment, const std::string& log_channel,
                        const std::string& monitoring, const std::string& whitelist, const std::string& backups) {
    host::Embed e(kFire + " DovaRaze Protection Setup", "Configure protection for your server against nuking attempts",
                  host::Color::blue());
    e.add_field("Status", status, true);
    e.add_field("Punishment", punishment, true);
    e.add_field("Log Channel", log_channel, true);
    e.add_field("Monitoring Settings", monitoring, false);
    e.add_field("Whitelist", whitelist, true);
    e.add_field("Backups", backups, true);
    e.set_footer("Use the buttons below to configure DovaRaze protection");
    return e;
}

}  // namespace

TEST_F(ViewsTest, SetupPanelShowsTheGuildsSettings) {
    config().enabled = true;
    config().punishment = "ban";
    // Replaces the fixture's list. All three entries count, the owner and the unknown 42 included.
    config().whitelist = {h.g.owner, h.g.admin, 42};
    json panel = open_setup();
    EXPECT_EQ(embed_of(panel), setup_embed(kCheck + " Enabled", "🔨 Ban", "Not Set", kFiveChecks, "3 users whitelisted",
                                           "Status: " + kCheck + " Enabled\nExists: " + kClose + " No"));
    EXPECT_EQ(panel["components"].size(), 2u);  // eight buttons, five to a row

    // Each case changes the live configuration, and the loop then opens a new panel and reads one
    // field from it. The changes pile up from case to case, which is why only the named field is
    // compared.
    struct Case {
        std::function<void()> set;
        std::string field, expected;
    };
    // The stored punishment is matched with its case, so "Ban" shows as Unknown. A voice channel
    // is shown as a mention, an ID without a channel as invalid. From the whitelist case on the
    // administrator is off the list, yet the panel still opens, and these cases press nothing on
    // it.
    const Case cases[] = {
        {[&] { config().punishment = "Ban"; }, "Punishment", "Unknown"},
        {[&] { config().punishment = "quarantine"; }, "Punishment", "🔒 Quarantine"},
        {[&] { config().whitelist = {1}; }, "Whitelist", "1 users whitelisted"},
        {[&] { config().log_channel_id = h.g.voice; }, "Log Channel", "<#" + std::to_string(h.g.voice) + ">"},
        {[&] { config().log_channel_id = 12345; }, "Log Channel", "Invalid Channel"},
        {[&] {
             config().monitor_bots = config().monitor_webhooks = config().monitor_integrations = false;
             config().monitor_mentions = config().auto_recover = false;
         },
         "Monitoring Settings",
         kClose + " Bot Additions\n" + kClose + " Webhook Creation\n" + kClose + " Integration Changes\n" + kClose +
             " Mass Mentions\n" + kClose + " Auto-Recovery"},
        {[&] { config().backups_enabled = false; }, "Backups",
         "Status: " + kClose + " Disabled\nExists: " + kClose + " No"},
    };
    for (const auto& c : cases) {
        c.set();
        EXPECT_EQ(field_value(open_setup()["embeds"][0], c.field), c.expected) << c.expected;
    }
}

TEST_F(ViewsTest, ToggleStatusMakesTheFirstBackupAndToggleBackupsOnlyFlips) {
    json panel = open_setup();
    press(h.g.admin, panel, "Toggle Status");
    h.loop.run_for(20s);  // the backup paces its requests
    EXPECT_TRUE(config().enabled);
    EXPECT_EQ(saved()["enabled"], true);
    // Private messages are read newest first, so index 1 is the notice sent before the backup and
    // index 0 the result.
    EXPECT_EQ(private_text(h.g.admin, 1), "📦 Creating initial server backup...");
    EXPECT_EQ(private_text(h.g.admin, 0), kCheck + " Initial backup created successfully!");
    EXPECT_TRUE(std::filesystem::exists(h.backup_dir() / ("backup_" + std::to_string(h.g.guild) + ".json")));
    // The panel held here is a copy from when it was opened; it has to be read again to see the
    // redraw.
    json now = reread(panel);
    EXPECT_EQ(field_value(now["embeds"][0], "Status"), kCheck + " Enabled");
    EXPECT_EQ(field_value(now["embeds"][0], "Backups"), "Status: " + kCheck + " Enabled\nExists: " + kCheck + " Yes");

    press(h.g.admin, panel, "Toggle Status");
    EXPECT_FALSE(config().enabled);
    EXPECT_EQ(private_text(h.g.admin), kClose + " DovaRaze protection disabled!");
    EXPECT_EQ(field_value(reread(panel)["embeds"][0], "Status"), kClose + " Disabled");

    // The count is taken before the press so that exactly one new message can be required: the
    // plain enabled text, with no backup notice beside it.
    std::size_t shown = privately(h.g.admin).size();
    press(h.g.admin, panel, "Toggle Status");  // the file exists now: no second backup
    EXPECT_EQ(privately(h.g.admin).size(), shown + 1);
    EXPECT_EQ(private_text(h.g.admin), kCheck + " DovaRaze protection enabled!");

    // Turning automatic backups off leaves the file alone, so the panel goes on saying that a
    // backup exists.
    press(h.g.admin, panel, "Toggle Backups");
    EXPECT_FALSE(config().backups_enabled);
    EXPECT_EQ(saved()["backups_enabled"], false);
    EXPECT_EQ(private_text(h.g.admin), kCheck + " Automatic backups are now disabled.");
    EXPECT_EQ(field_value(reread(panel)["embeds"][0], "Backups"),
              "Status: " + kClose + " Disabled\nExists: " + kCheck + " Yes");
    press(h.g.admin, panel, "Toggle Backups");
    EXPECT_EQ(private_text(h.g.admin), kCheck + " Automatic backups are now enabled.");
}

TEST_F(ViewsTest, CreateBackupShowsTheFilesTimeAndSizeOrTheFailure) {
    json panel = open_setup();
    press(h.g.admin, panel, "Create Backup");
    h.loop.run_for(20s);  // the backup paces its requests
    EXPECT_EQ(private_text(h.g.admin, 1), "📦 Creating server backup... This may take a moment.");
    json shown = privately(h.g.admin)[0]["embeds"][0];
    EXPECT_EQ(shown["title"], kCheck + " Server Backup Created");
    EXPECT_EQ(shown["description"], "A backup of your server configuration has been created.");
    // The time is given as text in a field of its own, checked below, and not as the embed's own
    // timestamp.
    EXPECT_FALSE(shown.contains("timestamp"));
    auto file = h.backup_dir() / ("backup_" + std::to_string(h.g.guild) + ".json");
    // The size is in units of 1024 bytes with two decimals: a file of 1536 bytes would read 1.50
    // KB.
    EXPECT_EQ(field_value(shown, "Size"),
              fmt::format("{:.2f} KB", static_cast<double>(std::filesystem::file_size(file)) / 1024.0));
    EXPECT_TRUE(std::regex_match(field_value(shown, "Timestamp"),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
    EXPECT_EQ(field_value(reread(panel)["embeds"][0], "Backups"),
              "Status: " + kCheck + " Enabled\nExists: " + kCheck + " Yes");

    // A backup that cannot be written is reported, and the panel is left as it was.
    std::filesystem::remove(file);
    // Puts a directory with something in it at the backup file's own path, so the file can be
    // neither opened for writing nor moved into place there.
    std::filesystem::create_directories(file / "in the way");
    json before = reread(panel);
    press(h.g.admin, panel, "Create Backup");
    h.loop.run_for(20s);
    // A result of 0 from this search means the text starts with the prefix. What follows is the
    // error's own wording, which is left open and printed if the check fails.
    EXPECT_EQ(private_text(h.g.admin).rfind(kClose + " Failed to create backup: ", 0), 0u) << private_text(h.g.admin);
    EXPECT_EQ(reread(panel), before);
}

TEST_F(ViewsTest, ConfigureMonitorsOpensAPrivateMonitorPanelForThePresser) {
    json panel = open_setup();
    press(h.g.admin, panel, "Configure Monitors");
    json monitors = privately(h.g.admin)[0];
    EXPECT_EQ(monitors["embeds"][0]["title"], kFire + " DovaRaze Monitor Configuration");
    // Four lines, not five: Auto-Recovery appears in the setup panel's settings but not among
    // these.
    EXPECT_EQ(field_value(monitors["embeds"][0], "Current Settings"),
              kCheck + " Bot Additions\n" + kCheck + " Webhook Creation\n" + kCheck + " Integration Changes\n" +
                  kCheck + " Mass Mentions");
    press(h.g.admin, monitors, "Toggle Webhook Monitoring");
    EXPECT_FALSE(config().monitor_webhooks);
    EXPECT_EQ(saved()["monitor_webhooks"], false);
    // The monitor panel is visible to the administrator alone, so the reread needs the user's ID
    // to find it.
    EXPECT_EQ(field_value(reread(monitors, h.g.admin)["embeds"][0], "Current Settings"),
              kCheck + " Bot Additions\n" + kClose + " Webhook Creation\n" + kCheck + " Integration Changes\n" +
                  kCheck + " Mass Mentions");
    // The setup panel shows it at its next refresh only.
    EXPECT_EQ(field_value(reread(panel)["embeds"][0], "Monitoring Settings"), kFiveChecks);
    // After 61 seconds without a press the monitor panel has ended, while the setup panel it came
    // from still works. The two have separate time limits.
    h.loop.run_for(61s);
    EXPECT_TRUE(all_disabled(reread(monitors, h.g.admin)));
    EXPECT_FALSE(all_disabled(reread(panel)));
}

TEST_F(ViewsTest, PunishmentFormSetsTheTypedPunishmentAndRedrawsThePanel) {
    json panel = open_setup();
    // Each press opens a new, empty form; submits `value` on it.
    auto submit = [&](const std::string& value) {
        // The press returns the interaction's ID, by which the emulator gives back the form and
        // later accepts its submission. Response type 9 is Discord's code for opening a modal.
        Snowflake form = press(h.g.admin, panel, "Set Punishment");
        EXPECT_EQ(h.discord.interaction(form)->response_type, 9);
        json modal = h.discord.interaction(form)->modal;
        EXPECT_EQ(modal["title"], "Select Punishment Type");
        const json& input = modal["components"][0]["components"][0];
        EXPECT_FALSE(input.contains("value"));
        // The input's ID is read from the form that was just opened, so the test does not depend
        // on how it is chosen.
        h.actor(h.g.admin).submit_modal(form, {{input["custom_id"].get<std::string>(), value}});
        h.settle();
    };
    EXPECT_THROW(submit("no"), std::invalid_argument);  // Discord's client refuses it first

    // The typed word must match as a whole: "banned" is not taken for "ban", and the trailing
    // space in "kick " is not trimmed.
    for (const char* refused : {"banned", "kick ", "mute"}) {
        submit(refused);
        EXPECT_EQ(private_text(h.g.admin),
                  kWarn + " Invalid punishment type. Please use one of: `quarantine`, `kick`, `ban`")
            << refused;
    }
    // Still the value the configuration began with, and no file has been written, so the refused
    // words were neither stored nor saved.
    EXPECT_EQ(config().punishment, "kick");
    EXPECT_FALSE(std::filesystem::exists(config_path()));

    // Capitals are accepted but stored in lower case. The panel needs that, as it shows a stored
    // "Ban" as Unknown.
    submit("BAN");
    EXPECT_EQ(config().punishment, "ban");
    EXPECT_EQ(saved()["punishment"], "ban");
    host::Embed confirmation(kFire + " DovaRaze Punishment Updated", "Punishment type set to: **ban**",
                             host::Color::blue());
    confirmation.add_field("Description", "Users will be banned from the server", false);
    EXPECT_EQ(embed_of(privately(h.g.admin)[0]), confirmation);
    EXPECT_EQ(field_value(reread(panel)["embeds"][0], "Punishment"), "🔨 Ban");

    // A form opened while Administrator, submitted after losing it, changes nothing.
    Snowflake form = press(h.g.admin, panel, "Set Punishment");
    std::string field = h.discord.interaction(form)->modal["components"][0]["components"][0]["custom_id"];
    // The administrator stays on the whitelist and loses only the role, so the refusal shows that
    // the permission is checked again when the form is submitted.
    h.actor(h.g.owner).remove_role(h.g.guild, h.g.admin, h.g.admin_role);
    h.settle();
    h.actor(h.g.admin).submit_modal(form, {{field, "quarantine"}});
    h.settle();
    EXPECT_EQ(private_text(h.g.admin), kRefusedNonAdmin);
    EXPECT_EQ(config().punishment, "ban");
}

TEST_F(ViewsTest, SetupPanelObeysOnlyItsOpenerClosesAndTimesOut) {
    json panel = open_setup();
    // Even the server's owner is refused on a panel that someone else opened.
    for (Snowflake other : {h.g.member, h.g.owner}) {
        press(other, panel, "Toggle Status");
        EXPECT_EQ(private_text(other), kRefusedOthers);
    }
    EXPECT_FALSE(config().enabled);

    press(h.g.admin, panel, "Save & Close");
    EXPECT_EQ(private_text(h.g.admin), kCheck + " DovaRaze setup completed!");
    // After closing, a press gets no response at all, not even a refusal.
    Snowflake late = press(h.g.admin, panel, "Toggle Status");
    EXPECT_FALSE(h.discord.interaction(late)->response_type.has_value());
    // Longer than the time-out tried below, which disables the buttons; on a closed panel it no
    // longer does so.
    h.loop.run_for(400s);
    EXPECT_FALSE(all_disabled(reread(panel)));

    json second = open_setup();
    // The press after 290 seconds restarts the clock. After another 290 the panel is 580 seconds
    // old and still works; 20 more make 310 since the press, and it has ended.
    h.loop.run_for(290s);
    press(h.g.admin, second, "Toggle Backups");
    h.loop.run_for(290s);
    EXPECT_FALSE(all_disabled(reread(second)));
    h.loop.run_for(20s);
    json ended = reread(second);
    EXPECT_TRUE(all_disabled(ended));
    // The final redraw keeps the current settings: backups are off from the press above, and no
    // backup file was ever made.
    EXPECT_EQ(field_value(ended["embeds"][0], "Backups"), "Status: " + kClose + " Disabled\nExists: " + kClose + " No");
}
