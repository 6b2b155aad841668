// Decoding a cached value as it comes back from Redis: a map of n keys (member id -> a number),
// built from JSON text, encoded once and decoded per iteration. Keys are checked against a hash
// set, never searched for, so 80,000 keys take tens of milliseconds, not seconds.
#include "dovaraze/core/bounded_json.hpp"
#include "dovaraze/enforcement/cache_codec.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string map_text(int keys) {
    std::string text = "{";
    for (int i = keys; i > 0; --i) {
        if (i != keys) text += ",";
        text += "\"" + std::to_string(900000000000000000ull + static_cast<unsigned long long>(i)) + "\": " +
                std::to_string(i);
    }
    return text + "}";
}

void decode_map(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    const std::string encoded = dovaraze::encode_value(dovaraze::parse_bounded_json(map_text(keys)));
    for (auto _ : state) {
        host::json value = dovaraze::decode_value(encoded);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations() * keys);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(encoded.size()));
}
BENCHMARK(decode_map)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
