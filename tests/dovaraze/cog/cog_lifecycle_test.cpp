// The protection object's files and loops as an administrator meets them: first start, restarts
// over existing files, the periodic save, a second start of the loops, and unloading.
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/views/views.hpp"
#include "host/commands.hpp"
#include "host/ui.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

using namespace testing_support;

namespace {

// Has to match the name the protection object uses, for example "4242_config.json", since the
// tests both prepare files at this path and read what was saved there.
std::filesystem::path config_file(Harness& h, Snowflake guild) {
    return h.config_dir() / (std::to_string(guild) + "_config.json");
}

// Writes exactly the given bytes and creates missing directories, because tests call it before the
// bot has started. The stream is a temporary, so the file is closed and complete when the function
// returns.
void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The saved text does not end in a newline, so the last line has to be added: 34 newlines make 35
// lines.
long count_lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n') + 1; }

}  // namespace

// Asking for an unknown guild's configuration creates the defaults in memory only. The file
// appears with the periodic save, which the virtual clock reaches after 600 seconds.
TEST(CoreLifecycle, TheTenMinuteSaveWritesTheDefaultConfigurationOfAGuildSeenFirst) {
    Harness h;
    h.start();
    h.cog().configs().get_guild_config(h.g.guild);
    EXPECT_FALSE(std::filesystem::exists(config_file(h, h.g.guild)));
    h.loop.run_for(600s);
    auto text = read_file(config_file(h, h.g.guild));
    EXPECT_EQ(count_lines(text), 35);
    // The 24 characters are the opening brace with its newline and the whole first entry, which
    // fixes the four-space indentation and "enabled" as the first key.
    EXPECT_EQ(text.substr(0, 24), "{\n    \"enabled\": false,\n");
    EXPECT_NE(text.back(), '\n');
    // The first save writes this file too, even though nobody is in quarantine.
    EXPECT_TRUE(std::filesystem::exists(h.config_dir() / "quarantined_users.json"));
}

TEST(CoreLifecycle, TheTenMinuteSaveRewritesOnlyTheConfigurationsThatChanged) {
    Harness h;
    // A second guild whose configuration is loaded but not touched again; it shows that one
    // guild's change does not rewrite another's file.
    auto quiet = Snowflake{4242};
    h.start();
    h.cog().configs().get_guild_config(h.g.guild);
    h.cog().configs().get_guild_config(quiet);
    // The first save creates both files, which gives the inodes below something to be compared
    // with.
    h.loop.run_for(600s);
    // A save replaces the file by renaming a new one over it, so a file left alone keeps its inode.
    auto inode = [&](Snowflake guild) {
        struct stat st {};
        EXPECT_EQ(::stat(config_file(h, guild).c_str(), &st), 0);
        return st.st_ino;
    };
    const auto quiet_before = inode(quiet);
    const auto changed_before = inode(h.g.guild);

    // The change is made directly through the returned reference and nothing announces it, so the
    // save has to discover the difference itself.
    h.cog().configs().get_guild_config(h.g.guild).log_channel_id = h.g.text;
    h.loop.run_for(600s);

    EXPECT_EQ(inode(quiet), quiet_before);        // not written again
    EXPECT_NE(inode(h.g.guild), changed_before);  // replaced by the new text
    // A new inode shows only that the file was replaced; this checks that the replacement holds
    // the new setting.
    EXPECT_NE(read_file(config_file(h, h.g.guild)).find(std::to_string(h.g.text)), std::string::npos);
}

