// What a start makes of the history's file, whatever the folder holds: only SQLite's verdict that it
// is damaged sets it aside (wherever the start's reading meets it); a file that cannot be written
// (read-only, its folder read-only, a full disk, a lock another holds) is read, protected from and
// written once it can be; a log without its database and a database of a newer version are kept
// aside as what they are. The bot protects in every case.
#include "tests/dovaraze/history/history_support.hpp"
#include "tests/support/disk_faults.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace history_testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotWritten = "⚠️ History Not Written";

// What keeps the history's writes out, and what lets them in again. Modes hold for the bot's
// history thread as for a bot that is not root (ModesHold); a read-only folder is what a read-only
// file system is to the bot: no file made or renamed in it, none written.
struct Fault {
    const char* name;
    std::function<void(Harness&)> apply;
    std::function<void(Harness&)> lift;
};

void set_mode(const fs::path& path, fs::perms mode) { fs::permissions(path, mode); }

}  // namespace

// The bot started on a database it cannot write, with three channels owed: it starts, says so in its
// log and in the owner's status, sets nothing aside, and repairs what it read was owed. Once the
// database takes writes again, what was kept in memory is written (this run, the losses as made)
// and the status says nothing more of it.
TEST(HistoryFile, ADatabaseThatCannotBeWrittenIsReadAndWrittenOnceItCan) {
    FullDisk disk;
    std::unique_ptr<SQLite::Database> locker;
    const fs::perms file_mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read;
    const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const fs::perms folder_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
    const fs::perms folder_read_only = folder_mode & ~fs::perms::owner_write;
    const Fault faults[] = {
        {"the database read-only", [&](Harness& h) { set_mode(history_file(h.data.path()), read_only); },
         [&](Harness& h) { set_mode(history_file(h.data.path()), file_mode); }},
        {"the folder read-only",
         [&](Harness& h) {
             set_mode(history_file(h.data.path()), read_only);
             set_mode(h.data.path(), folder_read_only);
         },
         [&](Harness& h) {
             set_mode(h.data.path(), folder_mode);
             set_mode(history_file(h.data.path()), file_mode);
         }},
        {"a full disk", [&](Harness& h) { disk.fill(h.data.path()); }, [&](Harness&) { disk.empty(); }},
        {"a write transaction another holds",
         [&](Harness& h) {
             locker = std::make_unique<SQLite::Database>(history_file(h.data.path()).string(), SQLite::OPEN_READWRITE);
             locker->exec("BEGIN IMMEDIATE");
             locker->exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('operator', 'was here')");
         },
         [&](Harness&) {
             locker->exec("COMMIT");
             locker.reset();
         }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        OwedAtTheStop at;
        ASSERT_FALSE(HasFailure());
        Harness& h = at.h;
        fault.apply(h);
        {
            ModesHold modes;
            ASSERT_NO_THROW(h.load_extension());
        }
        EXPECT_FALSE(h.logs.extension().starting("The history database dovaraze.sqlite3 cannot be written (").empty());
        EXPECT_EQ(owners_status(h).count(kNotWritten), 1u);
        h.loop.run_for(120s);
        // What was read is protected: the repair owed goes on; and a nuke meanwhile is punished and
        // repaired, its ban not held back for a history that cannot take it.
        expect_each_once(h, at.owed);
        EXPECT_TRUE(set_aside(h, "corrupt").empty());
        at.expect_a_nuke_repaired();

        fault.lift(h);
        h.loop.run_for(60s);
        EXPECT_TRUE(h.logs.extension().has_line("The history is written after all"));
        EXPECT_EQ(history_rows(h.data.path(), "SELECT * FROM runs").size(), 2u);
        EXPECT_EQ(history_rows(h.data.path(), "SELECT * FROM losses WHERE state = 'made'").size(), 6u);
        EXPECT_EQ(history_rows(h.data.path(), "SELECT * FROM intended_punishments WHERE done_at IS NOT NULL").size(), 2u);
        EXPECT_EQ(owners_status(h).count(kNotWritten), 0u);
        if (HasFailure()) return;
    }
}

// An operator's shell holds a write transaction as the bot starts, and ends it a moment later: the
// bot waits for it, and starts as on any day.
TEST(HistoryFile, AWriteTransactionEndedAMomentLaterIsWaitedFor) {
    OwedAtTheStop at;
    ASSERT_FALSE(HasFailure());
    Harness& h = at.h;
    SQLite::Database locker(history_file(h.data.path()).string(), SQLite::OPEN_READWRITE);
    locker.exec("BEGIN IMMEDIATE");
    locker.exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('operator', 'was here')");
    {
        std::jthread shell([&locker] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            locker.exec("COMMIT");
        });
        ASSERT_NO_THROW(h.load_extension());
    }
    EXPECT_TRUE(h.logs.extension().starting("The history database dovaraze.sqlite3 cannot").empty());
    EXPECT_EQ(history_rows(h.data.path(), "SELECT * FROM runs").size(), 2u);
    h.loop.run_for(120s);
    expect_each_once(h, at.owed);
    EXPECT_EQ(history_rows(h.data.path(), "SELECT * FROM losses WHERE state = 'made'").size(), 3u);
}

