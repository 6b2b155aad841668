// `dovaraze config` and the monitor and recovery panels it opens, pressed by members.
#include "tests/dovaraze/views/views_fixture.hpp"

using namespace views_test;

namespace {

// Members type the config commands and press the buttons of the panels these open, and the tests
// compare whole embeds with ones built by the helpers here, of which this one builds the summary.
// A flip has to show in three places: the live config, the saved file and the redrawn message. The
// JSON of a panel is a snapshot from when it was posted, so it serves for pressing buttons, while
// reread fetches the message as it looks now. Time is moved by hand on the loop to reach the
// panels' timeout.
host::Embed overview(const std::string& status, const std::string& punishment, const std::string& monitoring,
                     const std::string& recovery) {
    host::Embed e(kFire + " DovaRaze Configuration", "Use these commands to configure DovaRaze protection",
                  host::Color::blue());
    e.add_field("Status", status, true);
    e.add_field("Punishment", punishment, true);
    e.add_field("Monitoring", monitoring, false);
    e.add_field("Recovery", recovery, true);
    e.add_field("Configuration Commands",
                "`!dovaraze config monitors` - Configure what to monitor\n"
                "`!dovaraze config recovery` - Configure recovery options\n"
                "`!dovaraze thresholds` - Configure action thresholds\n"
                "`!dovaraze punishment <type>` - Set punishment type\n"
                "`!dovaraze log <channel>` - Set log channel",
                false);
    return e;
}

// The caller passes the finished lines, so the same string can be expected in the summary and in
// this panel.
host::Embed monitors(const std::string& lines) {
    host::Embed e(kFire + " DovaRaze Monitor Configuration", "Select what actions to monitor for suspicious behavior",
                  host::Color::blue());
    e.add_field("Current Settings", lines, false);
    e.add_field("Instructions", "Click the buttons below to toggle different monitoring options", false);
    return e;
}

host::Embed recovery(const std::string& line) {
    host::Embed e(kFire + " DovaRaze Recovery Configuration", "Configure how the bot responds after detecting an attack",
                  host::Color::blue());
    e.add_field("Current Settings", line, false);
    e.add_field("What is Auto-Recovery?",
                "When enabled, the bot will automatically try to restore deleted channels and roles from the latest "
                "backup when an attack is detected.",
                false);
    e.add_field("Instructions", "Click the buttons below to toggle recovery options", false);
    return e;
}

// The state a fresh config starts in, with every monitor on. The order of the lines matters,
// because embeds are compared as a whole.
const std::string kAllMonitors = kCheck + " Bot Additions\n" + kCheck + " Webhook Creation\n" + kCheck +
                                 " Integration Changes\n" + kCheck + " Mass Mentions";

}  // namespace

TEST_F(ViewsTest, ConfigOverviewShowsTheSettingsAndTheCommandsWithTheTypedPrefix) {
    type(h.g.member, "!dovaraze config");  // the administrator check refuses it before the handler
    // The refusal carries no embed, so an ordinary member learns nothing about the settings.
    EXPECT_TRUE(newest()["embeds"].empty());

    // An unknown word after the command falls back to the summary instead of giving an error.
    for (const char* typed : {"!dovaraze config", "!dovaraze config nonsense"}) {
        type(h.g.admin, typed);
        EXPECT_EQ(embed_of(newest()),
                  overview(kClose + " Disabled", "Kick", kAllMonitors, kCheck + " Auto-Recovery"))
            << typed;
        EXPECT_TRUE(newest()["components"].empty());
    }

    // Set straight in memory without saving: the command has to show the live config, not what is
    // on disk.
    config().enabled = true;
    config().punishment = "quarantine";
    config().monitor_webhooks = false;
    config().auto_recover = false;
    type(h.g.admin, "!dovaraze config");
    std::string lines = kCheck + " Bot Additions\n" + kClose + " Webhook Creation\n" + kCheck +
                        " Integration Changes\n" + kCheck + " Mass Mentions";
    EXPECT_EQ(embed_of(newest()), overview(kCheck + " Enabled", "Quarantine", lines, kClose + " Auto-Recovery"));
    // The monitor panel shows the very same lines.
    type(h.g.admin, "!dovaraze config monitors");
    EXPECT_EQ(embed_of(newest()), monitors(lines));
}

