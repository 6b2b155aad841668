// What the extension keeps for each protected guild that sees no activity: 200 guilds protected
// (with no log channel, so nothing is posted into the emulated world) and left idle through an
// hourly backup pass and the configuration saves, against the same bot and guilds unprotected.
// Live heap bytes, counted by the bench's own operator new (bench/live_heap.cpp); the emulator's
// request journal and the captured log records are emptied before each reading, since they grow
// with the backups' requests and are not the bot's.
//
// extension_bytes_per_guild: (protected - unprotected) / guilds. Parts, read by freeing them at
// the end of the protected run: thresholds_bytes_per_guild (the thresholds' own heap; the known
// types' values sit in the record itself) and message_cache_bytes_per_guild (the cache's table);
// other_bytes_per_guild is the rest (the configuration records, any locks left, the store's
// bookkeeping). unprotected_bytes_per_guild is what the extension adds to guilds it does not
// protect, its own fixed cost spread over them included.
#include "bench/live_heap.hpp"
#include "dovaraze/backup/backup.hpp"
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/core/config.hpp"
#include "dovaraze/core/config_store.hpp"
#include "tests/support/harness.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using bench_support::live_heap_bytes;
using testing_support::Harness;
using testing_support::HarnessOptions;
using testing_support::Snowflake;

constexpr int kGuilds = 200;

enum class Setup { without_extension, unprotected, protected_ };

struct Reading {
    long long total = 0;       // live bytes of the whole fixture, settled
    long long thresholds = 0;  // freed by dropping every guild's thresholds (protected only)
    long long message_cache = 0;
    long long backups = 0;  // guilds whose backup pass ran
};

Reading settled_fixture(Setup setup) {
    Reading r;
    const long long before = live_heap_bytes();
    {
        HarnessOptions options;
        options.load_extension = setup != Setup::without_extension;
        Harness h(options);
        std::vector<emulator::StandardGuild> guilds{h.g};
        for (int i = 1; i < kGuilds; ++i) {
            emulator::GuildSetup guild_setup;
            guild_setup.name = "Guild " + std::to_string(i);
            guild_setup.bot = h.bot_user;
            guilds.push_back(h.discord.standard_guild(guild_setup));
        }
        h.start();
        if (setup == Setup::protected_) {
            for (const auto& guild : guilds) {
                auto& config = h.cog().configs().get_guild_config(guild.guild);
                config.enabled = true;
            }
        }
        // The next hourly backup pass (three guilds each five seconds) and the ten-minute saves,
        // then nothing more happens.
        h.loop.run_for(std::chrono::minutes{75});
        h.settle();
        r.backups = static_cast<long long>(h.logs.extension().starting("Creating backup for guild").size());
        h.forget_records();
        r.total = live_heap_bytes() - before;

        if (setup == Setup::protected_) {
            long long at = live_heap_bytes();
            for (const auto& guild : guilds) {
                dovaraze::Thresholds gone = std::move(h.cog().configs().get_guild_config(guild.guild).thresholds);
            }
            r.thresholds = at - live_heap_bytes();
            at = live_heap_bytes();
            {
                auto gone = std::move(h.cog().backup().message_cache().message_cache());
            }
            r.message_cache = at - live_heap_bytes();
        }
    }
    return r;
}

void BM_IdleProtectedGuildState(benchmark::State& state) {
    Reading without, unprotected, protected_;
    for (auto _ : state) {
        without = settled_fixture(Setup::without_extension);
        unprotected = settled_fixture(Setup::unprotected);
        protected_ = settled_fixture(Setup::protected_);
    }
    if (protected_.backups < kGuilds) state.SkipWithError("not every protected guild was backed up");
    const double n = kGuilds;
    const double per_guild = static_cast<double>(protected_.total - unprotected.total) / n;
    state.counters["extension_bytes_per_guild"] = per_guild;
    state.counters["thresholds_bytes_per_guild"] = static_cast<double>(protected_.thresholds) / n;
    state.counters["message_cache_bytes_per_guild"] = static_cast<double>(protected_.message_cache) / n;
    state.counters["other_bytes_per_guild"] =
        per_guild - static_cast<double>(protected_.thresholds + protected_.message_cache) / n;
    state.counters["unprotected_bytes_per_guild"] = static_cast<double>(unprotected.total - without.total) / n;
}

BENCHMARK(BM_IdleProtectedGuildState)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
