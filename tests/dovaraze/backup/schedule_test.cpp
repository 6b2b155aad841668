// The hourly pass: which guilds are due, the groups of three with their pauses, and the lookup.
#include "tests/dovaraze/backup/backup_support.hpp"

#include <chrono>
#include <fstream>

using namespace std::chrono_literals;

using namespace backup_testing;

namespace {

HarnessOptions without_loops() {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    return options;
}

// Guilds of their own with the bot in them, made before the bot connects.
void protect(Harness& h, Snowflake guild_id, std::int64_t interval = 24) { protect_backups(h, guild_id, interval); }

void run_pass(Harness& h) { h.run(h.cog().backup().backup_servers()); }

}  // namespace

// Due guilds are read three at a time, with a 5-second pause between groups and none after the
// last; every one is written.
TEST(Schedule, DueGuildsRunInGroupsOfThree) {
    struct Case {
        int due;
        double pauses;
    };
    struct Outcome {
        double elapsed = 0;
        std::string order;  // S: a backup starts, E: its snapshot is read
    };
    auto run_case = [](int due, double latency) {
        Outcome out;
        Harness h(without_loops());
        auto guilds = make_guilds(h, due);
        h.start();
        h.discord.set_latency(latency);
        for (Snowflake id : guilds) protect(h, id);
        double start = now_monotonic(h);
        run_pass(h);
        out.elapsed = now_monotonic(h) - start;
        for (Snowflake id : guilds) EXPECT_TRUE(std::filesystem::exists(backup_path(h, id)));
        auto started = lines_starting(h, "Starting parallel backup for ");
        EXPECT_EQ(started, due == 0 ? std::vector<std::string>{}
                                    : std::vector<std::string>{"Starting parallel backup for " + std::to_string(due) +
                                                               " guilds"});
        EXPECT_EQ(lines_starting(h, "No existing backup found for guild ").size(), static_cast<std::size_t>(due));
        for (const auto& text : h.logs.extension().texts()) {
            if (text.rfind("Creating backup for guild", 0) == 0) out.order += 'S';
            if (text.rfind("Message backup completed", 0) == 0) out.order += 'E';
        }
        EXPECT_EQ(lines_starting(h, "Backup for ").size(), static_cast<std::size_t>(due));
        return out;
    };
    for (const Case c : {Case{0, 0}, Case{3, 0}, Case{4, 1}, Case{7, 2}}) {
        SCOPED_TRACE(c.due);
        // Without network latency the backups take no time, so the pass takes its pauses alone.
        EXPECT_DOUBLE_EQ(run_case(c.due, 0).elapsed, 5.0 * c.pauses);
        // With it, a group's backups all start before any of them ends; the next group after.
        std::string expected;
        for (int i = 0; i < c.due; i += 3) {
            int n = std::min(3, c.due - i);
            expected += std::string(n, 'S') + std::string(n, 'E');
        }
        EXPECT_EQ(run_case(c.due, 0.25).order, expected);
    }
}

// Age against the interval, at and around the edges, and guilds that are not protected. A backup
// read a little ahead of now (within the clock's skew) is not due; one read half an hour ahead is
// no moment the bot's clock wrote: it is left out at the start, and the guild is backed up as one
// with none.
TEST(Schedule, AgeAgainstTheInterval) {
    Harness h(without_loops());
    auto guilds = make_guilds(h, 6);
    h.start();
    const auto written = write_aged_backups(h, {{guilds[0], 24.0},     // exactly the interval: due
                                                {guilds[1], 23.96},    // shows as 24.0, not due
                                                {guilds[2], -0.08},    // a few minutes ahead
                                                {guilds[5], -0.5}});   // half an hour ahead
    protect(h, guilds[0], 24);
    protect(h, guilds[1], 24);
    protect(h, guilds[2], 24);
    protect(h, guilds[5], 24);
    protect(h, guilds[3]);
    h.cog().configs().get_guild_config(guilds[3]).backups_enabled = false;
    h.cog().configs().get_guild_config(guilds[4]);  // known, never enabled
    h.logs.extension().clear();

    run_pass(h);
    const std::string id0 = std::to_string(guilds[0]), id1 = std::to_string(guilds[1]),
                      id2 = std::to_string(guilds[2]), id5 = std::to_string(guilds[5]);
    auto texts = h.logs.extension().texts();
    std::vector<std::string> decisions(texts.begin(), texts.begin() + 5);
    EXPECT_EQ(decisions, (std::vector<std::string>{
                             "Backup interval elapsed for guild " + id0 +
                                 ": 24.0 hours since last backup (interval: 24 hours)",
                             "Skipping backup for guild " + id1 + ": Only 24.0 hours since last backup (interval: 24 hours)",
                             "Skipping backup for guild " + id2 + ": Only -0.1 hours since last backup (interval: 24 hours)",
                             "No existing backup found for guild " + id5 + ", creating first backup",
                             "Starting parallel backup for 2 guilds",
                         }));
    EXPECT_EQ(read_file(backup_path(h, guilds[1])), written.at(guilds[1]));
    EXPECT_NE(read_file(backup_path(h, guilds[0])), written.at(guilds[0]));
    for (Snowflake id : {guilds[3], guilds[4]}) {
        EXPECT_FALSE(std::filesystem::exists(backup_path(h, id)));
        for (const auto& text : texts) EXPECT_EQ(text.find(std::to_string(id)), std::string::npos) << text;
    }
}

