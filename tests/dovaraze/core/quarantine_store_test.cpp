/*
 * Checks how the table of quarantined users, kept by guild and then by user, moves between memory
 * and quarantined_users.json. The tests change the table through the reference the store gives
 * out, run the save coroutine on an event loop, then read the file's bytes or load them into
 * another store. Loading replaces the table as a whole: with the file's records, with those of the
 * previous copy if the file is damaged, or with nothing. Log messages are counted to tell which of
 * these paths was taken and whether a save wrote at all.
 */
#include "dovaraze/core/quarantine_store.hpp"
#include "dovaraze/core/json_file.hpp"
#include "host/loop.hpp"
#include "host/spawn.hpp"
#include "tests/dovaraze/core/support.hpp"

using dovaraze::QuarantineRecord;
using dovaraze::QuarantineStore;
using dovaraze::QuarantineTable;
using host::EventLoop;
using namespace core_test;

namespace {

class QuarantineStoreTest : public CoreTest {
protected:
    // The stores take their time from this loop's clock. It starts at a fixed moment, which makes
    // the name of a damaged file that is set aside predictable.
    EventLoop loop{EventLoop::Mode::virtual_time};
    fs::path file() const { return config_dir / "quarantined_users.json"; }
    // Runs the save to its end, so a test can read the file straight after this call.
    void save(QuarantineStore& store) { loop.run_task(store.save_quarantined_users()); }
};

}  // namespace

TEST_F(QuarantineStoreTest, WithoutAFileTheTableIsEmptyAndTheFirstSaveCreatesIt) {
    QuarantineStore store(config_dir, log, &loop.clock());
    // Put in before the load to show that loading without a file empties the table instead of
    // leaving old records in it.
    store.quarantined_users()[1][2] = QuarantineRecord({3}, "2026-01-01T12:00:00");
    store.load_quarantined_users();
    EXPECT_TRUE(store.quarantined_users().empty());
    // A missing file is an ordinary first start: no error is logged, and no "Loaded" message
    // either.
    EXPECT_TRUE(logs().empty());

    save(store);
    EXPECT_EQ(read_file(file()), "{}");
    EXPECT_EQ(count_logs(spdlog::level::info, "Saved quarantined users data"), 1);

    QuarantineStore again(config_dir, log, &loop.clock());
    again.load_quarantined_users();
    EXPECT_TRUE(again.quarantined_users().empty());
    // One message from two loads: only the second store found a file.
    EXPECT_EQ(count_logs(spdlog::level::info, "Loaded quarantined users data"), 1);
}

TEST_F(QuarantineStoreTest, RecordsSurviveASaveAndAReloadExactly) {
    QuarantineStore store(config_dir, log, &loop.clock());
    auto& table = store.quarantined_users();
    // These ids are 2^60 + 1 and 2^53 + 1, and the first role is 2^62 + 3. A double would round
    // all three, so the round trip fails if an id passes through floating point anywhere.
    table[1152921504606846977ULL][9007199254740993ULL] =
        QuarantineRecord({4611686018427387907ULL, 5}, "2026-01-01T12:00:00.123456");
    table[1152921504606846977ULL][7] = QuarantineRecord({}, "2026-01-01T12:00:01");
    table[2];  // its last record was removed: stays as an empty object
    // A record read without "roles" is not the same as one with an empty list: has_roles() is
    // false, roles() still gives an empty list, and the key is left out when the record is
    // written.
    table[3][4] = QuarantineRecord::from_json(host::json::parse(R"({"timestamp": "x"})"));
    save(store);

    // Guilds and users are written in the order they were added, not sorted: user 9007199254740993
    // comes before user 7. Guild and user ids are strings because they are JSON keys, while role
    // ids are numbers.
    const std::string expected = R"({
    "1152921504606846977": {
        "9007199254740993": {
            "roles": [
                4611686018427387907,
                5
            ],
            "timestamp": "2026-01-01T12:00:00.123456"
        },
        "7": {
            "roles": [],
            "timestamp": "2026-01-01T12:00:01"
        }
    },
    "2": {},
    "3": {
        "4": {
            "timestamp": "x"
        }
    }
})";
    EXPECT_EQ(read_file(file()), expected);

    QuarantineStore reloaded(config_dir, log, &loop.clock());
    reloaded.load_quarantined_users();
    EXPECT_EQ(reloaded.quarantined_users(), table);
    EXPECT_EQ(reloaded.quarantined_users().keys(), (std::vector<host::Snowflake>{1152921504606846977ULL, 2, 3}));
    const QuarantineRecord* record = reloaded.quarantined_users().at(1152921504606846977ULL).get(9007199254740993ULL);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->roles(), (std::vector<host::Snowflake>{4611686018427387907ULL, 5}));
    EXPECT_TRUE(reloaded.quarantined_users().at(2).empty());
    EXPECT_FALSE(reloaded.quarantined_users().at(3).at(4).has_roles());
    EXPECT_TRUE(reloaded.quarantined_users().at(3).at(4).roles().empty());

    // Writing the reloaded table must give the same bytes, so a load and a save in turn never
    // alter the file.
    save(reloaded);
    EXPECT_EQ(read_file(file()), expected);
}

