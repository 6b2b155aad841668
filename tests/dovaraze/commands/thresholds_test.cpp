// The threshold editor: an administrator types `dovaraze thresholds`, then replies one change at a
// time; each change is live, saved and redrawn, and unusable replies are answered and ignored.
#include "tests/dovaraze/commands/commands_support.hpp"

#include <filesystem>

namespace commands_test {
namespace {

// The whole refusal text is compared, so this list must hold the default keys in map order, each
// in backticks. The editor takes the names from the guild's own map: a new, renamed or moved
// default key has to be changed here too.
const char* kValid =
    "`channel_create`, `channel_delete`, `role_create`, `role_delete`, `ban`, `kick`, `bot_add`, `webhook_create`, "
    "`permissions_update`, `dangerous_permissions`, `mass_mentions`, `everyone_ping`, `multiple_actions`, "
    "`server_name_change`, `nickname_change`, `admin_grant`, `mass_timeout`, `invite_create`";

// Drives one dialog: open starts it and hands back the panel's id, and shown and current read that
// same message again, so a redraw counts only if it edits the panel in place.
class ThresholdsTest : public TrustedCommandTest {
protected:
    // Opens the editor and returns the id of the message that shows the thresholds.
    Snowflake open() {
        admin_types("!dovaraze thresholds");
        auto answers = replies();
        EXPECT_EQ(answers.size(), 1u);
        // EXPECT does not stop the test, and ASSERT cannot be used in a function that returns a
        // value, so an empty answer list gives id 0 instead of being indexed.
        return answers.empty() ? 0 : id_of(answers[0]);
    }
    json shown(Snowflake message) {
        // The channel is read anew on each call; an embed kept from an earlier call does not
        // follow later edits. The message found must carry at least one embed.
        for (const json& m : h.discord.messages(h.g.text))
            if (id_of(m) == message) return m["embeds"][0];
        return json::object();
    }
    std::string current(Snowflake message) { return fields(shown(message))["Current Thresholds"]; }
};

TEST_F(ThresholdsTest, ShowsTheMapAndSetsSavesAndRedrawsEachChange) {
    const Snowflake panel = open();
    json embed = shown(panel);
    EXPECT_EQ(embed["title"], std::string(kFire) + "DovaRaze Threshold Configuration");
    EXPECT_EQ(embed["color"], kBlue);
    EXPECT_EQ(embed["description"],
              "Set thresholds for how many actions trigger DovaRaze protection\n\n**Instructions:**\nReply with "
              "`action_name number` to set a threshold\nExample: `channel_delete 5`\n\nType `done` when finished or "
              "`cancel` to abort");
    const std::string before = current(panel);
    // The text before the first newline and the text after the last one pin both ends of the map's
    // order without spelling out all eighteen lines.
    EXPECT_EQ(before.substr(0, before.find('\n')), "• Channel Create: 3");
    EXPECT_EQ(before.substr(before.rfind('\n') + 1), "• Invite Create: 5");
    // The newlines on both sides match a whole line, so a value of 10 could not pass for 1.
    EXPECT_NE(before.find("\n• Bot Add: 1\n"), std::string::npos);
    EXPECT_EQ(field_list(embed).size(), 1u);

    // Mixed case is accepted, and the answer names the key in lower case. The live record, the
    // file and the panel are then checked separately, since each could miss the change alone.
    admin_types("Channel_Delete 7");
    EXPECT_EQ(reply_text(), std::string(kCheck) + "Set threshold for `channel_delete` to **7**");
    EXPECT_EQ(config().thresholds.at("channel_delete"), 7);
    EXPECT_EQ(config_file()["thresholds"]["channel_delete"], 7);
    EXPECT_NE(current(panel).find("\n• Channel Delete: 7\n"), std::string::npos);
    // The key kept its place in the map and in the file.
    EXPECT_EQ(config_file()["thresholds"].begin().key(), "channel_create");

    // A leading plus sign is part of a valid number: the value is stored and repeated as plain 3.
    admin_types("ban +3");
    EXPECT_EQ(reply_text(), std::string(kCheck) + "Set threshold for `ban` to **3**");

    // Setting the value it already has still writes the file.
    std::filesystem::remove(h.config_dir() / (std::to_string(h.g.guild) + "_config.json"));
    admin_types("ban 3");
    EXPECT_EQ(reply_text(), std::string(kCheck) + "Set threshold for `ban` to **3**");
    // The file was removed just before, so it can hold this value only if the repeated change
    // wrote it again.
    EXPECT_EQ(config_file()["thresholds"]["ban"], 3);

    admin_types("cancel");
    EXPECT_EQ(reply_text(), std::string(kCheck) + "Threshold configuration cancelled.");
    // Nothing is undone, and the dialog no longer reads replies.
    admin_types("kick 9");
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(config().thresholds.at("channel_delete"), 7);
    // 4 is the default, so the 9 typed after the cancel was not taken.
    EXPECT_EQ(config().thresholds.at("kick"), 4);
}

// One dialog takes all the rows, so each refusal must also leave it open for the next reply.
TEST_F(ThresholdsTest, UnusableRepliesAreAnsweredAndChangeNothing) {
    open();
    const std::string format = std::string(kWarn) + "Invalid format. Use `action_name number` (e.g., `channel_delete 5`).";
    const std::string number = std::string(kWarn) + "Threshold must be a number.";
    const std::string least = std::string(kWarn) + "Threshold must be at least 1.";
    const std::string names = std::string(kWarn) + "Invalid action name. Valid actions are: " + kValid;
    const std::string too_large = std::string(kWarn) + "Threshold must be at most 9223372036854775807.";
    // The rows fix the order of the checks. A single word fails the format; "5 6" is taken whole
    // as the number and fails there; "foo abc" is wrong twice and is answered for its name. A
    // negative number too long for 64 bits still gets the lower-bound answer, and
    // 9223372036854775808 is one above the largest signed 64-bit value.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"done.", format},
        {"channel_delete", format},
        {"channel_delete 5 6", number},
        {"ban 3.5", number},
        {"ban five", number},
        {"foo abc", names},
        {"ban 0", least},
        {"ban -2", least},
        {"ban -99999999999999999999999", least},
        {"ban 9223372036854775808", too_large},
        {"ban 99999999999999999999999", too_large},
    };
    for (const auto& [typed, answer] : cases) {
        admin_types(typed);
        EXPECT_EQ(reply_text(), answer) << typed;
    }
    // Comparing the whole map catches a change to any key, not just the ones typed.
    EXPECT_EQ(config().thresholds, dovaraze::DovaRazeConfig::constructor_thresholds());
    EXPECT_FALSE(std::filesystem::exists(h.config_dir() / (std::to_string(h.g.guild) + "_config.json")));