// The quarantine file likewise: an idle bot's ten-minute saves leave it alone, and the first save
// after a change (one its own write did not cover) writes it.
TEST(CoreLifecycle, TheTenMinuteSaveRewritesTheQuarantineFileOnlyWhenItChanged) {
    Harness h;
    h.start();
    // The first periodic save creates the file, even with an empty table, so there is an inode to
    // compare with afterwards.
    h.loop.run_for(600s);
    const std::filesystem::path file = h.config_dir() / "quarantined_users.json";
    auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return st.st_ino;
    };
    const auto first = inode();
    const std::size_t saves = h.logs.extension().count_lines("Saved quarantined users data");
    // Four more save periods pass. The unchanged inode and the unchanged number of log lines
    // together show that the save skipped the write and did not claim to have made one.
    h.loop.run_for(std::chrono::minutes{40});
    EXPECT_EQ(inode(), first) << "an unchanged table written again";
    EXPECT_EQ(h.logs.extension().count_lines("Saved quarantined users data"), saves);

    // Changes the table directly, without going through a quarantine action that could write the
    // file itself, so the periodic save is what has to notice the new record.
    h.cog().quarantine().quarantined_users()[h.g.guild].insert_or_assign(
        h.g.member, dovaraze::QuarantineRecord({h.g.member_role}, "2026-01-01T12:00:00"));
    h.loop.run_for(600s);
    EXPECT_NE(inode(), first);
    EXPECT_NE(read_file(file).find(std::to_string(h.g.member)), std::string::npos) << read_file(file);
    const auto changed = inode();
    // Two further periods check that the write also settled the change: a save that kept treating
    // the table as changed would replace the file again.
    h.loop.run_for(std::chrono::minutes{20});
    EXPECT_EQ(inode(), changed);
}

TEST(CoreLifecycle, ARestartAddsTheBotToEveryLoadedWhitelistAndTheNextSaveKeepsIt) {
    Harness h;
    auto other = Snowflake{4242};
    // This is 2^53 + 1. Read as a double it would become 9007199254740992, so the last digit shows
    // whether ids stay integers through loading and saving.
    auto big = Snowflake{9007199254740993ull};  // above 2^53: must survive exactly
    // Two files are prepared before the start: one whitelist lacks the bot and the other already
    // has it. The bot must be added to the first and must not be added, or logged, a second time
    // in the second.
    write(config_file(h, h.g.guild), "{\"enabled\": true, \"whitelist\": [" + std::to_string(big) + "]}");
    write(config_file(h, other), "{\"enabled\": true, \"whitelist\": [" + std::to_string(h.bot_user) + "]}");
    h.start();
    auto lines = h.logs.extension().texts(spdlog::level::info);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Added bot to whitelist for guild " + std::to_string(h.g.guild)), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Added bot to whitelist for guild " + std::to_string(other)), 0);
    auto& config = h.cog().configs().get_guild_config(h.g.guild);
    // The bot is appended after the existing entries, whose order is kept.
    EXPECT_EQ(config.whitelist, (std::vector<Snowflake>{big, h.bot_user}));
    h.unload_extension();  // saves every configuration
    auto text = read_file(config_file(h, h.g.guild));
    EXPECT_NE(text.find(std::to_string(h.bot_user)), std::string::npos);
    EXPECT_NE(text.find("9007199254740993"), std::string::npos);
    EXPECT_NE(read_file(config_file(h, other)).find(std::to_string(h.bot_user)), std::string::npos);
}

// The start already launched the loops through the ready handler, so this second call meets loops
// that are running.
TEST(CoreLifecycle, StartingTheLoopsAgainStartsNothing) {
    Harness h;
    h.start();
    // Removes the lines of the first start, so the exact comparison below sees the second call
    // alone. Its two lines frame the work; any further line at info level, such as one for a loop
    // started again, would fail it.
    h.logs.extension().clear();
    h.run(h.cog().start_dovaraze_tasks());
    EXPECT_EQ(h.logs.extension().texts(spdlog::level::info),
              (std::vector<std::string>{"Starting DovaRaze task loops from on_ready...",
                                        "All DovaRaze task loops started successfully"}));
    EXPECT_TRUE(h.cog().save_configs().is_running());
    EXPECT_TRUE(h.cog().backup_servers().is_running());
    EXPECT_TRUE(h.cog().clear_old_actions().is_running());
}

TEST(CoreLifecycle, WithoutTheReadyHandlerNoLoopRuns) {
    // Turns off the handler that starts the loops when the bot becomes ready; the rest of the
    // start is the same.
    Harness h(HarnessOptions{.start_tasks_on_ready = false});
    h.start();
    h.cog().configs().get_guild_config(h.g.guild);
    // Twelve save periods pass, far more than one running save loop would need to write the file.
    h.loop.run_for(7200s);
    EXPECT_FALSE(h.cog().save_configs().is_running());
    EXPECT_FALSE(std::filesystem::exists(config_file(h, h.g.guild)));
}