// The age is the time elapsed, not the difference of two local clock readings: across the
// spring change of daylight saving time a file 23.5 hours old is not yet due.
TEST(Schedule, AgeIgnoresDaylightSavingChanges) {
    ScopedTimeZone zone("America/New_York");
    Harness h(without_loops());
    auto guilds = make_guilds(h, 1);
    h.start();
    // 2026-03-08 12:00 local (EDT) is 16:00 UTC; 23.5 hours before was 2026-03-07 11:30 EST,
    // which local clocks would call 24.5 hours earlier.
    h.loop.clock().set_wall_time(1772985600.0);
    write_aged_backups(h, {{guilds[0], 23.5}});
    protect(h, guilds[0], 24);
    h.logs.extension().clear();
    run_pass(h);
    EXPECT_EQ(h.logs.extension().texts().at(0), "Skipping backup for guild " + std::to_string(guilds[0]) +
                                                   ": Only 23.5 hours since last backup (interval: 24 hours)");
}

// The hourly loop itself, started on ready: its next pass backs up a guild protected since.
TEST(Schedule, HourlyLoopBacksUpADueGuild) {
    Harness h;
    h.start();
    protect(h, h.g.guild, 1);
    h.loop.run_for(3601s);
    EXPECT_TRUE(std::filesystem::exists(backup_path(h)));
    EXPECT_EQ(lines_starting(h, "Starting parallel backup for 1 guilds").size(), 1u);
}

// Unloading cancels a pass in the middle of a group: the group's backups stop where they wait,
// write nothing, and the next group never starts.
TEST(Schedule, CancellingTheLoopStopsTheRunningGroup) {
    Harness h;
    auto guilds = make_guilds(h, 4);
    h.start();
    h.discord.set_latency(1.0);
    for (Snowflake id : guilds) protect(h, id);
    h.loop.run_for(1h + 500ms);  // the next pass has started its first group
    ASSERT_EQ(lines_starting(h, "Creating backup for guild ").size(), 3u);
    h.cog().backup_servers().cancel();
    h.loop.run_for(120s);
    EXPECT_FALSE(h.cog().backup_servers().is_running());
    EXPECT_EQ(lines_starting(h, "Creating backup for guild ").size(), 3u);
    EXPECT_TRUE(lines_starting(h, "Backup for ").empty());
    EXPECT_TRUE(lines_starting(h, "Error creating backup").empty());
    for (Snowflake id : guilds) EXPECT_FALSE(std::filesystem::exists(backup_path(h, id)));
}

TEST(Schedule, LatestBackupIsTheGuildsOneFile) {
    Harness h(without_loops());
    h.start();
    auto& cog = h.cog();
    EXPECT_EQ(h.run(cog.backup().get_latest_backup(h.g.guild)), std::nullopt);
    std::ofstream(backup_path(h)) << "";  // empty or damaged, it is still the file
    EXPECT_EQ(h.run(cog.backup().get_latest_backup(h.g.guild)), std::optional<std::filesystem::path>(backup_path(h)));
    EXPECT_TRUE(h.logs.extension().texts(spdlog::level::err).empty());
}
