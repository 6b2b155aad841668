// What the hourly backup pass writes for what it keeps: `guilds` protected guilds (the standard
// guild each, a backup of a few KB), backed up every hour by the extension's own pass on virtual
// time against the emulator in process, on this machine's disk. The passes before the measured ones
// fill the history as a bot that has run for hours has it (each guild's older versions kept while a
// repair may read them, then pruned); each measured pass writes a version and a newest file per
// guild, and prunes what fell out of reach.
//
//   documents_mb       the documents the pass keeps: the text of each version it wrote (what its
//                      newest file holds)
//   written_mb         what the process made the disk take in the pass's hour (/proc/self/io
//                      write_bytes: the history's database and its log, the newest files), less
//                      what it writes in a quiet hour ("quiet_mb": its sign of life, measured over
//                      the minutes before the first pass measured)
//   wchar_mb           what it handed to write() and pwrite() in that hour, less the quiet
//                      hour's ("quiet_wchar_mb")
//   written_ratio      written_mb / documents_mb (and wchar_ratio)
//   history_wchar_mb   of wchar_mb, what went to the history's database and its log (the rest is
//                      the newest files, and the log lines)
//   history_syncs      fsync() and fdatasync() of the history's files (the database and its log)
//                      in the pass's hour: a commit that waits for the disk is one, a checkpoint
//                      one or two
//   file_syncs         those of the newest files (backup_<id>.json, as their temporaries)
//   folder_syncs       those of the data folder and the folders in it (a rename made durable)
//   syncs              every fsync() and fdatasync() of a file or folder in the data folder in
//                      the pass's hour, less the quiet hour's ("quiet_syncs")
//   syncs_per_backup   syncs over the backups of the pass
//   backups            the backups the pass wrote
//   pruned             the older versions it let go
//
// The figures are each pass's, over `passes` passes after `passes_before`: the history's log is
// checkpointed into the database once it holds a thousand pages, every few passes, and the passes
// measured together take their share of it.
//
// The time columns are the measured passes' together: the loop thread's CPU, beside the real time.
//
// BM_CountCommittedDuringPass: what the pass's writes cost the commit of what the protection notes
// (the count of an attacker's action first of all), on a real clock and this machine's disk. While
// the measured pass runs, a count is noted every few milliseconds of real time (one at a time,
// whatever the loop and the history's thread are doing, a group's writes included), and the time
// from its note to its commit (History::noted_written() answering) is taken on the real clock.
//
//   commit_median_ms, commit_p90_ms, commit_worst_ms   that time over the counts noted
//   counts                                              how many were noted in the pass
//   over_100ms                                          how many waited longer than 100 ms
#include "bench/protected_guilds.hpp"
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/history/history.hpp"
#include "dovaraze/history/history_store.hpp"
#include "host/spawn.hpp"
#include "tests/support/disk_calls.hpp"
#include "tests/support/harness.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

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
#include <vector>

namespace {

namespace fs = std::filesystem;

std::atomic<unsigned long long> history_written{0};

bool names_history_file(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[1024];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    return std::string_view(target, static_cast<std::size_t>(length)).find(dovaraze::HistoryStore::kFileName) !=
           std::string_view::npos;
}

}  // namespace

// What is handed to the history's files, counted the same way: SQLite writes its pages with
// pwrite64().
extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    const ssize_t written = ::syscall(SYS_pwrite64, fd, data, size, offset);
    if (written > 0 && names_history_file(fd)) history_written += static_cast<unsigned long long>(written);
    return written;
}

