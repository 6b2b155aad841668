// A channel deletion through the whole path with the extension loaded against the emulator: the
// actor's REST call, the gateway event, the monitor's audit-log read and attribution, and the
// count. Protection off shows the cost of the path without the monitor; with Discord's rate limits
// on, the bot's reads are paced (and waited out) as Discord would pace them.
#include "dovaraze/core/dovaraze.hpp"
#include "tests/support/harness.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <vector>

using namespace std::chrono_literals;

namespace {

using testing_support::Harness;
using testing_support::Snowflake;

constexpr int kBatch = 200;

std::vector<Snowflake> make_channels(Harness& h) {
    std::vector<Snowflake> out;
    for (int i = 0; i < kBatch; ++i)
        out.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec("bench-" + std::to_string(i))));
    h.loop.run_for(2s);  // the creations' own monitor runs finish
    return out;
}

void channel_deletions(benchmark::State& state, bool protect, bool discord_limits = false) {
    Harness h;
    if (discord_limits) h.discord.rate_limits() = emulator::RateLimits::discord_defaults();
    h.start();
    auto& config = h.cog().configs().get_guild_config(h.g.guild);
    config.enabled = protect;
    config.thresholds.insert_or_assign("channel_delete", 1'000'000'000);
    config.thresholds.insert_or_assign("multiple_actions", 1'000'000'000);
    auto attacker = h.actor(h.g.admin);
    std::vector<Snowflake> channels;
    for (auto _ : state) {
        if (channels.empty()) {
            state.PauseTiming();
            channels = make_channels(h);
            state.ResumeTiming();
        }
        attacker.delete_channel(channels.back());
        channels.pop_back();
        // Under Discord's limits the monitor's paced reads finish only once their waits are over.
        if (discord_limits)
            h.loop.run_for(host::Duration(1.0));
        else
            h.settle();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ChannelDeleteProtected(benchmark::State& state) { channel_deletions(state, true); }
void BM_ChannelDeleteUnprotected(benchmark::State& state) { channel_deletions(state, false); }
void BM_ChannelDeleteProtectedUnderRateLimits(benchmark::State& state) { channel_deletions(state, true, true); }

BENCHMARK(BM_ChannelDeleteProtected)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelDeleteUnprotected)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelDeleteProtectedUnderRateLimits)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
