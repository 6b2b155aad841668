// The log channel and the punishment, set and shown by an administrator.
#include "tests/dovaraze/commands/commands_support.hpp"

namespace commands_test {
namespace {

namespace perm = emulator::perm;

using LogTest = TrustedCommandTest;
using PunishmentTest = TrustedCommandTest;

TEST_F(LogTest, WithoutAChannelTellsTheSetting) {
    admin_types("!dovaraze log");
    EXPECT_EQ(reply_text(), std::string(kDocs) + "No log channel set. Use `!dovaraze log #channel` to set one.");

    // Assigning through config() changes the settings the running bot reads, so the next command
    // sees the channel without one having been set by command.
    config().log_channel_id = h.g.announcement;
    admin_types("!dovaraze log");
    EXPECT_EQ(reply_text(), std::string(kDocs) + "Current log channel: " + channel_mention(h.g.announcement));

    // An id no channel of the guild has. The command only reports it: the last check shows the
    // stored id is left in place, not reset, so showing the setting stays a read.
    const Snowflake gone = 1234567890123456789;
    config().log_channel_id = gone;
    admin_types("!dovaraze log");
    EXPECT_EQ(reply_text(), std::string(kWarn) + "Current log channel is invalid or deleted.");
    EXPECT_EQ(config().log_channel_id, std::optional<Snowflake>(gone));
}

TEST_F(LogTest, SetsTheChannelSavesItAndSendsATestAlertThere) {
    const Snowflake logs = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("dovaraze-log"));
    h.settle();
    admin_types("!dovaraze log " + channel_mention(logs));
    json confirmation = reply_embed();
    EXPECT_EQ(confirmation["title"], std::string(kFire) + "DovaRaze Log Channel Set");
    EXPECT_EQ(confirmation["description"], "DovaRaze alerts will now be sent to " + channel_mention(logs));
    EXPECT_EQ(confirmation["color"], kBlue);
    EXPECT_FALSE(confirmation.contains("fields"));
    EXPECT_FALSE(confirmation.contains("timestamp"));

    // Without an argument reply_embed() reads the channel the command was typed in; here it reads
    // the new log channel, so the two embeds are checked in separate places.
    json alert = reply_embed(logs);
    EXPECT_EQ(alert["title"], std::string(kFire) + "DovaRaze Test Alert");
    EXPECT_EQ(alert["description"], "This is a test message to confirm DovaRaze alerts are properly configured.");
    EXPECT_EQ(alert["color"], kBlue);
    EXPECT_TRUE(alert.contains("timestamp"));
    EXPECT_EQ(field_list(alert), (std::vector<Field>{{"Status",
                                                      std::string(kCheck) + "Logging configured successfully by " +
                                                          mention(h.g.admin),
                                                      false}}));
    // Memory and file are both checked: a value set in memory alone would be lost on a restart.
    EXPECT_EQ(config().log_channel_id, std::optional<Snowflake>(logs));
    EXPECT_EQ(config_file()["log_channel_id"], logs);
}

TEST_F(LogTest, TheInvokingChannelGetsBothConfirmationFirst) {
    admin_types("!dovaraze log " + channel_mention(h.g.text));
    // With the log channel also the invoking one, both embeds land in one list and their order can
    // be seen. The size is asserted first because answers[1] is read below.
    auto answers = replies();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["embeds"][0]["title"], std::string(kFire) + "DovaRaze Log Channel Set");
    EXPECT_EQ(answers[1]["embeds"][0]["title"], std::string(kFire) + "DovaRaze Test Alert");
}

TEST_F(LogTest, AChannelWhereTheBotCannotPostEmbedsIsRefused) {
    // The bot without Administrator, and a channel that takes its embeds away.
    h.discord.set_role_permissions(h.g.guild, h.g.bot_role,
                                   perm::view_channel | perm::send_messages | perm::embed_links | perm::manage_roles);
    // Administrator overrides channel overwrites on Discord, so this deny of embed_links takes
    // effect only because the bot's role was narrowed first.
    emulator::ChannelSpec settings("no-embeds");
    settings.overwrites = {{h.g.bot_role, 0, 0, perm::embed_links}};
    const Snowflake no_embeds = h.discord.create_channel(h.g.guild, settings);
    h.settle();
    admin_types("!dovaraze log " + channel_mention(no_embeds));
    EXPECT_EQ(reply_text(), std::string(kWarn) + "I need permissions to send messages and embed links in " +
                                channel_mention(no_embeds) + "!");
    // The permission check has to come before anything is stored, saved or posted; these three
    // lines would each catch a step done too early.
    EXPECT_FALSE(config().log_channel_id);
    EXPECT_TRUE(config_file().is_null());
    EXPECT_TRUE(h.discord.messages(no_embeds).empty());
}