TEST_F(QuarantineStoreTest, ADamagedFileIsDiscardedWholeAndKeptAside) {
    // One bad entry discards the whole file. In the third text guild 1 is well formed, but it must
    // not appear in the table because guild 2 holds a list.
    const char* cases[] = {
        R"({"abc": {}})",
        R"({"1": {"x": {"roles": []}}})",
        R"({"1": {}, "2": []})",
        R"([])",
        R"(null)",
        R"({"1": {"2": {"roles": [1]}})",  // cut short
        // A record is a list of role ids and a time stamp, nothing else.
        R"({"1": {"2": []}})",
        R"({"1": {"2": {"roles": "3"}}})",
        R"({"1": {"2": {"roles": [3, 1.5]}}})",
        R"({"1": {"2": {"roles": [-3]}}})",
        R"({"1": {"2": {"roles": [[3]]}}})",
        R"({"1": {"2": {"timestamp": 5}}})",
    };
    // Nested 100000 deep in a 200 KB file: refused like any other damaged file, never a crash.
    const std::string deep_record = R"({"1": {"2": {"roles": )" + std::string(100000, '[') +
                                    std::string(100000, ']') + "}}}";
    // The same nesting with no table around it, so the depth limit is met at the top level as well
    // as inside a record.
    const std::string deep_top = std::string(100000, '[') + std::string(100000, ']');
    std::vector<std::string> texts(std::begin(cases), std::end(cases));
    texts.push_back(deep_record);
    texts.push_back(deep_top);
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        // Every case needs an empty folder. The save at the end of the loop leaves a previous
        // copy, which the next load would otherwise bring back in place of an empty table, and the
        // fixed clock gives the file set aside the same name each time.
        fs::remove_all(config_dir);
        fs::create_directories(config_dir);
        captured->clear();
        write_file(file(), text);

        QuarantineStore store(config_dir, log, &loop.clock());
        store.load_quarantined_users();
        EXPECT_TRUE(store.quarantined_users().empty());
        EXPECT_EQ(count_logs(spdlog::level::err, "Error loading quarantined users data: "), 1) << all_logs();
        // Only the two deeply nested texts are this long. They must be refused for their depth,
        // with the limit of 64 levels named in the message.
        if (text.size() > 100000) {
            EXPECT_EQ(count_logs(spdlog::level::err,
                                 "Error loading quarantined users data: value nested deeper than 64 levels"),
                      1);
        }
        EXPECT_EQ(count_logs(spdlog::level::info, "Loaded quarantined users data"), 0);
        // The suffix is the loop clock's time in UTC, 2026-01-01 12:00:00.
        const fs::path kept = config_dir / "quarantined_users.json.corrupt-20260101T120000Z";
        EXPECT_EQ(read_file(kept), text);
        EXPECT_EQ(count_logs(spdlog::level::err, "Moved damaged file " + file().string() + " aside to " + kept.string()), 1);

        // The store stays usable after the discard: a new save creates the file again and leaves
        // the one set aside untouched.
        store.quarantined_users()[9][8] = QuarantineRecord({7}, "t");
        save(store);
        EXPECT_EQ(read_file(kept), text);
        EXPECT_EQ(QuarantineStore::from_json(host::json::parse(read_file(file()))), store.quarantined_users());
    }
}

