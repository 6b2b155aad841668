// What the bot remembers of each guild, in its database: every fact holds its own moment, so a
// data folder copied without its files' times or a stop in the middle of a restoration changes
// nothing the repairs and restores decide; a damaged database is set aside and the
// bot goes on; each run of the bot leaves when it started, its last sign of life and whether it
// stopped cleanly.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "host/time_text.hpp"

#include <filesystem>
#include <fstream>

using namespace recovery_testing;
using restore_testing::backup_path;
using restore_testing::id_text;
using restore_testing::restore_by_command;

namespace {

// The data folder copied as `cp -r` copies it: every file's time is the moment of the copy.
void copy_without_times(Harness& h) {
    TempDir copy;
    std::filesystem::copy(h.data.path(), copy.path(), std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(h.data.path());
    std::filesystem::copy(copy.path(), h.data.path(), std::filesystem::copy_options::recursive);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(h.data.path()))
        std::filesystem::last_write_time(entry.path(), std::filesystem::file_time_type::clock::now());
}

// The newest restore prompt in the guild's text channel; null when none came.
json latest_restore_prompt(Harness& h) {
    json found;
    for (const json& embed : embeds(h.discord, h.g.text))  // oldest first
        if (embed.value("title", "").find("Confirm Server Restoration") != std::string::npos) found = embed;
    return found;
}

// The start found the history damaged: it said so once and moved the file aside, and the guild is
// protected all the same: the next nuke of `doomed` is punished and each of `names` made again once.
void expect_set_aside_and_protected(Harness& h, const std::vector<Snowflake>& doomed,
                                    const std::vector<std::string>& names) {
    EXPECT_EQ(h.logs.extension().starting("The history database dovaraze.sqlite3 is damaged").size(), 1u);
    bool aside = false;
    for (const auto& entry : std::filesystem::directory_iterator(h.data.path()))
        aside = aside || entry.path().filename().string().starts_with("dovaraze.sqlite3.corrupt-");
    EXPECT_TRUE(aside);
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    wait_for_recovery(h);
    expect_each_once(h, names);
}

}  // namespace

// An administrator deletes x-0, a backup is taken, they delete x-1 and x-2 and are banned; the
// guild's repairs are off, so the owner restores. The bot is moved to another folder (copied
// without times) before the restore: the backup taken mid-nuke is still known for one, and the
// restore reads the one from before the attack. All three come back.
TEST(History, AFolderCopiedWithoutTimesStillKnowsABackupTakenMidNuke) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
    h.cog().configs().get_guild_config(h.g.guild).auto_recover = false;
    h.loop.run_for(std::chrono::minutes{5});
    nuke_with_a_backup_in_the_middle(h, doomed);
    ASSERT_FALSE(HasFailure());
    h.loop.run_for(60s);
    ASSERT_EQ(present(h, names), 0u);
    h.unload_extension();
    copy_without_times(h);
    h.load_extension();
    const json answer = restore_by_command(h);
    EXPECT_NE(answer.value("description", "").find("• Created 3 channels"), std::string::npos) << answer;
    expect_each_once(h, names);
}

// The owner's restoration is cut short by a kill, and the bot is down for two hours. The first
// backup after the start describes the guild as it stands then: the owner's next restore reads
// it, not the one from before the restoration, and says nothing was passed over.
TEST(History, ARestorationCutByAStopEndsAtTheStop) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    std::vector<std::string> names;
    const std::vector<Snowflake> gone = backed_up_channels(h, "r", 12, names);
    start_slow_restoration(h, gone, 0.5);
    ASSERT_TRUE(h.loop.run_until([&] { return present(h, {"r-0"}) == 1; }, 60s));
    kill_extension(h);
    h.discord.set_latency(0);
    h.loop.run_for(std::chrono::hours{2});
    h.load_extension();
    h.actor(h.g.owner).create_channel(h.g.guild, "after-the-start");
    h.settle();
    take_backup(h);
    const double taken = h.cog().backup().versions().newest(h.g.guild)->read_at;
    h.actor(h.g.owner).delete_channel(id_text(channel_named(h, "after-the-start")["id"]));
    h.settle();

    h.actor(h.g.owner).send_message(h.g.text, "!dovaraze backup restore");
    h.settle();
    const json prompt = latest_restore_prompt(h);
    ASSERT_FALSE(prompt.is_null());
    EXPECT_FALSE(fields(prompt).count("Backup Used")) << prompt;
    const auto spans = h.cog().backup().versions().spans(h.g.guild);
    ASSERT_EQ(spans.size(), 1u);
    ASSERT_TRUE(spans[0].to);
    EXPECT_LT(*spans[0].to, taken) << "the restoration's span reaches past the stop";
    h.actor(h.g.owner).send_message(h.g.text, "confirm");
    h.loop.run_for(120s);
    EXPECT_EQ(present(h, {"after-the-start"}), 1u);
}