TEST_F(PunishmentTest, ShowsTheStoredValueAndTheValidOnes) {
    admin_types("!dovaraze punishment");
    EXPECT_EQ(reply_text(), std::string(kDocs) +
                                "Current punishment type: `kick`\nValid options: `quarantine`, `kick`, `ban`");
    // A value outside the valid three is shown as it is stored: the display does not validate it
    // or fall back to `kick`.
    config().punishment = "anything";
    admin_types("!dovaraze punishment");
    EXPECT_EQ(reply_text(), std::string(kDocs) +
                                "Current punishment type: `anything`\nValid options: `quarantine`, `kick`, `ban`");
}

TEST_F(PunishmentTest, SetsAValidTypeInAnyCase) {
    struct Case {
        const char* typed;
        const char* stored;
        const char* description;
    };
    const Case cases[] = {
        {"QUARANTINE", "quarantine", "Users will have their roles removed and a quarantine role applied"},
        {"Kick", "kick", "Users will be kicked from the server"},
        {"ban", "ban", "Users will be banned from the server"},
        {"ban", "ban", "Users will be banned from the server"},  // the same again: saved and confirmed again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // The file goes before each round, so what is read back below was written by this round.
        // This matters for the second "ban", where memory already holds the value and a skipped
        // save would otherwise pass unseen. When there is no file, remove() returns false and does
        // not throw.
        std::filesystem::remove(h.config_dir() / (std::to_string(h.g.guild) + "_config.json"));
        admin_types(std::string("!dovaraze punishment ") + c.typed);
        json embed = reply_embed();
        EXPECT_EQ(embed["title"], std::string(kFire) + "DovaRaze Punishment Updated");
        EXPECT_EQ(embed["description"], std::string("Punishment type set to: **") + c.stored + "**");
        EXPECT_EQ(embed["color"], kBlue);
        EXPECT_EQ(field_list(embed), (std::vector<Field>{{"Description", c.description, false}}));
        EXPECT_EQ(config().punishment, c.stored);
        EXPECT_EQ(config_file()["punishment"], c.stored);
    }
}

TEST_F(PunishmentTest, AnythingElseIsRefusedAndNothingChanges) {
    // "kicks" rules out matching by prefix, and the quoted " ban" rules out trimming. The quoted
    // empty string counts as an argument and is refused, unlike a bare command, which shows the
    // setting.
    for (const char* typed : {"softban", "kicks", "\"\"", "\" ban\""}) {
        SCOPED_TRACE(typed);
        admin_types(std::string("!dovaraze punishment ") + typed);
        EXPECT_EQ(reply_text(),
                  std::string(kWarn) + "Invalid punishment type. Please use one of: `quarantine`, `kick`, `ban`");
        // `kick` is what the fixture starts with. The rounds share one fixture, so a value or file
        // left by one refusal would also fail the rounds after it.
        EXPECT_EQ(config().punishment, "kick");
        EXPECT_TRUE(config_file().is_null());
    }
}

// A refusal that repeats a long argument would pass Discord's 2000 characters: it is cut, so the
// administrator still sees it.
TEST_F(LogTest, ARefusalRepeatingALongArgumentStillReachesTheChannel) {
    const std::string typed(1986, 'x');  // the whole message: 2000 characters
    admin_types("!dovaraze log " + typed);
    const std::string refusal = "Channel \"" + typed + "\" not found.";
    // The full refusal has 9 + 1986 + 12 = 2007 characters. Keeping 1997 and adding three dots
    // gives exactly 2000, so the cut falls just after the closing quote and the space that follows
    // it.
    EXPECT_EQ(reply_text(), refusal.substr(0, 1997) + "...");
    EXPECT_EQ(config().log_channel_id, std::nullopt);
}

}  // namespace
}  // namespace commands_test
