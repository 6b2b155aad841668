// What keeping a guild's debt in its files costs the loop, through the tests' fixture (gateway
// events as JSON text, the emulator answering REST in process).
//
// A nuke: a protected guild's Administrator deletes `count` channels (or roles) the backup holds;
// the loop's CPU from the first deletion until the bot's first request that makes one again
// ("loop_cpu_ms"), and the bytes written to the debt's files meanwhile ("debt_to_first_kb") and
// until the repair is over ("debt_kb"), beside every byte the process writes (the record of what was
// made again, written whole after each item, is most of the rest). Beside them, the sizes the
// debt's files end with.
//
// The owner tidying up: 50 or 400 deletions one every 250 ms, the loop's CPU per deletion with
// protection on (every one pinned and kept) and off.
//
// A start: 1,000 guilds' debt files (each a 50-channel nuke cut short by a stop) in the data
// folder, the extension loaded into a ready bot; the longest the loop is kept from anything else
// by one handler ("longest_block_ms"), and the loop's CPU until the files are read.
#include "bench/run_until_request.hpp"
#include "bench/thread_cpu.hpp"
#include "dovaraze/core/dovaraze.hpp"
#include "tests/support/harness.hpp"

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
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Bytes written to the debt's files (its whole file, the copy, the journal and their temporaries),
// counted at write() itself, off the loop's thread, where every version writes them.
std::atomic<unsigned long long> debt_written{0};
std::thread::id loop_thread;

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    const ssize_t written = ::syscall(SYS_write, fd, data, size);
    if (written > 0 && std::this_thread::get_id() != loop_thread) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[1024];
        const ssize_t length = ::readlink(link, target, sizeof target - 1);
        if (length > 0) {
            target[length] = '\0';
            if (std::strstr(target, ".json.owed")) debt_written += static_cast<unsigned long long>(written);
        }
    }
    return written;
}

namespace {

using testing_support::Harness;
using testing_support::Snowflake;
namespace fs = std::filesystem;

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

struct Nuke {
    double loop_cpu = 0;
    double debt_to_first = 0;
    double debt = 0;
    double written_to_first = 0;
    double written = 0;
    std::uintmax_t owed_bytes = 0;
    std::uintmax_t journal_bytes = 0;
    bool back = false;
};

Nuke nuke_once(int count, bool roles) {
    Harness h;
    std::vector<Snowflake> doomed;
    for (int i = 0; i < count; ++i)
        doomed.push_back(roles ? h.discord.create_role(h.g.guild, emulator::RoleSpec(fmt::format("doomed-{}", i)))
                               : h.discord.create_channel(h.g.guild, emulator::ChannelSpec(fmt::format("doomed-{}", i))));
    h.start();
    testing_support::protect(h);
    testing_support::take_backup(h);
    h.settle();
    const std::size_t first = h.discord.journal().entries().size();
    const std::string made = fmt::format("/guilds/{}/{}", h.g.guild, roles ? "roles" : "channels");
    Nuke out;
    loop_thread = std::this_thread::get_id();
    const double debt_start = static_cast<double>(debt_written.load());
    const double written_start = written_bytes();
    const double cpu_start = bench_support::thread_cpu_seconds();
    auto attacker = h.actor(h.g.admin);
    for (Snowflake id : doomed) {
        if (roles)
            attacker.delete_role(h.g.guild, id);
        else
            attacker.delete_channel(id);
    }
    out.back = bench_support::run_until_request(h, first, "POST", made);
    out.loop_cpu = bench_support::thread_cpu_seconds() - cpu_start;
    out.written_to_first = written_bytes() - written_start;
    out.debt_to_first = static_cast<double>(debt_written.load()) - debt_start;
    h.loop.run_for(std::chrono::minutes{30});
    out.written = written_bytes() - written_start;
    out.debt = static_cast<double>(debt_written.load()) - debt_start;
    const fs::path owed = h.backup_dir() / fmt::format("backup_{}.json.owed", h.g.guild);
    out.owed_bytes = size_or_zero(owed) + size_or_zero(owed.string() + ".prev");
    out.journal_bytes = size_or_zero(owed.string() + ".journal");
    return out;
}

void nuke(benchmark::State& state, bool roles) {
    const int count = static_cast<int>(state.range(0));
    double loop_cpu = 0, to_first = 0, written = 0, debt_to_first = 0, debt = 0;
    Nuke last;
    for (auto _ : state) {
        last = nuke_once(count, roles);
        if (!last.back) {
            state.SkipWithError("nothing was made again");
            return;
        }
        loop_cpu += last.loop_cpu;
        to_first += last.written_to_first;
        written += last.written;
        debt_to_first += last.debt_to_first;
        debt += last.debt;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["loop_cpu_ms"] = loop_cpu / n * 1e3;
    state.counters["written_to_first_kb"] = to_first / n / 1024;
    state.counters["written_kb"] = written / n / 1024;
    state.counters["debt_to_first_kb"] = debt_to_first / n / 1024;
    state.counters["debt_kb"] = debt / n / 1024;
    state.counters["owed_and_copy_kb"] = static_cast<double>(last.owed_bytes) / 1024;
    state.counters["journal_kb"] = static_cast<double>(last.journal_bytes) / 1024;
}

void BM_NukeChannels(benchmark::State& state) { nuke(state, false); }
void BM_NukeRoles(benchmark::State& state) { nuke(state, true); }

BENCHMARK(BM_NukeChannels)->ArgName("channels")->Arg(5)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NukeRoles)->ArgName("roles")->Arg(5)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(3);

// The owner (never punished) deletes `count` backed-up channels, one every 250 ms: each deletion is
// pinned and kept in the debt, never owed. The loop's CPU per deletion ("per_deletion_us", and over
// the last quarter alone, "last_quarter_us", which grows if each costs more the more are kept)
// beside the same deletions where protection is off ("off_per_deletion_us").
double owner_tidies(int count, bool protect, double* last_quarter) {
    Harness h;
    std::vector<Snowflake> channels;
    for (int i = 0; i < count; ++i)
        channels.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec(fmt::format("old-{}", i))));
    h.start();
    dovaraze::DovaRazeConfig& config = testing_support::protect(h);
    testing_support::take_backup(h);
    config.enabled = protect;
    h.settle();
    auto owner = h.actor(h.g.owner);
    const int quarter = count - count / 4;
    double total = 0, last = 0;
    for (int i = 0; i < count; ++i) {
        const double start = bench_support::thread_cpu_seconds();
        owner.delete_channel(channels[static_cast<std::size_t>(i)]);
        h.loop.run_for(250ms);
        const double spent = bench_support::thread_cpu_seconds() - start;
        total += spent;
        if (i >= quarter) last += spent;
    }
    if (last_quarter) *last_quarter = last / (count - quarter);
    return total / count;
}

