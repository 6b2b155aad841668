// How soon a nuker is banned while the bot's own notes are busy: an Administrator of a protected
// guild (punishment "ban", channel_delete limit 3) deletes three channels, and the bot bans them on
// the third. Timed, in wall time on this machine's disk: from the third deletion to the moment the
// bot's ban request reaches the emulator. Four cases:
//
//   Idle            nothing else under way
//   ThousandGuilds  the 1,000 protected guilds of the next case, between two hourly passes: what
//                   the guilds alone cost, told from what the pass costs
//   HourlyPass      the hourly backup pass of 1,000 protected guilds, each attack beginning as the
//                   pass hands the history a group of what its lanes read (every ten minutes of a
//                   pass, and at its end)
//   DiskWriter      another process writing to the same disk without pause, syncing every megabyte
//   DatabaseLocked  another connection to the bot's database holding a write transaction, as an
//                   operator's sqlite3 shell does
//
// Counters: "median_ms" and "worst_ms" of the stretch's wall time over the attacks, "loop_cpu_us"
// and "loop_cpu_median_us" the loop thread's CPU in it (mean and median). The stretch ends as the
// emulator takes the ban's request; the benchmark's own times run on to the end of the handler
// that sent it. The loop runs on virtual time; a job of the history's or the
// backups' thread holds it until its answer is back, so whatever the ban waits for shows in wall
// time. The recovery is off, so that each attack leaves the guild as it found it but for its three
// channels; every attacker is new, with channels of their own made before the first attack.
#include "bench/run_until_request.hpp"
#include "bench/thread_cpu.hpp"
#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/core/config_store.hpp"
#include "tests/support/harness.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using testing_support::Harness;
using testing_support::Snowflake;

enum class Busy { idle, thousand_guilds, hourly_pass, disk_writer, database_locked };

constexpr int kGuilds = 1000;
constexpr int kAttacks = 12;

// Another process writing to the folder's disk without pause, each megabyte synced, until it goes.
class DiskWriter {
public:
    explicit DiskWriter(const std::filesystem::path& folder) {
        const std::string file = (folder / "other-process.bin").string();
        pid_ = ::fork();
        if (pid_ != 0) return;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> block(1 << 20, 'x');
        for (int i = 0;; ++i) {
            // 64 MB at most, written over and over.
            if (i % 64 == 0) ::lseek(fd, 0, SEEK_SET);
            if (::write(fd, block.data(), block.size()) < 0) ::_exit(1);
            ::fdatasync(fd);
        }
    }
    ~DiskWriter() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;

private:
    pid_t pid_ = -1;
};

struct Attacker {
    Snowflake id = 0;
    std::array<Snowflake, 3> channels{};
};

// The other guilds of the hourly pass, made before the bot connects, protected and backed up every
// hour; the harness's own guild among them.
void start_with_guilds(Harness& h, int count) {
    std::vector<Snowflake> guilds;
    emulator::GuildSetup setup;
    setup.bot = h.bot_user;
    for (int i = 1; i < count; ++i) {
        setup.name = fmt::format("Guild {}", i);
        guilds.push_back(h.discord.standard_guild(setup).guild);
    }
    h.start();
    for (Snowflake guild : guilds) {
        dovaraze::DovaRazeConfig& config = h.cog().configs().get_guild_config(guild);
        config.enabled = true;
        config.punishment = "ban";
        config.backup_interval = 1;
    }
}

// Steps the loop until the history's or the backups' thread is given work (the pass handing over the
// group its lanes read), for at most `within` seconds of virtual time.
bool run_until_handed_over(Harness& h, double within) {
    auto& context = h.loop.context();
    host::Clock& clock = h.loop.clock();
    const double until = clock.monotonic() + within;
    for (;;) {
        if (context.stopped()) context.restart();
        const std::size_t ran = context.poll_one();
        if (clock.external_work() > 0) return true;
        if (ran > 0) continue;
        double next = 0;
        if (!clock.next_deadline(next)) {
            if (context.run_one_for(std::chrono::milliseconds(50)) > 0) continue;
            if (!clock.next_deadline(next)) return false;
        }
        if (next > until) return false;
        clock.advance_to(next);
    }
}

// The hourly passes, and the moments they hand the history what their lanes read: ten minutes
// after their first snapshot is read, and at their end (a pass of 1,000 guilds reads for about 25
// minutes, its first snapshot a few minutes after it begins).
class PassMoments {
public:
    // Runs the loop to the next group's hand-over and a little into it. False when none came.
    bool run_to_next(Harness& h) {
        host::Clock& clock = h.loop.clock();
        if (!began_ || clock.monotonic() > *began_ + 2 * kGroupSeconds - 60) {
            h.forget_records();
            for (int minute = 0; minute < 70 && !h.logs.extension().contains("Starting parallel backup for "); ++minute)
                h.loop.run_for(1min);
            if (!h.logs.extension().contains("Starting parallel backup for ")) return false;
            began_ = clock.monotonic();
            next_ = *began_ + kGroupSeconds;
        }
        h.loop.run_for(host::Duration(next_ - clock.monotonic()));
        next_ += kGroupSeconds;
        return run_until_handed_over(h, kGroupSeconds);
    }

private:
    static constexpr double kGroupSeconds = 600;
    std::optional<double> began_;
    double next_ = 0;
};

