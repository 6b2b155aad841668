// What keeping each guild's history in its database costs, through the tests' fixture (gateway
// events as JSON text, the emulator answering REST in process).
//
// A nuke: a protected guild's Administrator deletes `count` channels (or roles) the backup holds;
// the loop's CPU from the first deletion until the handler that sends the bot's first request that
// makes one again has returned ("loop_cpu_ms"), and until the repair is over, every item back and
// its run ended ("repair_loop_cpu_ms"); the longest one handler ran meanwhile
// ("longest_handler_ms": the emulator answers REST in process, so a run that makes its items one
// after the other with nothing to wait for in between makes them all in one handler, and the
// figure to the first item then holds them all). The bytes written to the history's files (the
// database, its write-ahead log and its shared index) to the first item ("history_to_first_kb") and
// to the repair's end ("history_kb"), beside every byte the process writes: the debt, the attack's
// span and what was made again are all rows of the one database. The bot's beat (a commit every
// five minutes whatever happens) is in those bytes: "beat_kb" is its share, from what the history
// is written in the quiet minute after the repair. Beside them, the sizes the database and its log
// end with ("db_kb", "wal_kb"). Each case runs with the emulator answering at once, and with 50 ms
// of (virtual) latency on each REST request, where every request is a wait of the run's and the
// figures to the first item hold that item alone.
//
// The owner tidying up: 50 or 400 deletions one every 250 ms, the loop's CPU per deletion with
// protection on (every one captured and kept) and off, and the bytes each writes to the history
// (the bot's beat, a commit every five minutes, is in both; "off_history_per_deletion_b" is that
// alone).
//
// A start: 1,000 guilds' history in the database (each a 50-channel nuke cut short by a stop: its
// backup, its attack, what it is owed) and their newest backup files, the extension loaded into a
// ready bot; the longest the loop is kept from anything else by one handler ("longest_block_ms",
// its wall time; "longest_block_cpu_ms", the most CPU one took) and the loop's CPU in its handlers
// until the extension is loaded and nothing is left to do or out on the history's thread.
//
// A day: 1,000 protected guilds backed up every hour by the extension's own hourly pass on virtual
// time, the versions older than a repair's reach pruned by the extension; the database's size once
// checkpointed, its pages, and the newest backup files beside it.
#include "bench/protected_guilds.hpp"
#include "bench/thread_cpu.hpp"
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/history/history_store.hpp"
#include "tests/support/harness.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Bytes written to the history's files (dovaraze.sqlite3 and its -wal and -shm), counted at the
// system call itself: SQLite writes its pages with pwrite64(), the rest of the process with
// write(). The database is written on the history's thread alone; the loop's own writes are not
// looked at, so the lookup of each one's file is not charged to the loop.
std::atomic<unsigned long long> history_written{0};
std::thread::id loop_thread;

void count_history_write(int fd, ssize_t written) {
    if (written <= 0 || std::this_thread::get_id() == loop_thread) return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[1024];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0) return;
    target[length] = '\0';
    if (std::strstr(target, dovaraze::HistoryStore::kFileName))
        history_written += static_cast<unsigned long long>(written);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    const ssize_t written = ::syscall(SYS_write, fd, data, size);
    count_history_write(fd, written);
    return written;
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    const ssize_t written = ::syscall(SYS_pwrite64, fd, data, size, offset);
    count_history_write(fd, written);
    return written;
}