    // The largest signed 64-bit value is itself allowed, which fixes the upper bound from the
    // inside, and shows the dialog survived every refusal above.
    admin_types("ban 9223372036854775807");
    EXPECT_EQ(reply_text(), std::string(kCheck) + "Set threshold for `ban` to **9223372036854775807**");
    admin_types("DONE");
    EXPECT_EQ(reply_text(), std::string(kCheck) + "Threshold configuration saved.");
}

TEST_F(ThresholdsTest, AStoredMapKeepsItsKeysAndOnlyTheInvokersRepliesInItsChannelCount) {
    config().thresholds = dovaraze::Thresholds();
    // Kick goes in before ban, the reverse of both the default and the alphabetical order, so the
    // panel and the refusal can match only by following the stored order.
    config().thresholds.insert_or_assign(std::string("kick"), std::int64_t{4});
    config().thresholds.insert_or_assign(std::string("ban"), std::int64_t{2});
    const Snowflake panel = open();
    EXPECT_EQ(current(panel), "• Kick: 4\n• Ban: 2");

    // A default name, but not a key of this map: it is refused instead of being added.
    admin_types("channel_delete 5");
    EXPECT_EQ(reply_text(), std::string(kWarn) + "Invalid action name. Valid actions are: `kick`, `ban`");

    // Another member, and the administrator elsewhere, are not replies and do not restart the wait.
    h.loop.run_for(100s);
    type(h.g.member, "kick 1");
    admin_types("kick 1", h.g.announcement);
    EXPECT_TRUE(replies().empty());
    EXPECT_TRUE(replies(h.g.announcement).empty());
    // 100 and 21 seconds make 121 since the administrator's last reply here. Had either message
    // restarted the wait, only about 21 would have passed and no timeout would be answered yet.
    h.loop.run_for(21s);
    EXPECT_EQ(reply_text(), std::string(kClock) + "Threshold configuration timed out.");
    EXPECT_EQ(config().thresholds.at("kick"), 4);
}

TEST_F(ThresholdsTest, AChangeThatCannotBeSavedIsSaidToBeActiveButNotSaved) {
    open();
    // A folder where the file should be: the write cannot replace it.
    std::filesystem::create_directories(h.config_dir() / (std::to_string(h.g.guild) + "_config.json") / "x");
    admin_types("kick 6");
    EXPECT_EQ(reply_text(), std::string(kWarn) +
                                "Set threshold for `kick` to **6**. The change is active but could not be saved to "
                                "disk: it will be lost when the bot restarts unless a later change is saved.");
    // The live value is kept when the write fails; it is not rolled back to match the disk.
    EXPECT_EQ(config().thresholds.at("kick"), 6);
    EXPECT_TRUE(h.logs.extension().contains("Error saving DovaRaze config for guild " + std::to_string(h.g.guild) + ": "));
}

TEST_F(ThresholdsTest, ADeletedPanelEndsTheDialogAfterTheChangeIsSaved) {
    const Snowflake panel = open();
    h.actor(h.g.admin).delete_message(h.g.text, panel);
    // Lets the deletion take effect before the next reply is typed.
    h.settle();
    admin_types("kick 8");
    // The change is confirmed and written although the panel is gone, so a redraw that fails costs
    // only the dialog.
    EXPECT_EQ(reply_text(), std::string(kCheck) + "Set threshold for `kick` to **8**");
    EXPECT_EQ(config_file()["thresholds"]["kick"], 8);
    // The failed redraw ended the dialog: later replies are not read.
    admin_types("kick 9");
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(config().thresholds.at("kick"), 8);
}

// With no thresholds at all the editor still opens; its field holds a zero-width space, since
// Discord refuses an empty one.
TEST_F(ThresholdsTest, AnEmptyMapStillOpensTheEditor) {
    config().thresholds = dovaraze::Thresholds();
    const Snowflake panel = open();
    EXPECT_EQ(current(panel), "\u200b");
    admin_types("done");
    EXPECT_EQ(reply_text(), std::string(kCheck) + "Threshold configuration saved.");
}

}  // namespace
}  // namespace commands_test