TEST(CoreLifecycle, UnloadStopsTheLoopsAndSavesAChangedConfiguration) {
    Harness h;
    h.start();
    // No virtual time is advanced between the change and the unload, so the periodic save has had
    // no chance to write it and the file must come from the unload.
    h.cog().configs().get_guild_config(h.g.guild).punishment = "ban";
    h.unload_extension();
    EXPECT_NE(read_file(config_file(h, h.g.guild)).find("\"punishment\": \"ban\""), std::string::npos);
    h.settle();
    EXPECT_FALSE(h.bot->get_cog("DovaRaze"));
}

// Writing two hundred configurations at unload leaves the loop free for whatever else is due
// meanwhile; the protection object lives until the last file is written, and goes after.
TEST(CoreLifecycle, UnloadWritesEveryConfigurationWithoutHoldingTheLoop) {
    Harness h;
    h.start();
    std::vector<Snowflake> guilds;
    // The punishment is changed in all two hundred guilds so that every one of them has something
    // to write at unload, and the ids are kept for checking each file afterwards.
    for (Snowflake id = 5000; id < 5200; ++id) {
        h.cog().configs().get_guild_config(id).punishment = "ban";
        guilds.push_back(id);
    }
    // A weak pointer, so the test can watch the object's lifetime without prolonging it. A shared
    // one held here would keep the object alive and make the last check fail.
    std::weak_ptr<host::Cog> cog = h.bot->get_cog("DovaRaze");
    bool unloaded = false;
    bool ran_meanwhile = false;
    bool alive_meanwhile = false;
    // The coroutines use their closure's captures after they suspend, so the closures are named
    // variables of the test and must live until the loop has finished with them.
    auto unload = [&]() -> host::Async<void> {
        co_await h.bot->unload_extension("dovaraze");
        unloaded = true;
    };
    auto meanwhile = [&]() -> host::Async<void> {
        // True only if this task gets its turn before the unload has completed. Should the unload
        // write all its files without yielding, the flag would stay false.
        ran_meanwhile = !unloaded;
        alive_meanwhile = !cog.expired();
        co_return;
    };
    // The unload is queued first, so the second task can run in between only where the first one
    // suspends.
    host::spawn(h.loop.executor(), unload(), "unload");
    host::spawn(h.loop.executor(), meanwhile(), "meanwhile");
    h.loop.run_until([&] { return unloaded; });
    ASSERT_TRUE(unloaded);
    EXPECT_TRUE(ran_meanwhile);
    EXPECT_TRUE(alive_meanwhile);
    // Once the unload is done nothing may still own the object; a task or handler that kept a
    // reference would show up here.
    EXPECT_TRUE(cog.expired());
    for (Snowflake id : guilds)
        EXPECT_NE(read_file(config_file(h, id)).find("\"punishment\": \"ban\""), std::string::npos) << id;
}

TEST(CoreLifecycle, ADamagedConfigurationIsMovedAsideNotOverwritten) {
    Harness h;
    // JSON cut off in the middle of a value, as an interrupted write might leave it.
    write(config_file(h, h.g.guild), "{\"enabled\": tr");
    h.start();
    EXPECT_FALSE(h.logs.extension().texts(spdlog::level::err).empty());
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(h.config_dir()))
        if (entry.path().filename().string().find(".corrupt-") != std::string::npos)
            aside.push_back(entry.path().string());
    // One damaged file gives one copy with ".corrupt-" in its name, and the copy keeps the broken
    // text unchanged so that it can still be inspected or repaired by hand.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), "{\"enabled\": tr");
    // The defaults the guild runs on may be saved now without touching the damaged copy.
    h.cog().configs().get_guild_config(h.g.guild);
    // Unloading saves the guild's default configuration under the normal name. The damaged copy
    // has another name and must come through this unchanged.
    h.unload_extension();
    EXPECT_EQ(read_file(aside[0]), "{\"enabled\": tr");
    EXPECT_NE(read_file(config_file(h, h.g.guild)).find("\"enabled\": false"), std::string::npos);
}

