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
//   syncs_per_backup   history_syncs over the backups of the pass
//   backups            the backups the pass wrote
//   pruned             the older versions it let go
//
// The figures are each pass's, over `passes` passes after `passes_before`: the history's log is
// checkpointed into the database once it holds a thousand pages, every few passes, and the passes
// measured together take their share of it.
//
// The time columns are the measured passes' together: the loop thread's CPU, beside the real time.
#include "dovaraze/core/dovaraze.hpp"
#include "bench/protected_guilds.hpp"
#include "dovaraze/history/history_store.hpp"
#include "tests/support/harness.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::atomic<unsigned long long> history_syncs{0};
std::atomic<unsigned long long> history_written{0};

bool names_history_file(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[1024];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    return std::strstr(target, dovaraze::HistoryStore::kFileName) != nullptr;
}

}  // namespace

// The syncs of the history's files, counted at the system call; SQLite calls these.
extern "C" int fsync(int fd) {
    if (names_history_file(fd)) ++history_syncs;
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
    if (names_history_file(fd)) ++history_syncs;
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

// What is handed to the history's files, counted the same way: SQLite writes its pages with
// pwrite64().
extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    const ssize_t written = ::syscall(SYS_pwrite64, fd, data, size, offset);
    if (written > 0 && names_history_file(fd)) history_written += static_cast<unsigned long long>(written);
    return written;
}

namespace {

using testing_support::Harness;
namespace fs = std::filesystem;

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

// The text of the versions written from `since` on (bot's clock), from the history itself.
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
        bench::start_protected_guilds(h, guilds);
        // The pass at the start ran before the guilds were protected: the first that backs them up
        // is an hour on, then one an hour. The last of them is over within 50 minutes.
        for (int pass = 0; pass < passes_before; ++pass) {
            h.loop.run_for(std::chrono::hours{1});
            h.forget_records();
        }
        h.loop.run_for(std::chrono::minutes{50});
        h.settle();
        h.forget_records();
        // What the bot writes when no pass runs (its sign of life), over the minutes before the next
        // pass: the passes' own figures are their hours' less that.
        constexpr double kQuietSeconds = 8 * 60;
        const Io quiet_before = io_now();
        h.loop.run_for(host::Duration(kQuietSeconds));
        const Io quiet_after = io_now();
        const double quiet_per_second = (quiet_after.write_bytes - quiet_before.write_bytes) / kQuietSeconds;
        const double quiet_wchar_per_second = (quiet_after.wchar - quiet_before.wchar) / kQuietSeconds;
        h.forget_records();
        const fs::path file = h.data.path() / dovaraze::HistoryStore::kFileName;
        const double since = h.loop.clock().time();
        const unsigned long long syncs_before = history_syncs.load();
        const unsigned long long history_before = history_written.load();
        const Io before = io_now();
        state.ResumeTiming();

        // The next passes, each due at its hour, and whatever the last left to do.
        h.loop.run_for(std::chrono::hours{passes} - std::chrono::minutes{1});
        h.settle();

        state.PauseTiming();
        const Io after = io_now();
        const double hours = (h.loop.clock().time() - since) / 3600;
        const double syncs = static_cast<double>(history_syncs.load() - syncs_before);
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
        state.counters["history_syncs"] = syncs * per_pass;
        state.counters["syncs_per_backup"] = syncs / backups;
        state.counters["backups"] = backups * per_pass;
        state.counters["pruned"] = pruned * per_pass;
        state.ResumeTiming();
    }
}

BENCHMARK(BM_HourlyPass)
    ->ArgNames({"guilds", "passes_before", "passes"})
    ->Args({1000, 4, 4})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