TEST_F(ViewsTest, MonitorPanelTogglesSaveAtOnceAndRedraw) {
    type(h.g.admin, "!dovaraze config monitors");
    json panel = newest();
    EXPECT_EQ(embed_of(panel), monitors(kAllMonitors));
    // Four toggles and "Save & Close", all in the first row.
    ASSERT_EQ(panel["components"][0]["components"].size(), 5u);

    struct Case {
        const char* button;
        const char* key;
        // A pointer to member lets one loop check a different flag for each button, read as
        // config().*c.flag.
        bool dovaraze::DovaRazeConfig::*flag;
    };
    const Case cases[] = {
        {"Toggle Bot Monitoring", "monitor_bots", &dovaraze::DovaRazeConfig::monitor_bots},
        {"Toggle Webhook Monitoring", "monitor_webhooks", &dovaraze::DovaRazeConfig::monitor_webhooks},
        {"Toggle Integration Monitoring", "monitor_integrations", &dovaraze::DovaRazeConfig::monitor_integrations},
        {"Toggle Mention Monitoring", "monitor_mentions", &dovaraze::DovaRazeConfig::monitor_mentions},
    };
    for (const auto& c : cases) {
        Snowflake i = press(h.g.admin, panel, c.button);
        EXPECT_EQ(h.discord.interaction(i)->response_type, 6) << c.button;  // acknowledged, no text
        // Every flag starts as true, so one press must leave false both here and in the file.
        EXPECT_FALSE(config().*c.flag) << c.button;
        EXPECT_EQ(saved()[c.key], false) << c.button;
    }
    EXPECT_EQ(embed_of(reread(panel)), monitors(kClose + " Bot Additions\n" + kClose + " Webhook Creation\n" + kClose +
                                                " Integration Changes\n" + kClose + " Mass Mentions"));
    // A second press has to turn the flag on again, which shows that the button flips the value
    // and does not merely clear it.
    press(h.g.admin, panel, "Toggle Bot Monitoring");
    EXPECT_TRUE(config().monitor_bots);
    EXPECT_EQ(saved()["monitor_bots"], true);
    // Only the mark at the start of the field is compared; it belongs to the first line, Bot
    // Additions.
    EXPECT_EQ(field_value(reread(panel)["embeds"][0], "Current Settings").substr(0, kCheck.size()), kCheck);

    // "Save & Close" answers privately, writes nothing, and the view takes no further press.
    std::filesystem::remove(config_path());
    press(h.g.admin, panel, "Save & Close");
    EXPECT_EQ(private_text(h.g.admin), kCheck + " Monitor settings saved!");
    // The file was deleted just before the press, so it would exist again if closing wrote
    // anything.
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_FALSE(all_disabled(reread(panel)));
    Snowflake late = press(h.g.admin, panel, "Toggle Bot Monitoring");
    EXPECT_FALSE(h.discord.interaction(late)->response_type.has_value());
    EXPECT_TRUE(config().monitor_bots);
    // Twice the panel's lifetime. A closed panel has no timeout left to run, so its buttons stay
    // as they were.
    h.loop.run_for(120s);
    EXPECT_FALSE(all_disabled(reread(panel)));
}

TEST_F(ViewsTest, RecoveryPanelFlipsAutoRecoveryAndALaterPanelShowsIt) {
    type(h.g.admin, "!dovaraze config recovery");
    json panel = newest();
    EXPECT_EQ(embed_of(panel), recovery(kCheck + " Auto-Recovery"));
    press(h.g.admin, panel, "Toggle Auto-Recovery");
    EXPECT_FALSE(config().auto_recover);
    EXPECT_EQ(saved()["auto_recover"], false);
    EXPECT_EQ(embed_of(reread(panel)), recovery(kClose + " Auto-Recovery"));

    // Built anew from the config, so it starts from the flipped value.
    type(h.g.admin, "!dovaraze config recovery");
    EXPECT_EQ(embed_of(newest()), recovery(kClose + " Auto-Recovery"));
    // Pressed on the first panel: opening a second one does not end it.
    press(h.g.admin, panel, "Save & Close");
    EXPECT_EQ(private_text(h.g.admin), kCheck + " Recovery settings saved!");
}

TEST_F(ViewsTest, AFlipThatCannotBeWrittenIsSaidToBeUnsavedUntilALaterWriteHolds) {
    const std::string unsaved = kWarn +
                                " The change is active but could not be saved to disk: it will be lost when the bot "
                                "restarts unless a later change is saved.";
    type(h.g.admin, "!dovaraze config recovery");
    json panel = newest();
    // A folder where the file should be: the write cannot replace it.
    std::filesystem::create_directories(config_path() / "x");
    press(h.g.admin, panel, "Toggle Auto-Recovery");
    EXPECT_EQ(private_text(h.g.admin), unsaved);
    // A failed write does not undo the flip; the setting holds in memory and the message is
    // redrawn to match.
    EXPECT_FALSE(config().auto_recover);
    EXPECT_EQ(embed_of(reread(panel)), recovery(kClose + " Auto-Recovery"));
    // Closing must not claim success while the last write has failed, so the warning is repeated.
    press(h.g.admin, panel, "Save & Close");
    EXPECT_EQ(private_text(h.g.admin), unsaved);

    // Once a flip is written again, every setting is on disk and the closing answer says so.
    type(h.g.admin, "!dovaraze config monitors");
    json monitors_panel = newest();
    press(h.g.admin, monitors_panel, "Toggle Bot Monitoring");
    // The write still fails from another panel, and this flip leaves the monitor off in memory
    // only.
    EXPECT_EQ(private_text(h.g.admin), unsaved);
    std::filesystem::remove_all(config_path());
    // Flips the monitor back on, and with the folder gone this write succeeds.
    Snowflake press_id = press(h.g.admin, monitors_panel, "Toggle Bot Monitoring");
    EXPECT_EQ(h.discord.interaction(press_id)->response_type, 6);  // acknowledged, no text
    // This flag was flipped in the other panel while writing failed. It is on disk now because a
    // save writes the whole config, not just the flag that was pressed.
    EXPECT_EQ(saved()["auto_recover"], false);
    press(h.g.admin, monitors_panel, "Save & Close");
    EXPECT_EQ(private_text(h.g.admin), kCheck + " Monitor settings saved!");
}