// A configuration cut short on disk, with the copy of its last save beside it: the guild keeps the
// protection it had, and an attack is still punished.
TEST(CoreLifecycle, ADamagedConfigurationWithAGoodCopyKeepsTheGuildProtected) {
    Harness h;
    // Protection is off by default, so the settings that matter here, enabled and ban, could not
    // come from a fresh configuration; they have to be read from the copy.
    dovaraze::DovaRazeConfig saved;
    saved.enabled = true;
    saved.punishment = "ban";
    saved.auto_recover = false;
    saved.log_channel_id = h.g.text;
    const std::string text = dovaraze::to_json_text(saved.to_dict());
    // Keeping the first third loses the closing brace, so the file cannot be parsed, while the
    // ".prev" file beside it holds the complete text.
    write(config_file(h, h.g.guild), text.substr(0, text.size() / 3));
    write(h.config_dir() / (std::to_string(h.g.guild) + "_config.json.prev"), text);
    h.start();

    EXPECT_TRUE(h.cog().configs().get_guild_config(h.g.guild).enabled);
    auto errors = h.logs.extension().texts(spdlog::level::err);
    const std::string fallback = "Loaded the previous copy " + config_file(h, h.g.guild).string() +
                                 ".prev in place of the damaged file " + config_file(h, h.g.guild).string();
    // The fallback is logged as an error and exactly once, naming both files so that an
    // administrator can tell which was used and which was damaged.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), fallback), 1);

    // The admin deletes three channels. Settling after each creation lets the bot learn of the
    // channel before it goes, and settling after each deletion lets it count the action.
    for (int i = 0; i < 3; ++i) {
        Snowflake channel = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("doomed-" + std::to_string(i)));
        h.settle();
        h.actor(h.g.admin).delete_channel(channel);
        h.settle();
    }
    // The ban proves that the loaded settings are in force and not merely present: the defaults
    // have protection off and would have left the admin alone.
    EXPECT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
}