namespace {

using testing_support::Harness;
using testing_support::Snowflake;
namespace fs = std::filesystem;
namespace rows = dovaraze::history_rows;

// What the process has handed to write() so far, every thread's.
double written_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

std::uintmax_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Runs the loop one handler at a time, moving virtual time as EventLoop::run_until does, until
// `done()` holds: after each handler when `each_handler`, else each time the loop has nothing ready
// (for a test that reads the log, which would cost the loop more than what it measures). The
// longest a handler ran goes to `longest`: its wall seconds, or its CPU seconds for one that ran as
// the answer of a job of the history's thread came back, whose wall holds the wait. While a job of the history's thread is
// out (the repair reads its backup's version from the database) virtual time waits for it, as the
// loop's own drivers wait, so that the clock does not run on to the bot's beats and hourly passes
// meanwhile. False when the loop has nothing left to do, or `limit` of virtual time has gone, first.
template <class Done>
bool drive(Harness& h, Done done, bool each_handler, double& longest, double limit = 1800) {
    auto& context = h.loop.context();
    host::Clock& clock = h.loop.clock();
    const double end = clock.monotonic() + limit;
    for (;;) {
        if (context.stopped()) context.restart();
        const auto before = std::chrono::steady_clock::now();
        if (context.poll_one() > 0) {
            longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
            if (each_handler && done()) return true;
            continue;
        }
        if (clock.external_work() > 0) {
            // The wait is no handler's: what runs when the answer is back is timed by its CPU.
            const double cpu_before = bench_support::thread_cpu_seconds();
            if (context.run_one_for(std::chrono::milliseconds(20)) > 0) {
                longest = std::max(longest, bench_support::thread_cpu_seconds() - cpu_before);
                if (each_handler && done()) return true;
            }
            continue;
        }
        if (!each_handler && done()) return true;
        double next = 0;
        if (!clock.next_deadline(next)) {
            if (context.run_one_for(std::chrono::milliseconds(50)) > 0) continue;
            if (!clock.next_deadline(next)) return done();
        }
        if (next > end) return done();
        clock.advance_to(next);
    }
}

// The bot's requests `method path` in the journal from `from` on, counted as it grows.
class RequestCount {
public:
    RequestCount(Harness& h, std::size_t from, std::string method, std::string path)
        : entries_(h.discord.journal().entries()), checked_(from), method_(std::move(method)), path_(std::move(path)) {}
    std::size_t operator()() {
        for (; checked_ < entries_.size(); ++checked_)
            if (entries_[checked_].from_bot && entries_[checked_].method == method_ && entries_[checked_].path == path_)
                ++count_;
        return count_;
    }

private:
    const std::vector<emulator::JournalEntry>& entries_;
    std::size_t checked_;
    std::string method_, path_;
    std::size_t count_ = 0;
};

fs::path history_file(Harness& h) { return h.data.path() / dovaraze::HistoryStore::kFileName; }

double history_bytes() { return static_cast<double>(history_written.load()); }

struct Nuke {
    double loop_cpu = 0;
    double repair_loop_cpu = 0;
    double longest_handler = 0;
    double history_to_first = 0;
    double history = 0;
    double beat = 0;
    double written_to_first = 0;
    double written = 0;
    double repair_seconds = 0;
    std::uintmax_t db_bytes = 0;
    std::uintmax_t wal_bytes = 0;
    bool back = false;
    bool over = false;
};

Nuke nuke_once(int count, bool roles, double latency) {
    Harness h;
    std::vector<Snowflake> doomed;
    for (int i = 0; i < count; ++i)
        doomed.push_back(roles ? h.discord.create_role(h.g.guild, emulator::RoleSpec(fmt::format("doomed-{}", i)))
                               : h.discord.create_channel(h.g.guild, emulator::ChannelSpec(fmt::format("doomed-{}", i))));
    h.start();
    testing_support::protect(h);
    testing_support::take_backup(h);
    h.settle();
    h.discord.set_latency(latency);
    RequestCount made(h, h.discord.journal().entries().size(), "POST",
                      fmt::format("/guilds/{}/{}", h.g.guild, roles ? "roles" : "channels"));
    const std::string released = fmt::format("DovaRaze: Released recovery lock for guild {}", h.g.guild);
    Nuke out;
    loop_thread = std::this_thread::get_id();
    const double history_start = history_bytes();
    const double written_start = written_bytes();
    const double virtual_start = h.loop.clock().monotonic();
    const double cpu_start = bench_support::thread_cpu_seconds();
    auto attacker = h.actor(h.g.admin);
    for (Snowflake id : doomed) {
        if (roles)
            attacker.delete_role(h.g.guild, id);
        else
            attacker.delete_channel(id);
    }
    out.back = drive(h, [&] { return made() > 0; }, true, out.longest_handler);
    out.loop_cpu = bench_support::thread_cpu_seconds() - cpu_start;
    out.written_to_first = written_bytes() - written_start;
    out.history_to_first = history_bytes() - history_start;
    // The repair is over once every item is back and its run has let the guild go; what it noted
    // last is committed before the count.
    out.over = out.back && drive(h, [&] {
        return made() >= static_cast<std::size_t>(count) && h.logs.extension().has_line(released);
    }, false, out.longest_handler);
    h.settle();
    out.repair_loop_cpu = bench_support::thread_cpu_seconds() - cpu_start;
    out.repair_seconds = h.loop.clock().monotonic() - virtual_start;
    out.written = written_bytes() - written_start;
    out.history = history_bytes() - history_start;
    const double quiet_start = history_bytes();
    h.loop.run_for(60s);
    out.beat = (history_bytes() - quiet_start) / 60 * out.repair_seconds;
    out.db_bytes = size_or_zero(history_file(h));
    out.wal_bytes = size_or_zero(history_file(h).string() + "-wal");
    return out;
}

void nuke(benchmark::State& state, bool roles) {
    const int count = static_cast<int>(state.range(0));
    const double latency = static_cast<double>(state.range(1)) / 1e3;
    double loop_cpu = 0, repair_cpu = 0, longest = 0, to_first = 0, written = 0, history_to_first = 0, history = 0,
           beat = 0, seconds = 0;
    Nuke last;
    for (auto _ : state) {
        last = nuke_once(count, roles, latency);
        if (!last.back || !last.over) {
            state.SkipWithError(last.back ? "the repair was not over within 30 minutes" : "nothing was made again");
            return;
        }
        loop_cpu += last.loop_cpu;
        repair_cpu += last.repair_loop_cpu;
        longest = std::max(longest, last.longest_handler);
        to_first += last.written_to_first;
        written += last.written;
        history_to_first += last.history_to_first;
        history += last.history;
        beat += last.beat;
        seconds += last.repair_seconds;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["loop_cpu_ms"] = loop_cpu / n * 1e3;
    state.counters["repair_loop_cpu_ms"] = repair_cpu / n * 1e3;
    state.counters["longest_handler_ms"] = longest * 1e3;
    state.counters["written_to_first_kb"] = to_first / n / 1024;
    state.counters["written_kb"] = written / n / 1024;
    state.counters["history_to_first_kb"] = history_to_first / n / 1024;
    state.counters["history_kb"] = history / n / 1024;
    state.counters["beat_kb"] = beat / n / 1024;
    state.counters["repair_s"] = seconds / n;
    state.counters["db_kb"] = static_cast<double>(last.db_bytes) / 1024;
    state.counters["wal_kb"] = static_cast<double>(last.wal_bytes) / 1024;
}

void BM_NukeChannels(benchmark::State& state) { nuke(state, false); }
void BM_NukeRoles(benchmark::State& state) { nuke(state, true); }

BENCHMARK(BM_NukeChannels)
    ->ArgNames({"channels", "latency_ms"})
    ->ArgsProduct({{5, 500}, {0, 50}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_NukeRoles)
    ->ArgNames({"roles", "latency_ms"})
    ->ArgsProduct({{5, 250}, {0, 50}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The owner (never punished) deletes `count` backed-up channels, one every 250 ms: each deletion is
// captured and kept in the debt, never owed. The loop's CPU per deletion ("per_deletion_us", and over
// the last quarter alone, "last_quarter_us", which grows if each costs more the more are kept)
// beside the same deletions where protection is off ("off_per_deletion_us"); the bytes each writes
// to the history, the same way ("history_per_deletion_b", "last_quarter_history_b").
struct Tidying {
    double cpu = 0;
    double cpu_last_quarter = 0;
    double history = 0;
    double history_last_quarter = 0;
    std::uintmax_t db_bytes = 0;
};

Tidying owner_tidies(int count, bool protect) {
    Harness h;
    std::vector<Snowflake> channels;
    for (int i = 0; i < count; ++i)
        channels.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec(fmt::format("old-{}", i))));
    h.start();
    dovaraze::DovaRazeConfig& config = testing_support::protect(h);
    testing_support::take_backup(h);
    config.enabled = protect;
    h.settle();
    loop_thread = std::this_thread::get_id();
    auto owner = h.actor(h.g.owner);
    const int quarter = count - count / 4;
    Tidying out;
    for (int i = 0; i < count; ++i) {
        const double written_before = history_bytes();
        const double start = bench_support::thread_cpu_seconds();
        owner.delete_channel(channels[static_cast<std::size_t>(i)]);
        h.loop.run_for(250ms);
        const double spent = bench_support::thread_cpu_seconds() - start;
        const double written = history_bytes() - written_before;
        out.cpu += spent;
        out.history += written;
        if (i >= quarter) {
            out.cpu_last_quarter += spent;
            out.history_last_quarter += written;
        }
    }
    out.cpu /= count;
    out.history /= count;
    out.cpu_last_quarter /= count - quarter;
    out.history_last_quarter /= count - quarter;
    out.db_bytes = size_or_zero(history_file(h)) + size_or_zero(history_file(h).string() + "-wal");
    return out;
}

void BM_OwnerTidies(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Tidying on, off;
    for (auto _ : state) {
        const Tidying one = owner_tidies(count, true);
        const Tidying none = owner_tidies(count, false);
        on.cpu += one.cpu;
        on.cpu_last_quarter += one.cpu_last_quarter;
        on.history += one.history;
        on.history_last_quarter += one.history_last_quarter;
        on.db_bytes = one.db_bytes;
        off.cpu += none.cpu;
        off.history += none.history;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["per_deletion_us"] = on.cpu / n * 1e6;
    state.counters["last_quarter_us"] = on.cpu_last_quarter / n * 1e6;
    state.counters["off_per_deletion_us"] = off.cpu / n * 1e6;
    state.counters["history_per_deletion_b"] = on.history / n;
    state.counters["last_quarter_history_b"] = on.history_last_quarter / n;
    state.counters["off_history_per_deletion_b"] = off.history / n;
    state.counters["db_and_wal_kb"] = static_cast<double>(on.db_bytes) / 1024;
}

BENCHMARK(BM_OwnerTidies)->ArgName("deletions")->Arg(50)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(2);

constexpr int kOwedGuilds = 1000;
constexpr int kOwedChannels = 50;

std::string with_guild(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// One guild's history after a 50-channel nuke whose repair a stop cut short, as its database holds
// it, with the moment the bot stopped.
struct OwedHistory {
    Snowflake guild_id = 0;
    std::vector<std::pair<std::string, double>> versions;  // document, read at
    std::vector<dovaraze::RepairSpan> spans;
    std::vector<rows::Made> made;
    rows::DebtChanges debt;
    double stopped_at = 0;

    // The same rows for another guild.
    void add_to(dovaraze::HistoryStore::Imported& imported, Snowflake other) const {
        const std::string from = std::to_string(guild_id), to = std::to_string(other);
        for (const auto& [text, read_at] : versions) imported.versions[other].emplace_back(with_guild(text, from, to), read_at);
        imported.spans[other] = spans;
        imported.made[other] = made;
        rows::DebtChanges rows = debt;
        rows.guild_id = other;
        for (rows::LossRow& loss : rows.losses) loss.record = with_guild(loss.record, from, to);
        imported.debts.push_back(std::move(rows));
    }
};

OwedHistory owed_history() {
    Harness h;
    for (int i = 0; i < kOwedChannels; ++i)
        h.discord.create_channel(h.g.guild, emulator::ChannelSpec(fmt::format("owed-{}", i)));
    h.start();
    testing_support::protect(h);
    testing_support::take_backup(h);
    emulator::Fault held;
    held.method = "POST";
    held.path = "/guilds/{guild_id}/channels";
    held.status = 429;
    held.retry_after = 50;
    held.times = 1;
    held.account = h.bot_user;
    h.discord.add_fault(held);
    auto attacker = h.actor(h.g.admin);
    for (const auto& channel : h.discord.channels(h.g.guild))
        if (channel.value("name", "").starts_with("owed-")) attacker.delete_channel(testing_support::id_of(channel));
    h.loop.run_for(20s);
    h.unload_extension();
    OwedHistory out;
    out.guild_id = h.g.guild;
    out.stopped_at = h.loop.clock().time();
    // Read back as the next start reads it.
    dovaraze::HistoryStore store(history_file(h), h.logs.extension_logger(), out.stopped_at);
    std::map<Snowflake, std::vector<std::pair<std::int64_t, std::string>>> hashes = store.hashes(out.stopped_at);
    rows::Loaded loaded = store.load(out.stopped_at);
    for (const dovaraze::BackupVersion& version : loaded.versions[h.g.guild])
        out.versions.emplace_back(store.document(version.id), version.read_at);
    for (const rows::Span& span : loaded.spans[h.g.guild]) out.spans.push_back(span.span);
    out.made = loaded.made[h.g.guild];
    out.debt = loaded.debts.at(h.g.guild);
    return out;
}

void BM_StartWithOwedGuilds(benchmark::State& state) {
    const OwedHistory owed = owed_history();
    if (owed.debt.losses.size() < kOwedChannels || owed.versions.empty()) {
        state.SkipWithError("the nuke left no debt to start from");
        return;
    }
    double longest = 0, longest_cpu = 0, loop_cpu = 0, wall = 0;
    std::uintmax_t db_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        testing_support::HarnessOptions options;
        options.load_extension = false;
        Harness h(options);
        // A minute after the stop.
        h.loop.run_for(host::Duration(owed.stopped_at + 60 - h.loop.clock().time()));
        // The folders as the bot leaves them: its user's alone.
        fs::create_directories(h.backup_dir());
        fs::permissions(h.backup_dir(), fs::perms::owner_all);
        {
            dovaraze::HistoryStore::Imported imported;
            for (int i = 0; i < kOwedGuilds; ++i) {
                const Snowflake guild_id = 900'000'000'000'000'000ULL + static_cast<unsigned>(i);
                owed.add_to(imported, guild_id);
                // The newest backup file, as the bot wrote it after the version: its user's alone.
                const fs::path newest = h.backup_dir() / fmt::format("backup_{}.json", guild_id);
                testing_support::write_file(newest, imported.versions[guild_id].back().first);
                fs::permissions(newest, fs::perms::owner_read | fs::perms::owner_write);
            }
            dovaraze::HistoryStore store(history_file(h), h.logs.extension_logger(), owed.stopped_at);
            store.import(imported, owed.stopped_at);
        }
        db_bytes = size_or_zero(history_file(h)) + size_or_zero(history_file(h).string() + "-wal");
        h.start();
        state.ResumeTiming();
        const std::string read = fmt::format("DovaRaze: What {} guilds are owed is read from the history", kOwedGuilds);
        bool loaded = false;
        auto load = [](host::Bot& bot, bool& done) -> host::Async<void> {
            co_await bot.load_extension("dovaraze");
            done = true;
        };
        host::asio::co_spawn(h.loop.executor(), load(*h.bot, loaded), host::asio::detached);
        // Each handler is timed alone: the loop polls, and sleeps a millisecond while nothing is
        // ready, so no wait for the history's thread is counted as a handler's.
        auto& context = h.loop.context();
        host::Clock& clock = h.loop.clock();
        const auto wall_start = std::chrono::steady_clock::now();
        const auto give_up = wall_start + 600s;
        for (;;) {
            if (context.stopped()) context.restart();
            const auto before = std::chrono::steady_clock::now();
            const double cpu_before = bench_support::thread_cpu_seconds();
            const std::size_t ran = context.poll_one();
            const double cpu = bench_support::thread_cpu_seconds() - cpu_before;
            const auto after = std::chrono::steady_clock::now();
            if (ran > 0) {
                longest = std::max(longest, std::chrono::duration<double>(after - before).count());
                longest_cpu = std::max(longest_cpu, cpu);
                loop_cpu += cpu;
                continue;
            }
            if (loaded && clock.external_work() == 0) break;
            if (after > give_up) {
                state.SkipWithError("the extension was not loaded");
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        if (!h.logs.extension().has_line(read)) {
            state.SkipWithError("the guilds' debts were not read");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["longest_block_ms"] = longest * 1e3;
    state.counters["longest_block_cpu_ms"] = longest_cpu * 1e3;
    state.counters["loop_cpu_ms"] = loop_cpu / n * 1e3;
    state.counters["wall_ms"] = wall / n * 1e3;
    state.counters["guilds"] = kOwedGuilds;
    state.counters["db_kb"] = static_cast<double>(db_bytes) / 1024;
}

BENCHMARK(BM_StartWithOwedGuilds)->Unit(benchmark::kMillisecond)->Iterations(1);

// `guilds` protected guilds (the standard guild each: a few KB of backup), every one backed up by
// the hourly pass for a day; the database's size after a checkpoint ("db_kb"), its pages and free
// pages, the versions kept ("versions"), and the newest backup files ("newest_files_kb").
void BM_DayOfBackups(benchmark::State& state) {
    const int guilds = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Harness h;
        bench::start_protected_guilds(h, guilds);
        // The pass ran at the start, before the guilds were protected: the first that backs them
        // up is an hour on, then one an hour, 24 in all.
        double backups = 0;
        auto count_backups = [&] {
            backups += static_cast<double>(h.logs.extension().count_starting(testing_support::Level::info, "Backup for "));
            h.forget_records();
        };
        count_backups();
        for (int hour = 0; hour < 24; ++hour) {
            h.loop.run_for(std::chrono::hours{1});
            count_backups();
        }
        h.loop.run_for(std::chrono::minutes{59});
        count_backups();
        h.unload_extension();
        const fs::path file = history_file(h);
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        const double pages = db.execAndGet("PRAGMA page_count").getDouble();
        const double free_pages = db.execAndGet("PRAGMA freelist_count").getDouble();
        const double page_size = db.execAndGet("PRAGMA page_size").getDouble();
        const double versions = db.execAndGet("SELECT count(*) FROM backups").getDouble();
        const double documents = db.execAndGet("SELECT coalesce(sum(length(document)), 0) FROM backups").getDouble();
        const double texts = db.execAndGet("SELECT coalesce(sum(size), 0) FROM backups").getDouble();
        double newest_files = 0;
        for (const auto& entry : fs::directory_iterator(h.backup_dir()))
            if (entry.path().filename().string().starts_with("backup_"))
                newest_files += static_cast<double>(entry.file_size());
        state.counters["db_kb"] = static_cast<double>(size_or_zero(file)) / 1024;
        state.counters["wal_kb"] = static_cast<double>(size_or_zero(file.string() + "-wal")) / 1024;
        state.counters["pages"] = pages;
        state.counters["free_pages"] = free_pages;
        state.counters["page_size"] = page_size;
        state.counters["versions"] = versions;
        state.counters["documents_kb"] = documents / 1024;
        state.counters["document_text_kb"] = texts / 1024;
        state.counters["newest_files_kb"] = newest_files / 1024;
        state.counters["guilds"] = guilds;
        state.counters["backups"] = backups;
    }
}

BENCHMARK(BM_DayOfBackups)->ArgName("guilds")->Arg(1000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
