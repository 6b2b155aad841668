// The typed confirmation before a whole-guild restoration: `dovaraze backup restore` and
// `dovaraze recover`, with a stand-in restoration that answers as told.
#include "dovaraze/restore/backup_restorer.hpp"
#include "tests/dovaraze/commands/commands_support.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace commands_test {
namespace {

// Both prompts carry this same text, so the two commands' tests compare it whole, backquotes
// included.
const char* kConfirmField = "Reply with `confirm` to proceed, or `cancel` to abort.";

// Stands in for the real restoration: it notes who was to be restored from which version,
// optionally takes some time, and hands back whatever `outcome` holds. Tests steer it by setting
// the public fields before they type the confirmation.
class FakeRestorer : public dovaraze::BackupRestorer {
public:
    explicit FakeRestorer(host::Clock& clock) : clock_(clock) {}
    host::Async<dovaraze::RestoreOutcome> restore_version(host::GuildPtr guild, dovaraze::RestoreCall call) override {
        // Recorded before the wait, so a test can count the calls while a restoration is still
        // running.
        calls.push_back({guild->id, call.version});
        if (duration > 0s) co_await clock_.sleep(duration);
        // Read only after the wait: changing `outcome` while a restoration sleeps would change the
        // answer of that one, not just of the next.
        co_return outcome;
    }
    // Grows over the whole test and is never cleared, so the expected sizes are running totals.
    std::vector<std::pair<Snowflake, dovaraze::BackupVersion>> calls;
    dovaraze::RestoreOutcome outcome{dovaraze::RestoreStatus::restored, "Server restoration completed!"};
    host::Duration duration = 0s;

private:
    host::Clock& clock_;
};

class RestoreTest : public TrustedCommandTest {
protected:
    void SetUp() override {
        TrustedCommandTest::SetUp();
        // The command object gets a bare pointer to a member of this fixture; ownership stays
        // here.
        h.cog().commands().set_restorer(&restorer);
    }
    // Members of this class are destroyed before the inherited harness, so the pointer is taken
    // back first; otherwise the cog would be left pointing at a destroyed restorer.
    void TearDown() override { h.cog().commands().set_restorer(nullptr); }
    std::filesystem::path backup_file() { return h.backup_dir() / ("backup_" + std::to_string(h.g.guild) + ".json"); }
    // A backup of the guild put in place by an operator: taken as the newest when a restore asks.
    void place_backup() { write_file(backup_file(), fmt::format(R"({{"guild_id": {}}})", h.g.guild)); }

