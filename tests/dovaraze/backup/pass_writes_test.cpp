// The hourly pass writes the snapshots it reads together, a few times a pass; whatever waits for one
// of them gets it written at once: a loss that takes its form from it, the owner's backup of its
// guild. A group's versions are committed in one transaction, the pass's wait for the disk; the
// newest files are written after it without one of their own, and what the history commits
// meanwhile (an attacker's counts) does not wait for them.
#include "tests/dovaraze/backup/backup_support.hpp"
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "host/spawn.hpp"
#include "tests/support/disk_calls.hpp"

using namespace recovery_testing;
using backup_testing::make_guilds;
using backup_testing::protect_backups;

namespace {

// The command's answer.
constexpr const char* kOwnersBackupAnswer = "<:check:1328304584464273449> Server Backup Created";

// The guild protected and backed up a minute ago, beside sixty quiet guilds whose pass takes a few
// minutes; the owner then adds the channels `added`, which only the next backup holds. The pass
// begins, and returns once the guild's snapshot is read and waits to be written with the others.
void pass_with_the_guild_read(Harness& h, const std::vector<std::string>& added) {
    const std::vector<Snowflake> quiet = make_guilds(h, 60, 3);
    h.start();
    protect(h).backup_interval = 1;
    for (Snowflake id : quiet) protect_backups(h, id, 1);
    take_backup(h);
    for (Snowflake id : quiet) backup_testing::run_backup(h, id);
    h.loop.run_for(60s);
    for (const std::string& name : added) h.actor(h.g.owner).create_channel(h.g.guild, name);
    h.settle();
    for (Snowflake id : quiet) h.cog().configs().get_guild_config(id).backup_interval = 0;
    backups_due(h);
    const std::size_t written = h.logs.extension().starting("Backup for ").size();
    host::spawn(h.loop.executor(), h.cog().backup().backup_servers(), "hourly backups");
    ASSERT_TRUE(h.loop.run_until(
        [&] { return h.logs.extension().contains(fmt::format("Creating backup for guild {} ({})", h.guild()->name, h.g.guild)); },
        30s));
    // Its messages read, its lane on to the next guild: the pass has more to read before it writes.
    h.loop.run_for(15s);
    ASSERT_EQ(h.logs.extension().starting("Backup for ").size(), written) << "the pass wrote before it was due";
}

}  // namespace

// An administrator deletes the owner's new channels while the pass's snapshot of the guild, the one
// backup that holds them, waits to be written: the losses take their forms from it at once, and
// the channels are back within seconds of the ban, long before the pass ends.
TEST(PassWrites, ALossWaitingForTheSnapshotHasItWrittenAtOnce) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    const std::vector<std::string> added = {"new-0", "new-1", "new-2"};
    pass_with_the_guild_read(h, added);
    if (HasFatalFailure()) return;
    for (Snowflake channel : ids_named(h, added)) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    EXPECT_TRUE(h.loop.run_until([&] { return present(h, added) == added.size(); }, 30s))
        << "the channels were not back within half a minute of the ban";
    h.loop.run_for(std::chrono::minutes{15});
    expect_each_once(h, added);
    // Every guild of the pass written all the same: sixty-one before it, sixty-one by it.
    EXPECT_EQ(h.logs.extension().starting("Backup for ").size(), 122u);
}

// The owner asks for a backup while the pass's snapshot of the guild waits to be written: the
// command answers at once, and the newest backup is the owner's, never the pass's older snapshot
// written over it.
TEST(PassWrites, TheOwnersBackupOfAGuildWaitingInThePassAnswersAtOnceAndStaysNewest) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    pass_with_the_guild_read(h, {"in-both"});
    if (HasFatalFailure()) return;
    h.actor(h.g.owner).create_channel(h.g.guild, "owners-only");
    h.settle();
    const double asked = h.loop.clock().monotonic();
    h.actor(h.g.owner).send_message(h.g.text, "!dovaraze backup create");
    const bool answered = h.loop.run_until(
        [&] {
            const std::vector<std::string> titles = testing_support::embed_titles(h.discord, h.g.text);
            return std::count(titles.begin(), titles.end(), kOwnersBackupAnswer) > 0;
        },
        60s);
    ASSERT_TRUE(answered) << "the command was not answered";
    EXPECT_LT(h.loop.clock().monotonic() - asked, 30.0);
    // The pass goes on to its end: sixty-one backups before it, sixty-one by it, and the owner's.
    h.loop.run_for(std::chrono::minutes{15});
    EXPECT_EQ(h.logs.extension().starting("Backup for ").size(), 123u);
    const std::multiset<std::string> names = backed_up_text_channels(h);
    EXPECT_TRUE(names.count("owners-only")) << "the newest backup file is not the owner's";
    EXPECT_TRUE(names.count("in-both"));
}

// The bot stops while the hourly pass's snapshots wait to be written: the stop ends the pass, and
// nothing it read is written after it (no version, no newest file); the next backup of the guild
// holds what the snapshot held.
TEST(PassWrites, AStopWhileSnapshotsWaitWritesNothingAfterIt) {
    Harness h;
    const std::vector<Snowflake> quiet = make_guilds(h, 60, 3);
    h.actor(h.g.owner).create_channel(h.g.guild, "added");
    h.start();
    protect(h).backup_interval = 1;
    for (Snowflake id : quiet) protect_backups(h, id, 1);
    h.settle();
    // The first pass that backs them up, an hour on: the guild is read first, then waits for the
    // others to be read.
    const std::string creating = fmt::format("Creating backup for guild {} ({})", h.guild()->name, h.g.guild);
    ASSERT_TRUE(h.loop.run_until([&] { return h.logs.extension().contains(creating); }, std::chrono::minutes{61}));
    h.loop.run_for(15s);
    ASSERT_FALSE(std::filesystem::exists(backup_testing::backup_path(h))) << "written before the pass was due to";
    h.unload_extension();
    h.loop.run_for(std::chrono::minutes{15});
    EXPECT_FALSE(std::filesystem::exists(backup_testing::backup_path(h))) << "written after the stop";
    EXPECT_EQ(history_rows(h.data.path(), "SELECT id FROM backups").size(), 0u);
    EXPECT_TRUE(h.logs.extension().starting("Backup for ").empty());

    h.load_extension();
    take_backup(h);
    EXPECT_TRUE(backed_up_text_channels(h).count("added"));
}

