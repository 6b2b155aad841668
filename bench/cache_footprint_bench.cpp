// What the host's cache keeps per member, channel and role: live heap bytes (counted by the
// probe's own operator new, bench/live_heap.cpp) of a guild with all of them against one
// without them. The payload parser's buffers are the bot's working room, sized by the largest
// recent payload rather than by what is cached: every fixture's parser is emptied before its
// reading, so they count against none of the objects.
#include "bench/gateway_payloads.hpp"
#include "bench/live_heap.hpp"
#include "host/models/payload.hpp"
#include "host/state.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <utility>

namespace {

using namespace bench_support;

void BM_CacheFootprint(benchmark::State& state) {
    auto live_after = [](bool members, bool channels, bool roles) {
        long long start = bench_support::live_heap_bytes();
        auto f = std::make_unique<GatewayFixture>(members, channels, roles);
        f->bot.state().parser().release();
        long long used = bench_support::live_heap_bytes() - start;
        return std::make_pair(used, std::move(f));
    };
    double per_member = 0, per_channel = 0, per_role = 0;
    for (auto _ : state) {
        auto [bare, f0] = live_after(false, false, false);
        auto [with_members, f1] = live_after(true, false, false);
        auto [with_channels, f2] = live_after(false, true, false);
        auto [with_roles, f3] = live_after(false, false, true);
        per_member = static_cast<double>(with_members - bare) / (kMembers - 1);
        per_channel = static_cast<double>(with_channels - bare) / kChannels;
        per_role = static_cast<double>(with_roles - bare) / (kRoles - 1);
    }
    state.counters["bytes_per_member"] = per_member;
    state.counters["bytes_per_channel"] = per_channel;
    state.counters["bytes_per_role"] = per_role;
}
BENCHMARK(BM_CacheFootprint)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