// Records are typed: a key that is no part of a record is not kept, and a record without one of
// its two keys is written back as it was read.
TEST_F(QuarantineStoreTest, OnlyTheRolesAndTheTimeStampOfARecordAreKept) {
    write_file(file(), R"({"1": {"2": {"note": "x", "roles": [3], "timestamp": "t", "more": {"a": [1]}},
                               "4": {"roles": [5]}}})");
    QuarantineStore store(config_dir, log, &loop.clock());
    store.load_quarantined_users();
    EXPECT_EQ(count_logs(spdlog::level::info, "Loaded quarantined users data"), 1) << all_logs();
    save(store);
    // User 4 had no time stamp, so the key is absent here rather than written as null or as an
    // empty string.
    EXPECT_EQ(read_file(file()), R"({
    "1": {
        "2": {
            "roles": [
                3
            ],
            "timestamp": "t"
        },
        "4": {
            "roles": [
                5
            ]
        }
    }
})");
    EXPECT_FALSE(store.quarantined_users().at(1).at(4).timestamp().has_value());
}

// A damaged file brings back the copy of its last save, and the records in it.
TEST_F(QuarantineStoreTest, ADamagedFileFallsBackToTheCopyOfItsLastSave) {
    std::string saved;
    {
        QuarantineStore first(config_dir, log, &loop.clock());
        first.quarantined_users()[1][2] = QuarantineRecord({3, 4}, "2026-01-01T12:00:00");
        save(first);
        saved = read_file(file());
        EXPECT_EQ(read_file(config_dir / "quarantined_users.json.prev"), saved);
    }
    // Cuts off the last two closing braces and the line break between them, which leaves the
    // record's own text whole but the file no longer valid JSON.
    write_file(file(), saved.substr(0, saved.size() - 3));
    captured->clear();
    QuarantineStore store(config_dir, log, &loop.clock());
    store.load_quarantined_users();
    const QuarantineRecord* record = store.quarantined_users()[1].get(2);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->roles(), (std::vector<host::Snowflake>{3, 4}));
    EXPECT_EQ(count_logs(spdlog::level::err, "Error loading quarantined users data: "), 1) << all_logs();
    EXPECT_EQ(count_logs(spdlog::level::err, "Loaded the previous copy " + (config_dir / "quarantined_users.json.prev").string() +
                                                 " in place of the damaged file " + file().string()),
              1)
        << all_logs();
    // Falling back to the copy still counts as a successful load, so this message comes in
    // addition to the two errors.
    EXPECT_EQ(count_logs(spdlog::level::info, "Loaded quarantined users data"), 1);
    // The copy has also been written back in the file's place, so the next start finds a good
    // file.
    EXPECT_EQ(read_file(file()), saved);
}

// The periodic save writes the table only when the file does not hold it as it stands: after a
// save, after a load of the file (or of the copy a damaged file fell back to, written back), never
// again until it changes; a table never saved nor loaded is written once.
TEST_F(QuarantineStoreTest, TheSaveOfAnUnchangedTableLeavesTheFileAlone) {
    // The log line written by a save stands in for the number of writes: a save that finds nothing
    // to do must not log it.
    auto saves = [&] { return count_logs(spdlog::level::info, "Saved quarantined users data"); };
    auto save_changed = [&](QuarantineStore& store) { loop.run_task(store.save_changed_quarantined_users()); };
    {
        QuarantineStore first(config_dir, log, &loop.clock());
        first.load_quarantined_users();
        // The table is empty, but the load found no file, so there is nothing on disk that holds
        // it and this first save must write "{}".
        save_changed(first);
        EXPECT_EQ(read_file(file()), "{}");
        save_changed(first);
        EXPECT_EQ(saves(), 1);
        // The change goes in through the table itself, and no save method is told of it. The next
        // save must notice it, and the one after must find nothing new.
        first.quarantined_users()[1][2] = QuarantineRecord({3, 4}, "2026-01-01T12:00:00");
        save_changed(first);
        save_changed(first);
        EXPECT_EQ(saves(), 2);
    }
    const std::string saved = read_file(file());
    EXPECT_NE(saved.find("2026-01-01T12:00:00"), std::string::npos);
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "the file damaged" : "the file as saved");
        if (damaged) write_file(file(), saved.substr(0, saved.size() - 3));
        captured->clear();
        QuarantineStore store(config_dir, log, &loop.clock());
        store.load_quarantined_users();
        save_changed(store);
        EXPECT_EQ(saves(), 0);
        EXPECT_EQ(read_file(file()), saved);
        // Removing the last user leaves the guild in place with an empty object. That differs from
        // the file, so it counts as a change.
        store.quarantined_users()[1].erase(2);
        save_changed(store);
        EXPECT_EQ(saves(), 1);
        EXPECT_EQ(read_file(file()), "{\n    \"1\": {}\n}");
        // The save just made replaced both the file and its copy with the emptied table. Both are
        // put back because the second pass damages the file and depends on the copy holding the
        // record.
        write_file(file(), saved);
        write_file(dovaraze::previous_copy_path(file()), saved);
    }
}