// Damage SQLite's quick check does not see, met as the start reads: a byte of an index's page, or of
// the schema's text (a column renamed). The database is set aside as damaged, a new one begun, and
// the bot protects: the next nuke is repaired from the newest backup file.
TEST(HistoryFile, DamageTheQuickCheckMissesIsDamageStill) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"a byte of an index's page",
         [](const fs::path& file) {
             const std::int64_t page = history_rows(file.parent_path(), "SELECT rootpage FROM sqlite_schema WHERE "
                                                                        "name = 'counted_by_moment'")[0]["rootpage"];
             const std::int64_t size = history_rows(file.parent_path(), "PRAGMA page_size")[0]["page_size"];
             std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
             const std::int64_t at = (page - 1) * size;
             unsigned char pointer[2];
             io.seekg(at + 8);
             io.read(reinterpret_cast<char*>(pointer), 2);
             // The first entry (its size, then its record's header, of this many bytes): its last
             // column, the action's type, said to run past the entry's end.
             const std::int64_t entry = at + (pointer[0] << 8 | pointer[1]);
             io.seekg(entry + 1);
             const int header = io.get();
             io.seekp(entry + header);
             io.put(static_cast<char>(0x7f));
         }},
        {"a byte of the schema's text",
         [](const fs::path& file) {
             SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
             db.exec("PRAGMA writable_schema = ON");
             db.exec("UPDATE sqlite_schema SET sql = replace(sql, 'unrepaired', 'unrepairex') WHERE name = 'spans'");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwedAtTheStop at;
        ASSERT_FALSE(HasFailure());
        Harness& h = at.h;
        ASSERT_FALSE(history_rows(h.data.path(), "SELECT * FROM counted").empty());
        c.damage(history_file(h.data.path()));
        ASSERT_EQ(history_rows(h.data.path(), "PRAGMA quick_check")[0]["quick_check"], "ok");
        ASSERT_NO_THROW(h.load_extension());
        EXPECT_EQ(h.logs.extension().starting("The history database dovaraze.sqlite3 is damaged").size(), 1u);
        EXPECT_EQ(set_aside(h, "corrupt").size(), 1u);
        at.expect_a_nuke_repaired();
        if (HasFailure()) return;
    }
}

// The database gone and its write-ahead log left (a copy of the folder that missed it, an
// operator's mistake): the log is kept aside as it was, never written over, a new database is
// begun, and the bot protects.
TEST(HistoryFile, ALogWithoutItsDatabaseIsKeptAside) {
    OwedAtTheStop at;
    ASSERT_FALSE(HasFailure());
    Harness& h = at.h;
    h.load_extension();
    h.loop.run_for(5s);
    kill_extension(h);
    const fs::path file = history_file(h.data.path());
    const std::string log = read_file(file.string() + "-wal");
    ASSERT_FALSE(log.empty());
    fs::remove(file);
    h.load_extension();
    std::vector<std::string> kept;
    for (const std::string& name : listing(h.data.path()))
        if (name.starts_with("dovaraze.sqlite3-wal.alone-")) kept.push_back(name);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(h.data.path() / kept.front()), log);
    EXPECT_TRUE(set_aside(h, "corrupt").empty());
    EXPECT_EQ(h.logs.extension()
                  .starting("The history database dovaraze.sqlite3 is missing but its write-ahead log is there")
                  .size(),
              1u);
    at.expect_a_nuke_repaired();
}

// A database the bot of version 2 wrote, without the tables of what the bot is about to do and of how
// far its watch had reached: the start gains them, reads what was owed, and repairs it; nothing is
// set aside.
TEST(HistoryFile, ADatabaseOfVersionTwoGainsTheNewTablesAndKeepsWhatItHolds) {
    OwedAtTheStop at;
    ASSERT_FALSE(HasFailure());
    Harness& h = at.h;
    for (const char* table : {"intended_punishments", "sent_reports", "guild_seen", "intended", "restorations"})
        history_exec(h.data.path(), std::string("DROP TABLE ") + table);
    history_exec(h.data.path(), "PRAGMA user_version = 2");
    ASSERT_NO_THROW(h.load_extension());
    EXPECT_TRUE(set_aside(h, "corrupt").empty());
    EXPECT_EQ(history_rows(h.data.path(), "PRAGMA user_version")[0]["user_version"], 3);
    EXPECT_EQ(history_rows(h.data.path(), "SELECT name FROM sqlite_schema WHERE name = 'intended_punishments'").size(),
              1u);
    h.loop.run_for(120s);
    expect_each_once(h, at.owed);
    at.expect_a_nuke_repaired();
}