namespace {

using testing_support::Harness;

struct Io {
    double write_bytes = 0;
    double wchar = 0;
};

Io io_now() {
    Io out;
    std::ifstream io("/proc/self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value) {
        if (key == "write_bytes:") out.write_bytes = value;
        if (key == "wchar:") out.wchar = value;
    }
    return out;
}

// The syncs counted so far, by what they synced: the history's files (the database, its log and
// index, in the data folder itself), the newest files, folders, anything.
struct Syncs {
    double history = 0;
    double files = 0;
    double folders = 0;
    double all = 0;
    Syncs operator-(const Syncs& before) const {
        return Syncs{history - before.history, files - before.files, folders - before.folders, all - before.all};
    }
};

Syncs syncs_now(const testing_support::SyncCount& count, const Harness& h) {
    const testing_support::SyncCount::Syncs data = count.syncs(h.data.path());
    const testing_support::SyncCount::Syncs backups = count.syncs(h.backup_dir());
    return Syncs{static_cast<double>(data.files), static_cast<double>(backups.files),
                 static_cast<double>(data.folders), static_cast<double>(data.all)};
}

// The text of the versions written from `since` on (bot's clock), from the history itself.
// `guilds` protected guilds, backed up by `passes` hourly passes, and the loop run `into` the hour
// after the last and settled. The pass at the start ran before the guilds were protected: the first
// that backs them up is an hour on, then one an hour.
void after_passes(Harness& h, int guilds, int passes, std::chrono::minutes into) {
    bench::start_protected_guilds(h, guilds);
    for (int pass = 0; pass < passes; ++pass) {
        h.loop.run_for(std::chrono::hours{1});
        h.forget_records();
    }
    h.loop.run_for(into);
    h.settle();
    h.forget_records();
}

double documents_written_since(const fs::path& file, double since) {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT coalesce(sum(size), 0) FROM backups WHERE written_at >= ?");
    query.bind(1, since);
    query.executeStep();
    return query.getColumn(0).getDouble();
}

void BM_HourlyPass(benchmark::State& state) {
    const int guilds = static_cast<int>(state.range(0));
    const int passes_before = static_cast<int>(state.range(1));
    const int passes = static_cast<int>(state.range(2));
    for (auto _ : state) {
        state.PauseTiming();
        Harness h;
        // The last of the passes before is over within 50 minutes.
        after_passes(h, guilds, passes_before, std::chrono::minutes{50});
        // What the bot writes when no pass runs (its sign of life), over the minutes before the next
        // pass: the passes' own figures are their hours' less that.
        constexpr double kQuietSeconds = 8 * 60;
        const testing_support::SyncCount counted(h.data.path());
        const Io quiet_before = io_now();
        const Syncs quiet_syncs_before = syncs_now(counted, h);
        h.loop.run_for(host::Duration(kQuietSeconds));
        const Io quiet_after = io_now();
        const double quiet_syncs_per_second = (syncs_now(counted, h) - quiet_syncs_before).all / kQuietSeconds;
        const double quiet_per_second = (quiet_after.write_bytes - quiet_before.write_bytes) / kQuietSeconds;
        const double quiet_wchar_per_second = (quiet_after.wchar - quiet_before.wchar) / kQuietSeconds;
        h.forget_records();
        const fs::path file = h.data.path() / dovaraze::HistoryStore::kFileName;
        const double since = h.loop.clock().time();
        const Syncs syncs_before = syncs_now(counted, h);
        const unsigned long long history_before = history_written.load();
        const Io before = io_now();
        state.ResumeTiming();

        // The next passes, each due at its hour, and whatever the last left to do.
        h.loop.run_for(std::chrono::hours{passes} - std::chrono::minutes{1});
        h.settle();

        state.PauseTiming();
        const Io after = io_now();
        const double hours = (h.loop.clock().time() - since) / 3600;
        const Syncs syncs = syncs_now(counted, h) - syncs_before;
        const double history = static_cast<double>(history_written.load() - history_before);
        const double backups =
            static_cast<double>(h.logs.extension().count_starting(testing_support::Level::info, "Backup for "));
        double pruned = 0;
        for (const std::string& text : h.logs.extension().texts(testing_support::Level::info))
            pruned += text.ends_with("is no longer needed by any repair; removed") ? 1 : 0;
        // The last pass's documents, kept whole: the earlier ones' are alike, and the first of them
        // is pruned by the last.
        const double documents = documents_written_since(file, since + (passes - 1) * 3600.0);
        if (backups < guilds * passes || documents <= 0) {
            state.SkipWithError(
                fmt::format("{} passes wrote {} backups of {} guilds", passes, backups, guilds).c_str());
            return;
        }
        const double written = after.write_bytes - before.write_bytes - quiet_per_second * hours * 3600;
        const double wchar = after.wchar - before.wchar - quiet_wchar_per_second * hours * 3600;
        const double per_pass = 1.0 / passes;
        state.counters["documents_mb"] = documents / 1e6;
        state.counters["written_mb"] = written * per_pass / 1e6;
        state.counters["wchar_mb"] = wchar * per_pass / 1e6;
        state.counters["history_wchar_mb"] = history * per_pass / 1e6;
        state.counters["written_ratio"] = written * per_pass / documents;
        state.counters["wchar_ratio"] = wchar * per_pass / documents;
        state.counters["quiet_mb"] = quiet_per_second * 3600 / 1e6;
        state.counters["quiet_wchar_mb"] = quiet_wchar_per_second * 3600 / 1e6;
        const double all_syncs_less_quiet = syncs.all - quiet_syncs_per_second * hours * 3600;
        state.counters["history_syncs"] = syncs.history * per_pass;
        state.counters["file_syncs"] = syncs.files * per_pass;
        state.counters["folder_syncs"] = syncs.folders * per_pass;
        state.counters["syncs"] = all_syncs_less_quiet * per_pass;
        state.counters["quiet_syncs"] = quiet_syncs_per_second * 3600;
        state.counters["syncs_per_backup"] = all_syncs_less_quiet / backups;
        state.counters["backups"] = backups * per_pass;
        state.counters["pruned"] = pruned * per_pass;
        state.ResumeTiming();
    }
}

// Runs the loop as EventLoop::run_for does, one handler at a time, for `span` of virtual time; a job
// on another thread holds virtual time until its answer is back. Every `every` of real time, when
// no count is waiting for its commit, one is noted in the guild and the real time to its commit
// taken into `waits`.
void run_noting_counts(Harness& h, host::Duration span, std::chrono::microseconds every, std::vector<double>& waits) {
    auto& context = h.loop.context();
    host::Clock& clock = h.loop.clock();
    dovaraze::History& history = h.cog().backup().history();
    const double end = clock.monotonic() + span.count();
    using Real = std::chrono::steady_clock;
    Real::time_point last_note = Real::now() - every;
    bool waiting = false;
    std::uint64_t entry = 1;
    auto wait_for_commit = [&](Real::time_point noted) -> host::Async<void> {
        co_await history.noted_written();
        waits.push_back(std::chrono::duration<double, std::milli>(Real::now() - noted).count());
        waiting = false;
    };
    for (;;) {
        if (!waiting && Real::now() - last_note >= every) {
            last_note = Real::now();
            waiting = true;
            history.note_counted(h.g.guild, entry++, "channel_delete", h.g.admin, clock.time());
            host::spawn(h.loop.executor(), wait_for_commit(last_note), "waiting for a count's commit");
        }
        if (context.stopped()) context.restart();
        if (context.poll_one() > 0) continue;
        if (clock.external_work() > 0) {
            context.run_one_for(std::chrono::milliseconds(1));
            continue;
        }
        double next = 0;
        if (!clock.next_deadline(next) || next > end) {
            if (context.run_one_for(std::chrono::milliseconds(1)) > 0) continue;
            if (waiting) continue;
            if (!clock.next_deadline(next) || next > end) break;
        }
        clock.advance_to(next);
    }
    while (waiting) context.run_one_for(std::chrono::milliseconds(1));
}

double percentile(std::vector<double> values, double at) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(at * static_cast<double>(values.size() - 1))];
}

