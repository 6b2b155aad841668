// The setup panel's typed-reply dialogs: choosing the log channel and editing the whitelist.
#include "tests/dovaraze/views/views_fixture.hpp"

using namespace views_test;

namespace {

// Discord's markup for a channel mention is the ID in angle brackets after a hash; the one for a
// user, below, has an at sign. The dialogs are fed these forms and are expected to print them
// back.
std::string channel_mention(Snowflake id) { return "<#" + std::to_string(id) + ">"; }
std::string user_mention(Snowflake id) { return "<@" + std::to_string(id) + ">"; }

}  // namespace

// Runs two dialogs on one panel: the first is answered and sets the channel, the second is left to
// time out and must leave that channel in place.
TEST_F(ViewsTest, LogChannelDialogTakesOneReplyFromTheCommandsAuthor) {
    json panel = open_setup();
    press(h.g.admin, panel, "Set Log Channel");
    EXPECT_EQ(private_text(h.g.admin),
              "📝 Please mention or provide the ID of the channel you want to use for DovaRaze logs.");

    // Other members, and the author elsewhere, are not replies.
    std::size_t before = message_count();
    // This message names a valid channel, so only its sender can keep it from counting. The next
    // one has the right sender but the wrong channel.
    type(h.g.member, channel_mention(h.g.text));
    h.actor(h.g.admin).send_message(h.g.announcement, channel_mention(h.g.text));
    h.settle();
    EXPECT_FALSE(config().log_channel_id);

    // A mention is found even with other words around it, and the first of two wins: the text
    // channel is stored, not the announcement channel.
    type(h.g.admin, "use " + channel_mention(h.g.text) + " and " + channel_mention(h.g.announcement));
    EXPECT_EQ(config().log_channel_id, std::optional<Snowflake>(h.g.text));
    EXPECT_EQ(saved()["log_channel_id"], h.g.text);
    auto said = texts_since(before);
    ASSERT_GE(said.size(), 4u);
    // Index 0 is the member's ignored message, 1 the administrator's reply and 2 the confirmation.
    // The message sent to the announcement channel is not in this list.
    EXPECT_EQ(said[2], kCheck + " DovaRaze logs will now be sent to " + channel_mention(h.g.text));
    EXPECT_EQ(field_value(reread(panel)["embeds"][0], "Log Channel"), channel_mention(h.g.text));
    // The chosen log channel is the very channel the dialog runs in, so the test alert arrives
    // there as the newest message, after the confirmation.
    json alert = newest()["embeds"][0];
    EXPECT_EQ(alert["title"], kFire + " DovaRaze Test Alert");
    EXPECT_EQ(alert["description"], "This is a test message to confirm DovaRaze alerts are properly configured.");
    EXPECT_TRUE(alert.contains("timestamp"));
    EXPECT_EQ(field_value(alert, "Status"), kCheck + " Logging configured successfully by " + user_mention(h.g.admin));

    // Without a reply the dialog ends after 60 seconds, the setting unchanged.
    press(h.g.admin, panel, "Set Log Channel");
    // The two runs add up to 61 seconds and straddle the limit: no time-out notice at 59, the
    // notice at 61.
    h.loop.run_for(59s);
    EXPECT_NE(newest()["content"], kClock + " Timed out waiting for response.");
    h.loop.run_for(2s);
    EXPECT_EQ(newest()["content"], kClock + " Timed out waiting for response.");
    EXPECT_EQ(config().log_channel_id, std::optional<Snowflake>(h.g.text));
}