    // Runs on the loop's own clock, so a restoration of 60 s passes with `h.loop.run_for` instead
    // of real waiting. The inherited `h` is already constructed when this initializer uses it.
    FakeRestorer restorer{h.loop.clock()};
};

TEST_F(RestoreTest, WithoutABackupNeitherCommandAsks) {
    admin_types("!dovaraze backup restore");
    EXPECT_EQ(reply_text(), "<:CloudHistory:1413698221703823441> No backups found for this server.");
    admin_types("!dovaraze recover");
    EXPECT_EQ(reply_text(), std::string(kClose) + "No backups found for this server. Cannot perform recovery.");
    EXPECT_TRUE(restorer.calls.empty());
}

// Goes through one whole dialog, from the prompt over messages that must be ignored to a success,
// then through a second one that ends in a failure.
TEST_F(RestoreTest, BackupRestoreAsksThenRestoresAndShowsTheOutcomeUnderTheProgressText) {
    place_backup();
    admin_types("!dovaraze backup restore");
    json prompt = reply_embed();
    EXPECT_EQ(prompt["title"], std::string(kWarn) + "Confirm Server Restoration");
    EXPECT_EQ(prompt["description"],
              "Are you sure you want to restore your server from backup?\n\nThis will:\n• Recreate deleted channels "
              "and roles\n• Fix permissions\n• NOT delete any existing channels or roles\n\n**This operation cannot "
              "be undone.**");
    EXPECT_EQ(prompt["color"], 0xE67E22);
    const auto fields = field_list(prompt);
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].name, "Backup Date");
    // The text depends on when the file was written, so only its length is checked: a value shaped
    // like YYYY-MM-DD HH:MM:SS has 10 + 1 + 8 = 19 characters.
    EXPECT_EQ(fields[0].value.size(), 19u);
    EXPECT_TRUE(fields[0].inline_);
    EXPECT_EQ(fields[1], (Field{"Confirm", kConfirmField, false}));

    // Not replies: other words, another member, another channel.
    for (const char* typed : {" confirm", "confirm.", "yes"}) admin_types(typed);
    type(h.g.member, "confirm");
    admin_types("confirm", h.g.announcement);
    EXPECT_TRUE(replies().empty());
    EXPECT_TRUE(restorer.calls.empty());

    // Letter case does not matter, as "CONFIRM" below shows too, but the word must stand alone: "
    // confirm" with its leading space was ignored above. That this is answered at all also shows
    // that the ignored messages left the dialog open.
    admin_types("Confirm");
    auto answers = replies();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["content"], "<:synchronize:1413693633646825482> Restoring from backup... This may take a while.");
    // The result sits in the same message as the progress text: one answer with both content and
    // embed, not two answers.
    json result = answers[0]["embeds"][0];
    EXPECT_EQ(result["title"], std::string(kCheck) + "Server Restored Successfully");
    EXPECT_EQ(result["description"], "Server restoration completed!");
    EXPECT_EQ(result["color"], kBlue);
    ASSERT_EQ(restorer.calls.size(), 1u);
    EXPECT_EQ(restorer.calls[0].first, h.g.guild);
    // The operator's copy, taken as the newest backup as of when it was found.
    EXPECT_TRUE(restorer.calls[0].second.found);
    EXPECT_EQ(restorer.calls[0].second, *h.cog().backup().versions().newest(h.g.guild));

    restorer.outcome = {dovaraze::RestoreStatus::failed, "Backup belongs to a different server."};
    admin_types("!dovaraze backup restore");
    admin_types("CONFIRM");
    result = replies()[0]["embeds"][0];
    EXPECT_EQ(result["title"], std::string(kClose) + "Restoration Failed");
    EXPECT_EQ(result["description"], "Backup belongs to a different server.");
    EXPECT_EQ(result["color"], kRed);
}

// A restoration that left something out is shown as incomplete, orange, by both commands.
TEST_F(RestoreTest, AnIncompleteRestorationIsNeverShownAsASuccess) {
    place_backup();
    restorer.outcome = {dovaraze::RestoreStatus::incomplete, "Server restoration incomplete: some items could not be restored."};
    for (const auto& [command, title] : std::vector<std::pair<std::string, std::string>>{
             {"!dovaraze backup restore", std::string(kWarn) + "Restoration Incomplete"},
             {"!dovaraze recover", std::string(kWarn) + "Recovery Incomplete"}}) {
        admin_types(command);
        admin_types("confirm");
        // The prompt is not read here, so finding the result at index 0 relies on `replies()`
        // starting from the last message typed.
        json result = replies()[0]["embeds"][0];
        EXPECT_EQ(result["title"], title);
        EXPECT_EQ(result["description"], "Server restoration incomplete: some items could not be restored.");
        EXPECT_EQ(result["color"], 0xE67E22);
    }
}