TEST_F(ViewsTest, PanelsTimeOutSixtySecondsAfterTheLastPressWithTheirButtonsDisabled) {
    type(h.g.admin, "!dovaraze config monitors");
    json monitor_panel = newest();
    type(h.g.admin, "!dovaraze config recovery");
    json recovery_panel = newest();
    // Both panels opened at about second 0. The press at 50 moves the monitor panel's end to about
    // 110, while the recovery panel still ends at 60.
    h.loop.run_for(50s);
    press(h.g.admin, monitor_panel, "Toggle Mention Monitoring");
    h.loop.run_for(15s);
    // About second 65: past the end of the recovery panel, but not of the monitor panel.
    EXPECT_TRUE(all_disabled(reread(recovery_panel)));
    EXPECT_FALSE(all_disabled(reread(monitor_panel)));
    // Reaches about second 115, beyond the moved end at 110.
    h.loop.run_for(50s);
    json ended = reread(monitor_panel);
    EXPECT_TRUE(all_disabled(ended));
    // Disabling the buttons keeps the embed as last drawn, with the mention monitor off.
    EXPECT_EQ(embed_of(ended), monitors(kCheck + " Bot Additions\n" + kCheck + " Webhook Creation\n" + kCheck +
                                        " Integration Changes\n" + kClose + " Mass Mentions"));
    EXPECT_EQ(embed_of(reread(recovery_panel)), recovery(kCheck + " Auto-Recovery"));
}

TEST_F(ViewsTest, OnlyTheOpenerWhileStillAdministratorDrivesAPanel) {
    type(h.g.admin, "!dovaraze config monitors");
    json panel = newest();

    struct Case {
        Snowflake presser;
        std::string refusal;
    };
    // An ordinary member, and the owner, who may do everything but did not open this panel.
    for (const Case& c : {Case{h.g.member, kRefusedOthers}, Case{h.g.owner, kRefusedOthers}}) {
        Snowflake i = press(c.presser, panel, "Toggle Bot Monitoring");
        // Type 4 answers with a message, unlike the silent acknowledgement of type 6 that an
        // accepted toggle gets.
        EXPECT_EQ(h.discord.interaction(i)->response_type, 4);
        EXPECT_EQ(private_text(c.presser), c.refusal);
        // A stranger's press must not close the panel either: the opener's later press is still
        // answered, which a closed panel would not do.
        press(c.presser, panel, "Save & Close");
    }
    EXPECT_TRUE(config().monitor_bots);
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_EQ(embed_of(reread(panel)), monitors(kAllMonitors));

    // The opener who has lost Administrator is refused too.
    h.actor(h.g.owner).remove_role(h.g.guild, h.g.admin, h.g.admin_role);
    // The loss of the role has to reach the bot before the press, as the right is checked again at
    // each press and not only on opening.
    h.settle();
    press(h.g.admin, panel, "Toggle Bot Monitoring");
    EXPECT_EQ(private_text(h.g.admin), kRefusedNonAdmin);
    EXPECT_TRUE(config().monitor_bots);
    // Refused presses do not keep the panel alive.
    h.loop.run_for(61s);
    EXPECT_TRUE(all_disabled(reread(panel)));
}

TEST_F(ViewsTest, PanelsLeftOpenAfterAnUnloadTouchNothing) {
    type(h.g.admin, "!dovaraze config monitors");
    json panel = newest();
    json setup = open_setup();
    // Leaves a dialog waiting for a typed reply, so the unload meets both an open panel and an
    // open dialog.
    press(h.g.admin, setup, "Manage Whitelist");
    h.unload_extension();
    h.settle();

    Snowflake i = press(h.g.admin, panel, "Toggle Bot Monitoring");
    // No response at all, not even a refusal: after the unload nothing handles the press.
    EXPECT_FALSE(h.discord.interaction(i)->response_type.has_value());
    std::size_t count = message_count();
    type(h.g.admin, "add <@" + std::to_string(h.g.member) + ">");  // the dialog no longer answers
    // The one new message is the member's own; an answer from the dialog would make it two.
    EXPECT_EQ(message_count(), count + 1);
    h.loop.run_for(61s);
    // The panel's timeout outlives the unload, so its dead buttons still end up disabled.
    EXPECT_TRUE(all_disabled(reread(panel)));
}