TEST_F(ViewsTest, LogChannelDialogRefusesWhatCannotTakeTheReports) {
    json panel = open_setup();
    Snowflake elsewhere = h.discord.create_guild("elsewhere", h.g.owner);
    // A real channel, but in another guild. Its ID must get the same answer as one that names no
    // channel.
    Snowflake foreign = h.discord.create_channel(elsewhere, emulator::ChannelSpec("far", emulator::guild_text));
    h.settle();
    const std::string invalid = kWarn + " Invalid channel. Please try again with a valid channel mention or ID.";
    const std::string holds_none = " cannot hold messages. Please choose a text channel.";
    struct Case {
        std::string reply, answer;
    };
    // Without a mention the reply has to be a bare ID, so an ID followed by a word is invalid. The
    // category and the forum do belong to this guild, and so get an answer that names them instead
    // of the invalid one.
    const Case cases[] = {
        {"general", invalid},
        {std::to_string(h.g.text) + " please", invalid},
        {std::to_string(foreign), invalid},
        {"12345", invalid},
        {std::to_string(h.g.category), kWarn + " " + channel_mention(h.g.category) + holds_none},
        {channel_mention(h.g.forum), kWarn + " " + channel_mention(h.g.forum) + holds_none},
    };
    for (const auto& c : cases) {
        press(h.g.admin, panel, "Set Log Channel");
        type(h.g.admin, c.reply);
        EXPECT_EQ(newest()["content"], c.answer) << c.reply;
    }
    EXPECT_FALSE(config().log_channel_id);
    // The fixture changes the whitelist in memory only, so a configuration file here would mean
    // that a refused reply had been saved.
    EXPECT_FALSE(std::filesystem::exists(config_path()));

    // A channel the bot may post in but not embed links in.
    auto owner = h.actor(h.g.owner);
    // In Discord a role with Administrator is not bound by channel overwrites, so the bot's role
    // is cut down to viewing and sending before embedding is denied to the bot itself in the
    // channel.
    owner.edit_role(h.g.guild, h.g.bot_role,
                    json{{"permissions", std::to_string(emulator::perm::view_channel | emulator::perm::send_messages)}});
    owner.set_permissions(h.g.text, h.bot_user, 1, 0, emulator::perm::embed_links);
    h.settle();
    press(h.g.admin, panel, "Set Log Channel");
    // Spaces around a bare ID do no harm: the answer is about permissions, which means the channel
    // was recognised.
    type(h.g.admin, "  " + std::to_string(h.g.text) + "  ");
    EXPECT_EQ(newest()["content"],
              kWarn + " I need permissions to send messages and embed links in " + channel_mention(h.g.text) + "!");
    EXPECT_FALSE(config().log_channel_id);
}