// The temporary files a crash left behind are cleared at start, unless they may belong to a save
// another running process is making.
TEST(CoreLifecycle, StaleTemporaryFilesOfACrashAreRemovedAtStart) {
    Harness h;
    // The test's own process is certainly running, so files that carry its id stand for a save
    // still in progress unless they are too old.
    const std::string me = std::to_string(::getpid());
    const std::string gone = "999999999";  // above any process id the system hands out
    const auto config = h.config_dir(), backups = h.backup_dir();
    // Names have the form ".<target>.tmp-<process id>-<number>". The first two belong to a process
    // that no longer exists and go whatever their age; the third names a running process and is
    // removed for its age.
    const std::vector<std::filesystem::path> stale = {
        config / (".5_config.json.tmp-" + gone + "-17"),
        backups / (".backup_5.json.tmp-" + gone + "-18"),
        config / (".quarantined_users.json.tmp-" + me + "-19"),  // ten minutes old
    };
    // The first is protected by its young age and its running process. The other two do not follow
    // the naming: one has no leading dot and the other has "x" where the process id belongs.
    const std::vector<std::filesystem::path> kept = {
        backups / (".backup_5.json.tmp-" + me + "-20"),  // young, of a running process
        config / "notes.tmp-1-2",
        config / ".5_config.json.tmp-x-2",
    };
    for (const auto& path : stale) write(path, "{\"half");
    for (const auto& path : kept) write(path, "{\"half");
    // Must follow the writes, which set the modification time to now. Eleven minutes put the file
    // just past the ten-minute age.
    std::filesystem::last_write_time(stale[2], std::filesystem::file_time_type::clock::now() - 11min);
    h.start();
    for (const auto& path : stale) {
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
        EXPECT_TRUE(logged(h, "Removed stale temporary file " + path.string())) << path;
    }
    for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(Commands, TheTreeHasItsTwentyThreeEntriesWithTheirHelpTexts) {
    Harness h;
    h.start();
    struct Entry {
        const char* path;
        const char* help;
    };
    // Commands are listed by their full path, with subcommands under their group. A changed name
    // or help text has to be changed here too.
    const Entry entries[] = {
        {"dovaraze", "Main command group for DovaRaze system"},
        {"dovaraze help", "Show detailed help for DovaRaze commands"},
        {"dovaraze enable", "Enable DovaRaze protection for this server"},
        {"dovaraze disable", "Disable DovaRaze protection for this server"},
        {"dovaraze status", "Show detailed DovaRaze status and configuration"},
        {"dovaraze log", "Set the log channel for DovaRaze alerts"},
        {"dovaraze punishment", "Set the punishment type for DovaRaze violations"},
        {"dovaraze whitelist", "Manage the DovaRaze whitelist"},
        {"dovaraze whitelist add", "Add a user to the DovaRaze whitelist"},
        {"dovaraze whitelist remove", "Remove a user from the DovaRaze whitelist"},
        {"dovaraze whitelist list", "List all users in the DovaRaze whitelist"},
        {"dovaraze backup", "Manage server backups for DovaRaze protection"},
        {"dovaraze backup toggle", "Enable or disable automatic backups"},
        {"dovaraze backup create", "Create a new server backup"},
        {"dovaraze backup restore", "Restore server from a backup"},
        {"dovaraze backup interval", "Set the automatic backup interval in hours"},
        {"dovaraze quarantine", "Set or view the quarantine role for DovaRaze"},
        {"dovaraze unquarantine", "Remove a user from quarantine and restore their roles"},
        {"dovaraze config", "Configure DovaRaze protection settings"},
        {"dovaraze config monitors", "Configure what actions DovaRaze should monitor"},
        {"dovaraze config recovery", "Configure recovery options for DovaRaze"},
        {"dovaraze thresholds", "Configure action thresholds for DovaRaze triggers"},
        {"dovaraze recover", "Attempt to recover from recent changes using latest backup"},
    };
    for (const auto& entry : entries) {
        auto command = h.bot->commands().get(entry.path);
        // Stops the test when a path is not found, since the next line uses the command.
        ASSERT_TRUE(command) << entry.path;
        EXPECT_EQ(command->help(), entry.help) << entry.path;
    }
    // The tree leaves with the protection object.
    h.unload_extension();
    EXPECT_FALSE(h.bot->commands().get("dovaraze"));
}

TEST(Commands, OnlyAdministratorsReachAHandlerAndBadArgumentsGoToTheErrorPath) {
    Harness h;
    h.start();
    // Who sends which text, and a fragment of the answer that shows how far the command got.
    struct Case {
        Snowflake author;
        std::string text;
        std::string reply_contains;
    };
    // The member is turned away for the missing permission, even with a command that needs no
    // arguments. The owner's lines pass that check and fail later: a missing argument, a word
    // where a number belongs, and a channel that does not exist.
    const Case cases[] = {
        {h.g.member, "!dovaraze status", "missing Administrator permission"},
        {h.g.member, "!dovaraze whitelist", "missing Administrator permission"},
        // The owner may change settings, so their words reach the converters.
        {h.g.owner, "!dovaraze whitelist add", "user is a required argument"},
        {h.g.owner, "!dovaraze backup interval soon", "not a whole number"},
        {h.g.owner, "!dovaraze log #nowhere", "not found"},
    };
    for (const auto& c : cases) {
        h.actor(c.author).send_message(h.g.text, c.text);
        h.settle();
        auto newest = h.discord.messages(h.g.text)[0];
        // The command itself was posted in the same channel, so the author is checked first: it
        // shows that the newest message is the bot's answer and not the command left without one.
        EXPECT_EQ(newest["author"]["id"], std::to_string(h.bot_user)) << c.text;
        EXPECT_NE(newest["content"].get<std::string>().find(c.reply_contains), std::string::npos)
            << c.text << " -> " << newest["content"];
    }
}

TEST(Views, EachViewCarriesItsButtonsInOrderAndTheDialogItsInput) {
    Harness h;
    h.start();
    using host::ButtonStyle;
    // Reads labels and styles in the order the view holds its buttons, so the comparisons below
    // fix the order as well as the contents.
    auto labels = [](const host::View& view) {
        std::vector<std::pair<std::string, ButtonStyle>> out;
        for (auto* b : view.buttons()) out.emplace_back(b->label, b->style);
        return out;
    };
    dovaraze::MonitorsConfigView monitors(h.cog().views(), h.g.guild, h.g.admin);
    EXPECT_EQ(labels(monitors), (std::vector<std::pair<std::string, ButtonStyle>>{
                                    {"Toggle Bot Monitoring", ButtonStyle::primary},
                                    {"Toggle Webhook Monitoring", ButtonStyle::primary},
                                    {"Toggle Integration Monitoring", ButtonStyle::primary},
                                    {"Toggle Mention Monitoring", ButtonStyle::primary},
                                    {"Save & Close", ButtonStyle::success}}));
    dovaraze::RecoveryConfigView recovery(h.cog().views(), h.g.guild, h.g.admin);
    EXPECT_EQ(labels(recovery), (std::vector<std::pair<std::string, ButtonStyle>>{
                                    {"Toggle Auto-Recovery", ButtonStyle::primary},
                                    {"Save & Close", ButtonStyle::success}}));
    // A context built by hand with just a guild and an author, which is enough to create the view
    // without sending a command.
    auto ctx = std::make_shared<host::Context>();
    ctx->guild = h.guild();
    ctx->author = h.guild()->get_member(h.g.admin);
    dovaraze::DovaRazeSetupView setup(h.cog().views(), ctx);
    EXPECT_EQ(labels(setup), (std::vector<std::pair<std::string, ButtonStyle>>{
                                 {"Toggle Status", ButtonStyle::primary},
                                 {"Set Punishment", ButtonStyle::primary},
                                 {"Set Log Channel", ButtonStyle::primary},
                                 {"Configure Monitors", ButtonStyle::primary},
                                 {"Manage Whitelist", ButtonStyle::primary},
                                 {"Create Backup", ButtonStyle::success},
                                 {"Toggle Backups", ButtonStyle::secondary},
                                 {"Save & Close", ButtonStyle::danger}}));
    dovaraze::PunishmentSelectModal modal(setup);
    EXPECT_EQ(modal.title, "Select Punishment Type");
    auto inputs = modal.text_inputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0]->label, "Punishment Type");
    EXPECT_EQ(inputs[0]->placeholder, std::optional<std::string>("Enter: quarantine, kick, or ban"));
    EXPECT_TRUE(inputs[0]->required);
    // The limits fit the accepted words: "ban" has 3 letters, the shortest, and "quarantine" has
    // 10, the longest. A longer punishment name would need a higher maximum.
    EXPECT_EQ(inputs[0]->min_length, std::optional<int>(3));
    EXPECT_EQ(inputs[0]->max_length, std::optional<int>(10));
    // The field opens empty apart from its placeholder; the current punishment is not filled in.
    EXPECT_FALSE(inputs[0]->default_value);
}