// A backup taken in the middle of the owner's restoration, and the bot killed a moment later, before
// its next sign of life: the restoration's span, closed by the next start, still holds that backup
// (it describes the guild half rebuilt), so once the start has finished the restoration the owner's
// next restore passes over it and reads the one from before.
TEST(History, ABackupTakenJustBeforeAKillStaysHeldByTheSpanItWasTakenIn) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    std::vector<std::string> names;
    const std::vector<Snowflake> gone = backed_up_channels(h, "r", 12, names);
    const double before = h.cog().backup().versions().newest(h.g.guild)->read_at;
    start_slow_restoration(h, gone, 0.5);
    ASSERT_TRUE(h.loop.run_until([&] { return present(h, {"r-0"}) == 1; }, 60s));
    take_backup(h);
    const double taken = h.cog().backup().versions().newest(h.g.guild)->read_at;
    kill_extension(h);
    h.discord.set_latency(0);
    h.loop.run_for(60s);
    h.load_extension();
    // The start finishes the restoration under a span of its own.
    ASSERT_TRUE(h.loop.run_until(
        [&] {
            const auto spans = h.cog().backup().versions().spans(h.g.guild);
            return spans.size() == 2 && spans[1].to;
        },
        120s));
    EXPECT_EQ(present(h, names), names.size());

    const auto spans = h.cog().backup().versions().spans(h.g.guild);
    ASSERT_EQ(spans.size(), 2u);
    ASSERT_TRUE(spans[0].to && spans[1].to);
    EXPECT_GT(spans[1].from, taken);
    EXPECT_GE(*spans[0].to, taken) << "the restoration's span ends before a backup taken during it";
    h.actor(h.g.owner).send_message(h.g.text, "!dovaraze backup restore");
    h.settle();
    const json prompt = latest_restore_prompt(h);
    ASSERT_FALSE(prompt.is_null());
    const auto shown = fields(prompt);
    EXPECT_EQ(shown.at("Backup Date"), host::format_local_datetime(host::time_point_at(before))) << prompt;
    ASSERT_TRUE(shown.count("Backup Used")) << prompt;
    EXPECT_NE(shown.at("Backup Used").find("during a restoration"), std::string::npos) << prompt;
}

// The database damaged while the bot is away: cut short at various places, or overwritten with what
// is no database. The start finds it, moves it aside with an error that names it, begins a new one
// and goes on: the next attack is repaired from the newest backup file, taken as found.
TEST(History, ADamagedDatabaseIsSetAsideAndTheBotGoesOn) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
    };
    const Case cases[] = {
        {"cut to nothing", [](const std::filesystem::path& file) { std::filesystem::resize_file(file, 0); }},
        {"cut after its header", [](const std::filesystem::path& file) { std::filesystem::resize_file(file, 100); }},
        {"cut in the middle of a page",
         [](const std::filesystem::path& file) {
             std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2 + 1000);
         }},
        {"no database at all", [](const std::filesystem::path& file) { write_file(file, "not a database"); }},
        {"a page overwritten",
         [](const std::filesystem::path& file) {
             std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
             out.seekp(4096 + 8);
             const std::string junk(2000, '\xA5');
             out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        // Enough in it to span a few pages.
        for (int i = 0; i < 3; ++i) take_backup(h);
        h.unload_extension();
        const std::filesystem::path file = history_file(h.data.path());
        std::filesystem::remove(file.string() + "-wal");
        std::filesystem::remove(file.string() + "-shm");
        c.damage(file);
        h.load_extension();
        expect_set_aside_and_protected(h, doomed, names);
        if (HasFailure()) return;
    }
}