void BM_CountCommittedDuringPass(benchmark::State& state) {
    const int guilds = static_cast<int>(state.range(0));
    const int passes_before = static_cast<int>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        Harness h;
        // Up to the minute before the next pass.
        after_passes(h, guilds, passes_before, std::chrono::minutes{59});
        state.ResumeTiming();

        std::vector<double> waits;
        run_noting_counts(h, std::chrono::minutes{58}, std::chrono::microseconds{5000}, waits);

        state.PauseTiming();
        const double backups =
            static_cast<double>(h.logs.extension().count_starting(testing_support::Level::info, "Backup for "));
        if (backups < guilds || waits.empty()) {
            state.SkipWithError(fmt::format("the pass wrote {} backups of {} guilds", backups, guilds).c_str());
            return;
        }
        state.counters["commit_median_ms"] = percentile(waits, 0.5);
        state.counters["commit_p90_ms"] = percentile(waits, 0.9);
        state.counters["commit_worst_ms"] = percentile(waits, 1.0);
        state.counters["counts"] = static_cast<double>(waits.size());
        state.counters["over_100ms"] =
            static_cast<double>(std::count_if(waits.begin(), waits.end(), [](double ms) { return ms > 100; }));
        state.counters["backups"] = backups;
        state.ResumeTiming();
    }
}

BENCHMARK(BM_CountCommittedDuringPass)
    ->ArgNames({"guilds", "passes_before"})
    ->Args({1000, 4})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

BENCHMARK(BM_HourlyPass)
    ->ArgNames({"guilds", "passes_before", "passes"})
    ->Args({1000, 4, 4})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