TEST(CoreLifecycle, ARefusedGatewayIsLoggedAndTheLoopsEndInsteadOfWaiting) {
    HarnessOptions options;
    // The loops are started by hand further down, after the gateway has been refused.
    options.start_tasks_on_ready = false;
    Harness h(options);
    // The application was never approved for the message content the extension asks for.
    h.discord.withhold_intents(h.bot_user, host::intents::message_content);
    h.start();
    EXPECT_FALSE(h.bot->is_ready());
    // Checked with an assertion because the next line reads the close code from it.
    ASSERT_TRUE(h.bot->gateway_close());
    // 4014 is the gateway's close code for intents the application may not use.
    EXPECT_EQ(h.bot->gateway_close()->code, 4014);
    EXPECT_TRUE(h.logs.host().has_line("Gateway closed by Discord with 4014: Disallowed intent(s)."));
    // A host that starts the loops anyway: each one's wait for the bot ends with the close.
    h.run(h.cog().start_dovaraze_tasks());
    h.settle();
    // A loop that went on waiting for a ready state that cannot come would still count as running
    // here.
    EXPECT_FALSE(h.cog().backup_servers().is_running());
    EXPECT_FALSE(h.cog().clear_old_actions().is_running());
    EXPECT_FALSE(h.cog().save_configs().is_running());
    // The three loops each end with one logged error, so the failure is visible for every loop and
    // is not repeated.
    EXPECT_EQ(h.logs.host().count_starting(Level::err, "Ignoring exception in task loop"), 3u) << testing::PrintToString(h.logs.host().texts());
}