TEST_F(ViewsTest, WhitelistDialogListsAndEditsUntilDone) {
    // The owner drives it: the administrator they take off the list could not answer it any more.
    config().whitelist = {h.g.admin, 777};
    json panel = open_setup(h.g.owner);
    press(h.g.owner, panel, "Manage Whitelist");
    host::Embed listing(kFire + " DovaRaze Whitelist Management", "Add or remove users from the whitelist",
                        host::Color::blue());
    // The field's name carries the number of entries. An ID that matches no known user is still
    // listed, as Unknown User with its number.
    listing.add_field("Current Whitelist (2 users)",
                      user_mention(h.g.admin) + " (" + std::to_string(h.g.admin) + ")\nUnknown User (777)", false);
    listing.add_field("Instructions",
                      "To add a user: `add @user`\nTo remove a user: `remove @user`\nType `done` when finished", false);
    EXPECT_EQ(host::Embed::from_json(privately(h.g.owner)[0]["embeds"][0]), listing);

    const std::string member = std::to_string(h.g.member);
    struct Step {
        std::string reply, answer;
    };
    // The order matters, because each step acts on the list the earlier ones left. It starts as
    // the administrator and 777, gains the member in the first step, and loses 777 and the
    // administrator in the last two. Commands ignore case, but a second space after the word
    // spoils the user. 777 cannot be resolved to a user and can still be removed by number, while
    // 0 is no valid user and -5 is merely not listed. In the last step only the first user counts,
    // so the member stays.
    const Step steps[] = {
        {"add " + user_mention(h.g.member), kCheck + " Added " + user_mention(h.g.member) + " to the whitelist."},
        {"ADD " + member, kWarn + " " + user_mention(h.g.member) + " is already whitelisted!"},
        {"add  " + member, kWarn + " Invalid user. Please mention a valid user or provide their ID."},
        {"add 999", kWarn + " Invalid user. Please mention a valid user or provide their ID."},
        {"add", kWarn + " Invalid command. Use `add @user`, `remove @user`, or `done`."},
        {"done.", kWarn + " Invalid command. Use `add @user`, `remove @user`, or `done`."},
        {"remove 0", kWarn + " Invalid user. Please mention a valid user or provide their ID."},
        {"remove " + user_mention(h.g.owner), kWarn + " You cannot remove the server owner from the whitelist!"},
        {"remove " + std::to_string(h.bot_user), kWarn + " You cannot remove the DovaRaze bot from the whitelist!"},
        {"remove -5", kWarn + " User (ID: -5) is not in the whitelist!"},
        {"remove 777", kCheck + " Removed User ID: 777 from the whitelist."},
        {"remove " + user_mention(h.g.admin) + " " + member,
         kCheck + " Removed " + user_mention(h.g.admin) + " from the whitelist."},
    };
    // The button was pressed once, so all the steps run in one dialog; a refused reply does not
    // end it.
    for (const auto& s : steps) {
        type(h.g.owner, s.reply);
        EXPECT_EQ(newest()["content"], s.answer) << s.reply;
    }
    EXPECT_EQ(config().whitelist, std::vector<Snowflake>{h.g.member});
    EXPECT_EQ(saved()["whitelist"], json::array({h.g.member}));
    // The panel shows the count only once the dialog is done.
    EXPECT_EQ(field_value(reread(panel)["embeds"][0], "Whitelist"), "2 users whitelisted");

    type(h.g.member, "done");  // not the command's author
    type(h.g.owner, "Done");
    // Had the member's word ended the dialog, nothing would have answered the owner, and the
    // newest message would be the owner's own.
    EXPECT_EQ(newest()["content"], kCheck + " Whitelist management completed.");
    EXPECT_EQ(field_value(reread(panel)["embeds"][0], "Whitelist"), "1 users whitelisted");
    type(h.g.owner, "add " + std::to_string(h.g.owner));  // the dialog is over
    EXPECT_EQ(config().whitelist, std::vector<Snowflake>{h.g.member});
}

TEST_F(ViewsTest, WhitelistDialogShowsTenEntriesTimesOutAndStopsForALapsedOwner) {
    // Ten strangers, then the administrator.
    config().whitelist.clear();
    // Eleven entries, one more than the list shows: IDs 1 to 10 get a line each, and the
    // administrator is only counted in the closing line.
    for (Snowflake id = 1; id <= 10; ++id) config().whitelist.push_back(id);
    config().whitelist.push_back(h.g.admin);
    json panel = open_setup(h.g.owner);
    press(h.g.owner, panel, "Manage Whitelist");
    json shown = privately(h.g.owner)[0]["embeds"][0];
    std::string expected;
    for (int id = 1; id <= 10; ++id) expected += "Unknown User (" + std::to_string(id) + ")\n";
    EXPECT_EQ(field_value(shown, "Current Whitelist (11 users)"), expected + "... and 1 more");

    // The eleven entries become twelve, and the addition outlives the time-out: the count is still
    // twelve at the end of the test.
    type(h.g.owner, "add " + user_mention(h.g.member));
    h.loop.run_for(59s);
    EXPECT_EQ(config().whitelist.size(), 12u);
    h.loop.run_for(2s);
    EXPECT_EQ(newest()["content"], kClock + " Whitelist management timed out.");

    // Replies from the author who no longer owns the server, and holds no Administrator, end the
    // dialog unheard.
    press(h.g.owner, panel, "Manage Whitelist");
    // Ownership passes to the administrator while the dialog is open, so the right to use it has
    // to be checked again at the reply, not just at the press.
    h.actor(h.g.owner).edit_guild(h.g.guild, {{"owner_id", std::to_string(h.g.admin)}});
    h.settle();
    type(h.g.owner, "remove " + user_mention(h.g.member));
    EXPECT_EQ(newest()["content"], kRefusedNonAdmin);
    // ID 1 is on the list, so a dialog still listening would bring the count down to eleven.
    type(h.g.owner, "remove 1");
    EXPECT_EQ(config().whitelist.size(), 12u);
}
