// The REST rate limits with many requests queued behind the bot's global limit, on a real clock:
// N requests on distinct channel routes asked at once, each answered as soon as it is let
// through, with a 204 and its bucket's headers (as Discord answers a message post), so that the
// global limit alone holds them. Reports the wall time beside its floor at the limit kept: the
// HTTPS transport's (HttpsRestOptions: 50 in any 25/24 s, so 48 a second), or Discord's own 50 a
// second without that margin; and the CPU the loop's thread spent, per wall second: what a queue
// costs the thread that also reads the gateway.
#include "bench/thread_cpu.hpp"
#include "host/loop.hpp"
#include "host/transport/https_rest.hpp"
#include "host/transport/rate_limit_buckets.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

namespace {

using bench_support::thread_cpu_seconds;
using host::transport::RateLimitBuckets;
using host::transport::RouteKey;

struct Tally {
    std::size_t admitted = 0;
    std::size_t refused = 0;
};

host::Async<void> post(RateLimitBuckets& limits, const RouteKey& key, const host::RestResponse& answer, Tally& tally) {
    auto ticket = co_await limits.acquire(key);
    if (!ticket.admitted()) {
        ++tally.refused;
        co_return;
    }
    ++tally.admitted;
    limits.answered(key, std::move(ticket), answer);
}

void BM_QueuedBehindTheGlobalLimit(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    host::transport::HttpsRestOptions transport;
    if (state.range(1) == 0) transport.global_margin = host::Duration::zero();
    const host::transport::RateLimitOptions options = host::transport::rate_limit_options(transport);
    const double window = 1.0 + options.global_margin.count();
    const double per_window = options.global_per_second;
    std::vector<RouteKey> keys;
    for (std::size_t i = 0; i < n; ++i)
        keys.push_back(host::transport::route_key("POST", "/channels/" + std::to_string(1'000'000 + i) + "/messages"));
    host::RestResponse answer;
    answer.status = 204;
    answer.headers = {{"Via", "1.1 google"},
                      {"X-RateLimit-Limit", "5"},
                      {"X-RateLimit-Remaining", "4"},
                      {"X-RateLimit-Reset-After", "5.000"},
                      {"X-RateLimit-Bucket", "80c17d2f203122d936070c88c8d10f33"}};
    for (auto _ : state) {
        host::EventLoop loop(host::EventLoop::Mode::real);
        RateLimitBuckets limits(loop.clock(), options, loop.logger());
        Tally tally;
        auto& context = loop.context();
        const double cpu_start = thread_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        for (const auto& key : keys) boost::asio::co_spawn(context, post(limits, key, answer, tally), boost::asio::detached);
        // The loop runs as a live one does: asleep in the kernel until a timer is due.
        while (tally.admitted + tally.refused < n) context.run_one();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = thread_cpu_seconds() - cpu_start;
        state.SetIterationTime(wall);
        // The first window's requests go at once; each later window lets through its count.
        const double floor = (std::ceil(static_cast<double>(n) / per_window) - 1) * window;
        state.counters["wall_s"] = wall;
        state.counters["floor_s"] = floor;
        state.counters["N_over_rate_s"] = static_cast<double>(n) * window / per_window;
        state.counters["over_floor_pct"] = floor > 0 ? 100.0 * (wall - floor) / floor : 0.0;
        state.counters["cpu_s"] = cpu;
        state.counters["cpu_per_wall_pct"] = 100.0 * cpu / wall;
        state.counters["refused"] = static_cast<double>(tally.refused);
    }
}
// Arguments: requests queued; the margin (1: the transport's, 0: none).
BENCHMARK(BM_QueuedBehindTheGlobalLimit)
    ->ArgNames({"queued", "margin"})
    ->ArgsProduct({{100, 1'000, 10'000}, {1, 0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