TEST_F(RestoreTest, CancelAndTimeOutEachHaveTheirText) {
    place_backup();
    struct Case {
        std::string command;
        std::string cancelled;
        std::string timed_out;
    };
    for (const Case& c : std::vector<Case>{
             {"!dovaraze backup restore", std::string(kCheck) + "Restoration cancelled.",
              "⏱" + std::string(kClock) + "Confirmation timed out. Restoration cancelled."},
             {"!dovaraze recover", std::string(kCheck) + "Recovery operation cancelled.",
              std::string(kClock) + "Confirmation timed out. Recovery cancelled."}}) {
        admin_types(c.command);
        admin_types("Cancel");
        EXPECT_EQ(reply_text(), c.cancelled);

        admin_types(c.command);
        // 29 s in, the dialog must still be open, and at 29 + 2 = 31 s it must have closed. "yes"
        // is no reply and must not restart the wait either: counted from "yes", only 2 s would
        // have passed and no timeout text would be there yet.
        h.loop.run_for(29s);
        admin_types("yes");
        EXPECT_TRUE(replies().empty());
        h.loop.run_for(2s);
        EXPECT_EQ(reply_text(), c.timed_out);
    }
    EXPECT_TRUE(restorer.calls.empty());
}

TEST_F(RestoreTest, RecoverAsksWithItsOwnTextsAndASecondRestorationWaitsItsTurn) {
    place_backup();
    admin_types("!dovaraze recover");
    json prompt = reply_embed();
    EXPECT_EQ(prompt["title"], std::string(kWarn) + "Confirm Recovery Operation");
    EXPECT_EQ(prompt["description"],
              "This will attempt to restore recently deleted channels and roles from backup.\n\n**This will:**\n• "
              "Recreate deleted channels and roles\n• NOT delete any existing channels or roles\n\nAre you sure you "
              "want to proceed?");
    EXPECT_EQ(prompt["color"], 0xE67E22);
    EXPECT_EQ(field_list(prompt), (std::vector<Field>{{"Confirm", kConfirmField, false}}));

    restorer.duration = 60s;
    admin_types("confirm");
    auto answers = replies();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["content"], "<:synchronize:1413693633646825482> Performing recovery... This may take a while.");
    EXPECT_TRUE(answers[0]["embeds"].empty());

    // While it runs, a second confirmed restoration of the guild is refused.
    admin_types("!dovaraze backup restore");
    // The prompt opens even while a restoration runs; the refusal comes only on confirming. It
    // also crosses commands: a running `recover` blocks `backup restore` for the same guild.
    admin_types("confirm");
    EXPECT_EQ(reply_text(),
              std::string(kWarn) + "A restoration of this server is already running. Try again when it has finished.");
    EXPECT_EQ(restorer.calls.size(), 1u);

    h.loop.run_for(61s);
    for (const json& m : h.discord.messages(h.g.text)) {
        if (id_of(m) == id_of(answers[0])) {
            EXPECT_EQ(m["embeds"][0]["title"], std::string(kCheck) + "Recovery Completed");
        }
    }

    // Once it has ended, the next one runs.
    restorer.duration = 0s;
    restorer.outcome = {dovaraze::RestoreStatus::failed, "Restoration failed: boom"};
    admin_types("!dovaraze recover");
    admin_types("confirm");
    json failed = replies()[0]["embeds"][0];
    EXPECT_EQ(failed["title"], std::string(kClose) + "Recovery Failed");
    EXPECT_EQ(failed["description"], "Restoration failed: boom");
    // The first recovery and this one; the refused attempt in between never reached the restorer.
    EXPECT_EQ(restorer.calls.size(), 2u);
}

// A missing restorer does not keep the dialog from opening. It shows up after the confirmation, in
// the same red embed as a failed restoration, so the administrator is still told why nothing
// happened.
TEST_F(RestoreTest, WithoutARestorationAttachedAConfirmedRestoreIsAFailure) {
    place_backup();
    h.cog().commands().set_restorer(nullptr);
    admin_types("!dovaraze backup restore");
    admin_types("confirm");
    json result = replies()[0]["embeds"][0];
    EXPECT_EQ(result["title"], std::string(kClose) + "Restoration Failed");
    EXPECT_EQ(result["description"], "Restoration failed: restoring from a backup is not available.");
    EXPECT_EQ(result["color"], kRed);
}

}  // namespace
}  // namespace commands_test