void BM_OwnerTidies(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    double on = 0, quarter = 0, off = 0;
    for (auto _ : state) {
        double last = 0;
        on += owner_tidies(count, true, &last);
        quarter += last;
        off += owner_tidies(count, false, nullptr);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["per_deletion_us"] = on / n * 1e6;
    state.counters["last_quarter_us"] = quarter / n * 1e6;
    state.counters["off_per_deletion_us"] = off / n * 1e6;
}

BENCHMARK(BM_OwnerTidies)->ArgName("deletions")->Arg(50)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(2);

constexpr int kOwedGuilds = 1000;
constexpr int kOwedChannels = 50;

// The files a guild's debt is kept in after a 50-channel nuke whose repair a stop cut short, by
// name suffix, with the guild's id as it is written in them.
struct OwedFiles {
    std::string guild_id;
    std::vector<std::pair<std::string, std::string>> files;  // suffix after "backup_<id>.json", text
};

OwedFiles owed_files() {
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
    OwedFiles out;
    out.guild_id = std::to_string(h.g.guild);
    const std::string base = fmt::format("backup_{}.json", h.g.guild);
    for (const auto& file : fs::directory_iterator(h.backup_dir())) {
        const std::string name = file.path().filename().string();
        if (name.starts_with(base + ".owed")) out.files.emplace_back(name.substr(base.size()), testing_support::read_file(file.path()));
    }
    return out;
}

std::string with_guild(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

void BM_StartWithOwedGuilds(benchmark::State& state) {
    const OwedFiles owed = owed_files();
    double longest = 0, loop_cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        testing_support::HarnessOptions options;
        options.load_extension = false;
        Harness h(options);
        fs::create_directories(h.backup_dir());
        for (int i = 0; i < kOwedGuilds; ++i) {
            const std::string guild_id = std::to_string(900'000'000'000'000'000ULL + static_cast<unsigned>(i));
            for (const auto& [suffix, text] : owed.files)
                testing_support::write_file(h.backup_dir() / ("backup_" + guild_id + ".json" + suffix),
                                            with_guild(text, owed.guild_id, guild_id));
        }
        h.start();
        state.ResumeTiming();
        const std::string read = fmt::format("DovaRaze: What {} guilds are owed is read from their files", kOwedGuilds);
        auto load = [](host::Bot& bot) -> host::Async<void> { co_await bot.load_extension("dovaraze"); };
        host::asio::co_spawn(h.loop.executor(), load(*h.bot), host::asio::detached);
        auto& context = h.loop.context();
        const double cpu_start = bench_support::thread_cpu_seconds();
        const auto give_up = std::chrono::steady_clock::now() + 600s;
        for (std::size_t handlers = 0;; ++handlers) {
            if (context.stopped()) context.restart();
            const auto before = std::chrono::steady_clock::now();
            const std::size_t ran = context.run_one_for(std::chrono::milliseconds(20));
            const auto after = std::chrono::steady_clock::now();
            if (ran > 0) longest = std::max(longest, std::chrono::duration<double>(after - before).count());
            if ((ran == 0 || handlers % 64 == 0) && h.logs.extension().has_line(read)) break;
            if (after > give_up) {
                state.SkipWithError("the debts were not read");
                return;
            }
        }
        loop_cpu += bench_support::thread_cpu_seconds() - cpu_start;
    }
    state.counters["longest_block_ms"] = longest * 1e3;
    state.counters["loop_cpu_ms"] = loop_cpu / static_cast<double>(state.iterations()) * 1e3;
    state.counters["guilds"] = kOwedGuilds;
}

BENCHMARK(BM_StartWithOwedGuilds)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