TEST_F(QuarantineStoreTest, AFailedSaveLeavesThePreviousFileIntact) {
    QuarantineStore store(config_dir, log, &loop.clock());
    store.quarantined_users()[1][2] = QuarantineRecord({3}, "t");
    save(store);
    const std::string before = read_file(file());

    // A folder where the temporary file's rename must land makes the write fail after the text
    // has been written in full.
    fs::remove(file());
    fs::create_directory(file());
    // Shows afterwards that the failed save left the folder and its content alone.
    write_file(file() / "keep", "x");
    store.quarantined_users()[1][5] = QuarantineRecord({6}, "u");
    save(store);
    // The failure ends in the log and not in an exception, so save() returns normally. The table
    // in memory keeps user 5, which is why it is erased by hand further down.
    EXPECT_EQ(count_logs(spdlog::level::err, "Error saving quarantined users data: "), 1) << all_logs();
    EXPECT_EQ(read_file(file() / "keep"), "x");
    // The temporary file has to be removed when the rename fails, or failed saves would pile up in
    // the folder.
    for (const auto& name : listing(config_dir)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;

    fs::remove_all(file());
    write_file(file(), before);
    store.quarantined_users()[1].erase(5);
    save(store);
    EXPECT_EQ(read_file(file()), before);
}

// Quarantines go on while a save waits for its file: the table grows (new guilds, new records)
// and a second save starts before the first is written. The file ends holding the whole table.
TEST_F(QuarantineStoreTest, RecordsAddedWhileASaveIsWrittenAreInTheFileAfterTheNextSave) {
    QuarantineStore store(config_dir, log, &loop.clock());
    auto& table = store.quarantined_users();
    for (host::Snowflake user = 1; user <= 500; ++user)
        table[7].insert_or_assign(user, QuarantineRecord({user, user + 1}, "2026-01-01T12:00:00"));
    int saves = 0;
    bool grew_while_saving = false;
    // Both coroutine lambdas capture by reference, so they and the locals they use must outlive
    // the coroutines. The run_until call below keeps them in scope until both saves are done.
    auto save_counted = [&]() -> host::Async<void> {
        co_await store.save_quarantined_users();
        ++saves;
    };
    // Started after the first save has taken its text and while it waits for the file thread.
    auto grow_and_save = [&]() -> host::Async<void> {
        grew_while_saving = saves == 0;
        // Adds 13 guilds with 50 users each, 650 records, and the erase below takes one from guild
        // 7. A save that still read the table while waiting for its file would meet these changes
        // halfway.
        for (host::Snowflake guild = 8; guild <= 20; ++guild)
            for (host::Snowflake user = 1; user <= 50; ++user)
                table[guild].insert_or_assign(user, QuarantineRecord({guild}, "2026-01-01T12:00:01"));
        table[7].erase(3);
        co_await save_counted();
    };
    // The order of the two spawns matters: the first save must have started, and not finished,
    // when the table grows.
    host::spawn(loop.executor(), save_counted(), "first save");
    host::spawn(loop.executor(), grow_and_save(), "second save");
    loop.run_until([&] { return saves == 2; });
    ASSERT_EQ(saves, 2);
    EXPECT_TRUE(grew_while_saving);
    // Both saves write the same file, so the later text must land last. If the first one did,
    // guilds 8 to 20 would be missing and user 3 of guild 7 would be back.
    EXPECT_EQ(host::json::parse(read_file(file())), QuarantineStore::to_json(table));
    EXPECT_EQ(count_logs(spdlog::level::info, "Saved quarantined users data"), 2);
}