// A database a newer version of the bot wrote (a rollback of the bot): kept aside as that
// version's, never called damaged, the log naming the version; the bot begins a new one and
// protects.
TEST(HistoryFile, ADatabaseOfANewerVersionIsKeptAsideAsThat) {
    OwedAtTheStop at;
    ASSERT_FALSE(HasFailure());
    Harness& h = at.h;
    history_exec(h.data.path(), "PRAGMA user_version = 4");
    const std::string bytes = read_file(history_file(h.data.path()));
    h.load_extension();
    const std::vector<std::string> kept = set_aside(h, "v4");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(h.data.path() / kept.front()), bytes);
    EXPECT_TRUE(set_aside(h, "corrupt").empty());
    EXPECT_TRUE(h.logs.extension().starting("The history database dovaraze.sqlite3 is damaged").empty());
    EXPECT_EQ(h.logs.extension()
                  .starting("The history database dovaraze.sqlite3 was written by a newer version of the bot (its "
                            "tables are of version 4); it is kept aside as " +
                            kept.front())
                  .size(),
              1u);
    at.expect_a_nuke_repaired();
}

// The disk is full at the bot's first start: the bot protects without a database, and leaves none
// half-made; once the disk takes writes, the database is made whole, and the next start finds
// nothing to set aside.
TEST(HistoryFile, AFullDiskAtTheFirstStartLeavesNothingToSetAside) {
    FullDisk disk;
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = named_channels(h, "x", 3, names);
    disk.fill(h.data.path());
    ASSERT_NO_THROW(h.start());
    protect(h);
    EXPECT_FALSE(fs::exists(history_file(h.data.path())));
    EXPECT_EQ(h.logs.extension().starting("The history database dovaraze.sqlite3 cannot be made (").size(), 1u);
    disk.empty();
    h.loop.run_for(60s);
    take_backup(h);
    EXPECT_EQ(history_rows(h.data.path(), "SELECT * FROM runs").size(), 1u);
    h.unload_extension();
    h.load_extension();
    EXPECT_TRUE(set_aside(h, "corrupt").empty());
    // The backup the first run wrote is one version, the newest file beside it imported as the same.
    EXPECT_EQ(history_rows(h.data.path(), "SELECT * FROM backups").size(), 1u);
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    wait_for_recovery(h);
    expect_each_once(h, names);
}

// The data folder is read-only when the bot starts (a disk the kernel remounted read-only): the bot
// reads the history into memory, bans a nuker and repairs what they deleted from the backup it read;
// the summary and the owner's alert say that what they state could not be kept. Or the bot is
// stopped after the ban, before its repair could make anything. The next start, on a writable
// folder, finishes what the history never heard of, in that start, and does nothing twice: one ban
// request, each channel once, one alert of the punishment, one summary, one alert to the owner, and
// nothing left for a later start to do.
TEST(HistoryFile, ANukeInAReadOnlyFolderIsRepairedAndTheNextStartFinishesItOnce) {
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "stopped before the repair" : "repaired and reported");
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
        h.unload_extension();
        h.loop.run_for(30s);
        const Snowflake dm = id_of(h.actor(h.g.owner).open_dm(h.bot_user));
        auto titled = [&](Snowflake channel, const std::string& title) {
            return static_cast<std::size_t>(std::ranges::count(embed_titles(h.discord, channel), title));
        };
        auto text_of = [&](Snowflake channel, const std::string& title) {
            json found;
            for (const json& embed : embeds(h.discord, channel))
                if (embed.value("title", "") == title) found = embed;
            return found.dump();
        };
        {
            ReadOnlyFolder read_only(h.data.path());
            ModesHold modes;
            ASSERT_NO_THROW(h.load_extension());
            if (cut) answer_429(h, "POST", "/guilds/{guild_id}/channels", 50, h.bot_user);
            for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
            ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
            if (cut) {
                h.loop.run_for(5s);
                ASSERT_EQ(present(h, names), 0u);
            } else {
                wait_for_recovery(h);
                expect_each_once(h, names);
                ASSERT_EQ(titled(h.g.text, kSummaryTitle), 1u);
                ASSERT_EQ(titled(dm, kOwnerAlertTitle), 1u);
                EXPECT_NE(text_of(h.g.text, kSummaryTitle).find("could not be written to the bot's history"),
                          std::string::npos);
                EXPECT_NE(text_of(dm, kOwnerAlertTitle).find("could not be written to the bot's history"),
                          std::string::npos);
                h.loop.run_for(60s);
            }
            h.unload_extension();
        }
        h.loop.run_for(60s);
        h.load_extension();
        h.loop.run_for(std::chrono::minutes{15});
        expect_each_once(h, names);
        EXPECT_EQ(h.discord.journal().count("PUT", fmt::format("/guilds/{}/bans/{}", h.g.guild, h.g.admin)), 1u);
        EXPECT_EQ(titled(h.g.text, kPunishmentTitle), 1u);
        EXPECT_EQ(titled(h.g.text, kSummaryTitle), 1u);
        EXPECT_EQ(titled(dm, kOwnerAlertTitle), 1u);
        // Nothing is left for a later start: no punishment intended and not known done, no loss open.
        EXPECT_TRUE(history_rows(h.data.path(), "SELECT * FROM intended_punishments WHERE done_at IS NULL").empty());
        EXPECT_TRUE(history_rows(h.data.path(), "SELECT * FROM losses WHERE state IN ('pinned', 'owed')").empty());
        if (HasFailure()) return;
    }
}