// One byte of one table's schema changed while the bot is away, so that a column no longer has the
// name the bot reads it by: in each table the history has. The start takes it for the damage it is:
// the database is moved aside with an error that names it, a new one begun, and the guild is
// protected: the next nuke is punished and repaired.
TEST(History, AColumnMisnamedInAnyTableIsDamage) {
    struct Case {
        const char* table;
        const char* column;  // none of a key's or an index's
    };
    const Case cases[] = {
        {"intended_punishments", "intended_at"}, {"sent_reports", "message_id"}, {"restorations", "stage"},
        {"guild_seen", "seen_at"}, {"intended", "for_loss"}, {"runs", "alive_at"}, {"backups", "sha256"},
        {"spans", "unrepaired"}, {"punishments", "nuker"}, {"losses", "reason"}, {"made", "made_at"},
        {"attackers", "last_seen"}, {"actions", "taken_up"}, {"counted", "actor"}, {"meta", "value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        h.unload_extension();
        std::string misnamed = c.column;
        misnamed.back() = misnamed.back() == 'z' ? 'y' : 'z';
        const std::string before = history_rows(h.data.path(), fmt::format("SELECT sql FROM sqlite_schema WHERE "
                                                                           "name = '{}'",
                                                                           c.table))[0]["sql"]
                                       .get<std::string>();
        history_exec(h.data.path(), fmt::format("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = "
                                                "replace(sql, '{0} ', '{1} ') WHERE name = '{2}'; PRAGMA "
                                                "writable_schema = OFF",
                                                c.column, misnamed, c.table));
        ASSERT_NE(history_rows(h.data.path(), fmt::format("SELECT sql FROM sqlite_schema WHERE name = '{}'", c.table))[0]
                      ["sql"]
                          .get<std::string>(),
                  before);
        ASSERT_NO_THROW(h.load_extension());
        expect_set_aside_and_protected(h, doomed, names);
        if (HasFailure()) return;
    }
}

// Each start is a run of its own in the history: when it started, its last sign of life (a beat
// every few minutes) and, after a clean stop, when it stopped. A kill leaves the stop unsaid and the
// last sign of life within a beat of the kill.
TEST(History, EachRunLeavesWhenItStartedWasLastAliveAndStopped) {
    Harness h;
    h.start();
    h.loop.run_for(60s);
    const double stop = h.loop.clock().time();
    h.unload_extension();
    h.loop.run_for(60s);
    h.load_extension();
    h.loop.run_for(42s);
    const double kill = h.loop.clock().time();
    kill_extension(h);
    const json runs = history_rows(h.data.path(), "SELECT started_at, alive_at, stopped_at FROM runs ORDER BY id");
    ASSERT_EQ(runs.size(), 2u) << runs;
    EXPECT_EQ(runs[0]["stopped_at"].get<double>(), stop);
    EXPECT_TRUE(runs[1]["stopped_at"].is_null()) << runs[1];
    EXPECT_LE(runs[1]["alive_at"].get<double>(), kill);
    EXPECT_GT(runs[1]["alive_at"].get<double>(), kill - dovaraze::History::kBeatSeconds);
}

namespace {

std::size_t titled(Harness& h, Snowflake channel, const std::string& title) {
    return static_cast<std::size_t>(std::ranges::count(embed_titles(h.discord, channel), title));
}

// The rows a start must keep whatever the clock: every version, what was counted, what was
// intended and reported.
json kept_rows(Harness& h) {
    json out;
    for (const char* table : {"backups", "counted", "intended_punishments", "sent_reports"})
        out[table] = history_rows(h.data.path(), fmt::format("SELECT count(*) AS n FROM {}", table))[0]["n"];
    return out;
}

}  // namespace

// An administrator deletes x-0…x-2 (two backups kept from before, half an hour apart) and is banned;
// Discord takes 2 s for each request, and the bot is killed in the repair: once it has made x-0
// again, or once Discord has posted its summary. It starts again on a machine whose clock is off
// Discord's by what a board restoring its last saved time, a hardware clock kept in local time or a
// virtual machine restored from a snapshot make of it: half an hour behind, or two hours ahead. The
// start judges the history on Discord's time, as its answers confirm it: no row is left out as
// ahead of now, nothing is pruned for its age, the repair finishes (each channel back once) and the
// attack is reported once, by one summary and one alert.
TEST(History, AStartOnAMachineClockOffDiscordsJudgesOnDiscords) {
    enum class Cut { after_the_first_creation, after_the_summary };
    struct Case {
        const char* name;
        double machine_off;  // seconds, the machine's clock less Discord's
        Cut cut;
    };
    const Case cases[] = {
        {"half an hour behind, cut after x-0", -1800, Cut::after_the_first_creation},
        {"half an hour behind, cut after the summary", -1800, Cut::after_the_summary},
        {"two hours ahead, cut after x-0", 7200, Cut::after_the_first_creation},
        {"two hours ahead, cut after the summary", 7200, Cut::after_the_summary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        const Snowflake dm = id_of(h.actor(h.g.owner).open_dm(h.bot_user));
        h.loop.run_for(std::chrono::minutes{30});
        take_backup(h);
        h.discord.set_latency(2);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        if (c.cut == Cut::after_the_first_creation)
            ASSERT_TRUE(h.loop.run_until([&] { return present(h, {"x-0"}) == 1; }, 120s));
        else
            ASSERT_TRUE(h.loop.run_until([&] { return titled(h, h.g.text, kSummaryTitle) == 1; }, 180s));
        ASSERT_EQ(titled(h, dm, kOwnerAlertTitle), 0u) << "too late for the case";
        kill_extension(h);
        const json kept = kept_rows(h);
        h.discord.set_latency(0);
        h.loop.run_for(30s);
        // Discord's clock stays where it is; the machine's is off as the process starts again.
        h.loop.clock().set_wall_time(h.loop.clock().machine_time() + c.machine_off);
        h.discord.set_clock_ahead(-c.machine_off);
        h.loop.clock().start_again();
        h.load_extension();
        EXPECT_TRUE(h.logs.extension().starting("DovaRaze: A row of").empty())
            << h.logs.extension().starting("DovaRaze: A row of").front();
        for (const auto& [table, before] : kept.items())
            EXPECT_GE(kept_rows(h)[table].get<int>(), before.get<int>()) << table << " pruned at the start";
        h.loop.run_until([&] { return titled(h, h.g.text, kSummaryTitle) > 0 && titled(h, dm, kOwnerAlertTitle) > 0; },
                         180s);
        h.loop.run_for(120s);
        expect_each_once(h, names);
        EXPECT_EQ(titled(h, h.g.text, kSummaryTitle), 1u);
        EXPECT_EQ(titled(h, dm, kOwnerAlertTitle), 1u);
        EXPECT_EQ(h.discord.journal().count("PUT", fmt::format("/guilds/{}/bans/{}", h.g.guild, h.g.admin)), 1u);
        if (HasFailure()) return;
    }
}

// The bot starts again on a machine whose clock is half an hour behind, and Discord answers none of
// the bot's questions of the time (each dropped): the start waits a while for it, no longer, says it
// judges the history on the machine's clock, and protects: an administrator's nuke after the start
// is punished and repaired.
TEST(History, AClockDiscordCannotConfirmIsWaitedForAWhileAndSaid) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
    h.unload_extension();
    h.loop.clock().set_wall_time(h.loop.clock().machine_time() - 1800);
    h.discord.set_clock_ahead(1800);
    h.loop.clock().start_again();
    emulator::Fault dropped;
    dropped.method = "GET";
    dropped.path = "/users/@me";
    dropped.status = 0;
    dropped.account = h.bot_user;
    h.discord.add_fault(dropped);
    const double asked = h.loop.clock().monotonic();
    h.load_extension();
    EXPECT_LE(h.loop.clock().monotonic() - asked, dovaraze::History::kClockConfirmSeconds + 1);
    EXPECT_EQ(h.logs.extension().starting("DovaRaze: The bot's clock is not confirmed by Discord's answers").size(), 1u);
    h.discord.clear_faults();
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    wait_for_recovery(h);
    expect_each_once(h, names);
}
