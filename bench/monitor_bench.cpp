// A channel deletion through the whole path with the extension loaded against the emulator: the
// actor's REST call, the gateway event, the monitor's audit-log read and attribution, and the
// count. Protection off shows the cost of the path without the monitor; with Discord's rate limits
// on, the bot's reads are paced (and waited out) as Discord would pace them.
//
// The batches of channels to delete are made by the fixture, with no audit entry (an owner's
// set-up, not a request), so the bot's creation lookups find no entry and wait out their
// patience. The set-up runs the loop past that patience so that each timed deletion is the only
// work of its guild; the WhileLookupsWait case leaves the batch's 200 creation lookups waiting
// instead, so that every deletion's entry also wakes them all (a nuke's burst of events).
#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "tests/support/harness.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <vector>

using namespace std::chrono_literals;

namespace {

using testing_support::Harness;
using testing_support::Snowflake;

constexpr int kBatch = 200;

enum class Backdrop {
    quiet,            // no other lookup of the guild is waiting
    lookups_waiting,  // the batch's creation lookups are still waiting for their entries
};

// Runs the loop past the patience of every lookup begun so far.
void finish_lookups(Harness& h) { h.loop.run_for(dovaraze::Attribution::kPatience + 2s); }

std::vector<Snowflake> make_channels(Harness& h, Backdrop backdrop) {
    finish_lookups(h);  // the previous batch's waiters are over
    std::vector<Snowflake> out;
    for (int i = 0; i < kBatch; ++i)
        out.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec("bench-" + std::to_string(i))));
    if (backdrop == Backdrop::quiet)
        finish_lookups(h);
    else
        h.loop.run_for(2s);  // their first moments over, their waits not
    return out;
}

std::size_t audit_reads(Harness& h) { return h.discord.journal().count("GET", "/guilds/{guild_id}/audit-logs"); }

std::size_t counted_deletions(Harness& h) {
    auto* users = h.cog().enforcement().recent_actions().get(h.g.guild);
    auto* history = users ? users->get(h.g.admin) : nullptr;
    const auto* list = history ? dovaraze::find_timestamps(*history, "channel_delete") : nullptr;
    return list ? list->size() : 0;
}

// One timed deletion; out of line so that a profiler can single it out from the set-up.
[[gnu::noinline]] void delete_one(Harness& h, emulator::Actor& attacker, Snowflake channel, bool discord_limits) {
    attacker.delete_channel(channel);
    // Under Discord's limits the monitor's paced reads finish only once their waits are over.
    if (discord_limits)
        h.loop.run_for(host::Duration(1.0));
    else
        h.settle();
}

void channel_deletions(benchmark::State& state, bool protect, bool discord_limits = false,
                       Backdrop backdrop = Backdrop::quiet) {
    Harness h;
    if (discord_limits) h.discord.rate_limits() = emulator::RateLimits::discord_defaults();
    h.start();
    auto& config = h.cog().configs().get_guild_config(h.g.guild);
    config.enabled = protect;
    config.thresholds.insert_or_assign("channel_delete", 1'000'000'000);
    config.thresholds.insert_or_assign("multiple_actions", 1'000'000'000);
    auto attacker = h.actor(h.g.admin);
    std::vector<Snowflake> channels;
    // The set-up's reads (the creation lookups') are left out of the deletions' count.
    std::size_t setup_reads = audit_reads(h);
    for (auto _ : state) {
        if (channels.empty()) {
            state.PauseTiming();
            const std::size_t before = audit_reads(h);
            channels = make_channels(h, backdrop);
            setup_reads += audit_reads(h) - before;
            state.ResumeTiming();
        }
        delete_one(h, attacker, channels.back(), discord_limits);
        channels.pop_back();
    }
    if (protect && counted_deletions(h) != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("a deletion was not attributed and counted");
    state.counters["reads_per_deletion"] =
        benchmark::Counter(static_cast<double>(audit_reads(h) - setup_reads), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}

void BM_ChannelDeleteProtected(benchmark::State& state) { channel_deletions(state, true); }
void BM_ChannelDeleteUnprotected(benchmark::State& state) { channel_deletions(state, false); }
void BM_ChannelDeleteProtectedUnderRateLimits(benchmark::State& state) { channel_deletions(state, true, true); }
void BM_ChannelDeleteProtectedWhileLookupsWait(benchmark::State& state) {
    channel_deletions(state, true, false, Backdrop::lookups_waiting);
}

BENCHMARK(BM_ChannelDeleteProtected)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelDeleteUnprotected)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelDeleteProtectedUnderRateLimits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelDeleteProtectedWhileLookupsWait)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