void ban_while_busy(benchmark::State& state, Busy busy) {
    Harness h;
    if (busy == Busy::hourly_pass || busy == Busy::thousand_guilds)
        start_with_guilds(h, kGuilds);
    else
        h.start();
    dovaraze::DovaRazeConfig& config = testing_support::protect(h, "ban");
    config.auto_recover = false;
    config.backup_interval = 1;
    auto& d = h.discord;
    const Snowflake guild = h.g.guild;

    std::vector<Attacker> attackers;
    for (int i = 0; i < kAttacks; ++i) {
        Attacker attacker;
        attacker.id = d.create_user(fmt::format("nuker-{}", i));
        d.add_member(guild, attacker.id, {h.g.admin_role});
        for (std::size_t c = 0; c < attacker.channels.size(); ++c)
            attacker.channels[c] = d.create_channel(
                guild, emulator::ChannelSpec(fmt::format("victim-{}-{}", i, c), emulator::guild_text, h.g.category));
        attackers.push_back(attacker);
    }
    // The creations' lookups (no audit entry: a fixture's set-up) wait out their patience; the pass
    // at the start ran before the guilds were protected.
    h.loop.run_for(dovaraze::Attribution::kPatience + 2s);
    testing_support::take_backup(h);
    h.settle();

    std::unique_ptr<DiskWriter> writer;
    if (busy == Busy::disk_writer) {
        writer = std::make_unique<DiskWriter>(h.data.path());
        h.loop.run_for(2s);
    }
    if (busy == Busy::thousand_guilds) {
        // The first pass that backs the guilds up, run to its end (about 25 minutes of reading);
        // the twelve attacks come long before the next.
        h.forget_records();
        for (int minute = 0; minute < 70 && !h.logs.extension().contains("Starting parallel backup for "); ++minute)
            h.loop.run_for(1min);
        h.loop.run_for(40min);
    }
    PassMoments passes;

    std::vector<double> stretches;
    std::vector<double> cpu_stretches;
    double loop_cpu = 0;
    std::size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (next >= attackers.size()) {
            state.SkipWithError("more iterations than attackers");
            break;
        }
        const Attacker& attacker = attackers[next++];
        if (busy == Busy::hourly_pass && !passes.run_to_next(h)) {
            state.SkipWithError("no pass handed the history a group");
            break;
        }
        std::optional<SQLite::Database> operator_shell;
        if (busy == Busy::database_locked) {
            operator_shell.emplace((h.data.path() / "dovaraze.sqlite3").string(), SQLite::OPEN_READWRITE);
            operator_shell->exec("BEGIN IMMEDIATE");
            operator_shell->exec("CREATE TABLE IF NOT EXISTS operator_notes (note TEXT)");
        }
        auto actor = h.actor(attacker.id);
        actor.delete_channel(attacker.channels[0]);
        actor.delete_channel(attacker.channels[1]);
        const std::string ban = fmt::format("/guilds/{}/bans/{}", guild, attacker.id);
        const std::size_t first = d.journal().entries().size();
        const double cpu_start = bench_support::thread_cpu_seconds();
        const auto wall_start = std::chrono::steady_clock::now();
        state.ResumeTiming();

        actor.delete_channel(attacker.channels[2]);
        const std::optional<bench_support::Reached> banned = bench_support::run_until_request(h, first, "PUT", ban);

        state.PauseTiming();
        if (banned) {
            stretches.push_back(std::chrono::duration<double>(banned->wall - wall_start).count());
            cpu_stretches.push_back(banned->loop_cpu - cpu_start);
            loop_cpu += cpu_stretches.back();
        }
        if (operator_shell) operator_shell->exec("ROLLBACK");
        operator_shell.reset();
        if (!banned) {
            state.SkipWithError("the attacker was not banned");
            break;
        }
        h.loop.run_for(30s);
        // The attack, no repair following it, would hold every later backup: it ends as the owner's
        // restore ends one.
        h.cog().backup().versions().restored(guild);
        state.ResumeTiming();
    }
    if (stretches.empty()) return;
    std::sort(stretches.begin(), stretches.end());
    const double median = stretches[stretches.size() / 2];
    state.counters["median_ms"] = median * 1e3;
    state.counters["worst_ms"] = stretches.back() * 1e3;
    state.counters["loop_cpu_us"] = benchmark::Counter(loop_cpu * 1e6, benchmark::Counter::kAvgIterations);
    std::sort(cpu_stretches.begin(), cpu_stretches.end());
    state.counters["loop_cpu_median_us"] = cpu_stretches[cpu_stretches.size() / 2] * 1e6;
}

void BM_BanWhileBusy_Idle(benchmark::State& state) { ban_while_busy(state, Busy::idle); }
void BM_BanWhileBusy_ThousandGuilds(benchmark::State& state) { ban_while_busy(state, Busy::thousand_guilds); }
void BM_BanWhileBusy_HourlyPass(benchmark::State& state) { ban_while_busy(state, Busy::hourly_pass); }
void BM_BanWhileBusy_DiskWriter(benchmark::State& state) { ban_while_busy(state, Busy::disk_writer); }
void BM_BanWhileBusy_DatabaseLocked(benchmark::State& state) { ban_while_busy(state, Busy::database_locked); }

BENCHMARK(BM_BanWhileBusy_Idle)->Unit(benchmark::kMillisecond)->Iterations(kAttacks);
BENCHMARK(BM_BanWhileBusy_ThousandGuilds)->Unit(benchmark::kMillisecond)->Iterations(kAttacks);
BENCHMARK(BM_BanWhileBusy_HourlyPass)->Unit(benchmark::kMillisecond)->Iterations(kAttacks);
BENCHMARK(BM_BanWhileBusy_DiskWriter)->Unit(benchmark::kMillisecond)->Iterations(kAttacks);
BENCHMARK(BM_BanWhileBusy_DatabaseLocked)->Unit(benchmark::kMillisecond)->Iterations(kAttacks);

}  // namespace

BENCHMARK_MAIN();
