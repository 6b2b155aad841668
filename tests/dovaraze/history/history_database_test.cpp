// Writes of the history that fail (a full disk here): the bot goes on from memory, each report that
// states what is not written says so, and once the disk takes writes again each fact is written
// once, as it stands then, however many tries failed before.
#include "tests/dovaraze/history/history_support.hpp"
#include "tests/support/disk_faults.hpp"

using namespace history_testing;

namespace {

// How many rows the bot's writes set in each table, counted by triggers an operator added to the
// database: what a write costs, read from the file.
void count_rows_set(Harness& h) {
    history_exec(h.data.path(),
                 "CREATE TABLE rows_set (name TEXT PRIMARY KEY, times INTEGER NOT NULL);"
                 "CREATE TRIGGER losses_set AFTER INSERT ON losses BEGIN INSERT INTO rows_set VALUES ('losses', 1) "
                 "ON CONFLICT (name) DO UPDATE SET times = times + 1; END;"
                 "CREATE TRIGGER spans_set AFTER INSERT ON spans BEGIN INSERT INTO rows_set VALUES ('spans', 1) "
                 "ON CONFLICT (name) DO UPDATE SET times = times + 1; END;");
}

std::map<std::string, std::int64_t> rows_set(Harness& h) {
    std::map<std::string, std::int64_t> out;
    for (const json& row : history_rows(h.data.path(), "SELECT name, times FROM rows_set"))
        out[row["name"].get<std::string>()] = row["times"].get<std::int64_t>();
    return out;
}

// x-0…x-2 deleted by an administrator while the disk is full: banned, and each channel back once.
std::vector<std::string> nuke_on_a_full_disk(Harness& h, FullDisk& disk) {
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
    count_rows_set(h);
    h.loop.run_for(10s);
    disk.fill(h.data.path());
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    EXPECT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    wait_for_recovery(h);
    expect_each_once(h, names);
    return names;
}

}  // namespace

// The disk stays full for ten minutes while a nuke is repaired: every write of the history fails,
// many times. Once it takes writes again, the losses and the attack's span land as they stand, each
// row once, not once per write that failed.
TEST(HistoryDatabase, AWriteThatFailedKeepsEachFactOnce) {
    FullDisk disk;
    Harness h;
    nuke_on_a_full_disk(h, disk);
    h.loop.run_for(std::chrono::minutes{10});
    EXPECT_TRUE(rows_set(h).empty());
    disk.empty();
    h.loop.run_for(60s);
    EXPECT_TRUE(h.logs.extension().has_line("The history is written after all"));
    EXPECT_EQ(history_rows(h.data.path(), "SELECT * FROM losses WHERE state = 'made'").size(), 3u);
    EXPECT_EQ(rows_set(h), (std::map<std::string, std::int64_t>{{"losses", 3}, {"spans", 1}}));
}

// What the repair's report and the owner's restore answer state is not in the history while the
// disk is full: each says so. Once it is, the next report says nothing of it.
TEST(HistoryDatabase, AReportOfWhatCouldNotBeWrittenSaysSo) {
    FullDisk disk;
    Harness h;
    nuke_on_a_full_disk(h, disk);
    const std::string unkept = "⚠️ Not Kept In The History";
    const json summary = embed_titled(h, h.g.text, kSummaryTitle);
    ASSERT_FALSE(summary.is_null());
    EXPECT_EQ(fields(summary).count(unkept), 1u) << summary;
    EXPECT_NE(fields(summary)[unkept].find("database or disk is full"), std::string::npos) << summary;

    h.actor(h.g.owner).delete_channel(ids_named(h, {"x-0"}).front());
    h.settle();
    const json answer = restore_testing::restore_by_command(h);
    EXPECT_NE(answer.value("description", "").find("could not be written to the bot's history"), std::string::npos)
        << answer;

    disk.empty();
    h.loop.run_for(60s);
    const Snowflake second = second_admin(h);
    for (Snowflake channel : ids_named(h, {"x-0", "x-1", "x-2"})) h.actor(second).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, second); }, 60s));
    wait_for_recovery(h, 2);
    expect_each_once(h, {"x-0", "x-1", "x-2"});
    EXPECT_EQ(fields(embed_titled(h, h.g.text, kSummaryTitle)).count(unkept), 0u);
}