// The hourly pass of sixty-one guilds, written as one group: the history's commit of their versions
// is the pass's wait for the disk; the newest files, copies of those versions, wait for none of
// their own, nor does the folder for each.
TEST(PassWrites, TheDiskIsSyncedOncePerGroupNotPerGuild) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    const std::vector<Snowflake> quiet = make_guilds(h, 60, 3);
    h.start();
    protect(h).backup_interval = 1;
    for (Snowflake id : quiet) protect_backups(h, id, 1);
    h.settle();
    SyncCount counted(h.data.path());
    h.run(h.cog().backup().backup_servers());
    h.settle();
    const json written =
        history_rows(h.data.path(), "SELECT count(*) AS versions, count(DISTINCT written_at) AS groups FROM backups")[0];
    ASSERT_EQ(written["versions"], 61);
    for (Snowflake id : quiet) EXPECT_TRUE(std::filesystem::exists(backup_testing::backup_path(h, id)));
    const std::int64_t groups = written["groups"];
    // No newest file, nor their folder, waits for the disk.
    const SyncCount::Syncs newest = counted.syncs(h.backup_dir());
    EXPECT_EQ(newest.files, 0u);
    EXPECT_EQ(newest.folders, 0u);
    // The history's: a commit of the versions a group, and the one that lets go of what no repair
    // needs.
    EXPECT_LE(counted.syncs(h.data.path()).files, static_cast<std::size_t>(groups) + 1) << groups << " groups";
}

// The pass has committed its group's versions and writes their newest files on a disk slow to take
// them (their renames held): an administrator deletes three backed-up channels meanwhile. The
// counts, and the punishment the third calls for, are committed while the files still wait; once
// the disk takes them, every newest file is written.
TEST(PassWrites, ACountDuringAGroupsFilesIsCommittedWithoutWaitingForThem) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = named_channels(h, "x", 3, names);
    const std::vector<Snowflake> quiet = make_guilds(h, 20, 3);
    h.start();
    protect(h);
    take_backup(h);
    for (Snowflake id : quiet) protect_backups(h, id, 1);
    h.settle();
    auto committed = [&] {
        const json kept = history_rows(
            h.data.path(),
            fmt::format("SELECT (SELECT count(*) FROM counted WHERE actor = {0}) AS counted, "
                        "(SELECT count(*) FROM intended_punishments WHERE actor = {0}) AS intended",
                        h.g.admin))[0];
        return kept["counted"] == 3 && kept["intended"] == 1;
    };
    {
        HeldRenames held(h.backup_dir());
        host::spawn(h.loop.executor(), h.cog().backup().backup_servers(), "hourly backups");
        ASSERT_TRUE(run_until_beside_jobs(h, [&] { return held.waiting() > 0; }, std::chrono::minutes{30}, 30s))
            << "the pass wrote no newest file";
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        EXPECT_TRUE(run_until_beside_jobs(h, committed, 60s, 10s))
            << "the counts were not committed while the group's newest files waited";
        EXPECT_GT(held.waiting(), 0u) << "the files were not held";
    }
    h.loop.run_for(std::chrono::minutes{15});
    EXPECT_TRUE(committed());
    EXPECT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
    for (Snowflake id : quiet) EXPECT_TRUE(std::filesystem::exists(backup_testing::backup_path(h, id)));
}

// A newest file is written without a wait for the disk, after its version is committed: a crash of
// the machine may leave the file of the backup before (its rename lost), an empty one (its bytes
// lost) or none. The next start writes it again from the history, as the bot wrote it, and takes
// none of them for a backup of its own.
TEST(PassWrites, ANewestFileACrashLostIsWrittenAgainFromTheHistory) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file, const std::string& before)> left;
    };
    const Case cases[] = {
        {"the file before", [](const std::filesystem::path& file, const std::string& before) { write_file(file, before); }},
        {"an empty file", [](const std::filesystem::path& file, const std::string&) { write_file(file, ""); }},
        {"no file", [](const std::filesystem::path& file, const std::string&) { std::filesystem::remove(file); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        protect(h);
        take_backup(h);
        const std::string before = read_file(backup_testing::backup_path(h));
        h.actor(h.g.owner).create_channel(h.g.guild, "added");
        h.settle();
        take_backup(h);
        const std::string newest = read_file(backup_testing::backup_path(h));
        ASSERT_NE(newest, before);
        kill_extension(h);
        c.left(backup_testing::backup_path(h), before);
        h.logs.extension().clear();
        h.load_extension();
        EXPECT_EQ(read_file(backup_testing::backup_path(h)), newest);
        EXPECT_EQ(history_rows(h.data.path(), "SELECT id FROM backups").size(), 2u);
        EXPECT_EQ(h.logs.extension().count(Level::err), 0u);
        EXPECT_TRUE(backed_up_text_channels(h).count("added"));
        if (HasFailure()) return;
    }
}
