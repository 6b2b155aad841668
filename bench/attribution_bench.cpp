// A burst of channel deletions through the emulator with the extension loaded: how long until
// every deletion is attributed and counted, and how many audit-log reads that costs per event,
// with GUILD_AUDIT_LOG_ENTRY_CREATE delivered and without it (a bot that learns by reading only).
#include "dovaraze/cog/dovaraze.hpp"
#include "tests/support/harness.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {

using testing_support::Harness;
using testing_support::Snowflake;

constexpr int kBurst = 50;
// Longer than any lookup waits, so the set-up's own runs are over before the burst.
constexpr double kSettleSeconds = 12;

// The bot's audit-log requests, each one read of the guild's feed.
std::size_t audit_reads(Harness& h) {
    std::size_t n = 0;
    for (const auto* e : h.discord.journal().find("GET", "/guilds/{guild_id}/audit-logs"))
        if (e->from_bot) ++n;
    return n;
}

std::size_t counted(Harness& h) {
    auto* users = h.cog().enforcement().recent_actions().get(h.g.guild);
    auto* history = users ? users->get(h.g.admin) : nullptr;
    const auto* list = history ? dovaraze::find_timestamps(*history, "channel_delete") : nullptr;
    return list ? list->size() : 0;
}

void deletion_burst(benchmark::State& state, bool pushes) {
    double reads = 0, events = 0, virtual_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto h = std::make_unique<Harness>();
        h->start();
        auto& config = h->cog().configs().get_guild_config(h->g.guild);
        config.enabled = true;
        // Attribution alone: nobody reaches a limit, so no punishment adds events of its own.
        config.thresholds.insert_or_assign("channel_delete", 1'000'000'000);
        config.thresholds.insert_or_assign("multiple_actions", 1'000'000'000);
        if (!pushes) h->discord.withhold_dispatch("GUILD_AUDIT_LOG_ENTRY_CREATE", h->bot_user);
        std::vector<Snowflake> channels;
        for (int i = 0; i < kBurst; ++i)
            channels.push_back(
                h->discord.create_channel(h->g.guild, emulator::ChannelSpec("burst-" + std::to_string(i))));
        h->loop.run_for(host::Duration(kSettleSeconds));
        const std::size_t reads_before = audit_reads(*h);
        auto attacker = h->actor(h->g.admin);
        const double began = h->loop.clock().monotonic();
        state.ResumeTiming();

        for (Snowflake channel : channels) attacker.delete_channel(channel);
        h->loop.run_until([&] { return counted(*h) == static_cast<std::size_t>(kBurst); }, host::Duration(kSettleSeconds));

        state.PauseTiming();
        if (counted(*h) != static_cast<std::size_t>(kBurst)) state.SkipWithError("the burst was not counted whole");
        reads += static_cast<double>(audit_reads(*h) - reads_before);
        events += kBurst;
        virtual_seconds += h->loop.clock().monotonic() - began;
        h.reset();
        state.ResumeTiming();
    }
    state.counters["reads_per_event"] = benchmark::Counter(events > 0 ? reads / events : 0);
    state.counters["virtual_s_to_count"] =
        benchmark::Counter(state.iterations() > 0 ? virtual_seconds / static_cast<double>(state.iterations()) : 0);
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
}

void BM_DeletionBurstPushed(benchmark::State& state) { deletion_burst(state, true); }
void BM_DeletionBurstReadOnly(benchmark::State& state) { deletion_burst(state, false); }

BENCHMARK(BM_DeletionBurstPushed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeletionBurstReadOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
