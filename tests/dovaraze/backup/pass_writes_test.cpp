// The hourly pass writes the snapshots it reads together, a few times a pass; whatever waits for one
// of them gets it written at once: a loss that takes its form from it, the owner's backup of its
// guild.
#include "tests/dovaraze/backup/backup_support.hpp"
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "host/spawn.hpp"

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
