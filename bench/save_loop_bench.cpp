// The ten-minute save of 10,000 guilds' configurations, on a real clock, with a ticker on the loop
// that stands for gateway events waiting to be handled: how long the save keeps the loop from
// them (the longest gap between the ticker's wake-ups, past its own 1 ms sleep), with every
// configuration changed and with 1 in 100 changed. Files go to a fresh folder under /tmp.
#include "dovaraze/core/config_store.hpp"
#include "host/loop.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

using namespace std::chrono_literals;

namespace {

constexpr int kGuilds = 10'000;

struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("save-loop-bench-" + std::to_string(std::random_device{}()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() { std::filesystem::remove_all(path); }
};

// Runs one save with a ticker beside it; the longest the ticker was kept waiting, in ms.
double longest_block(host::EventLoop& loop, dovaraze::ConfigStore& store) {
    using steady = std::chrono::steady_clock;
    bool saving = true;
    double longest = 0;
    auto ticker = [&]() -> host::Async<void> {
        auto last = steady::now();
        while (saving) {
            co_await loop.clock().sleep(1ms);
            auto now = steady::now();
            longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last - 1ms).count());
            last = now;
        }
    };
    host::asio::co_spawn(loop.executor(), ticker(), host::asio::detached);
    auto save = [&]() -> host::Async<void> {
        co_await store.save_changed_configs();
        saving = false;
    };
    loop.run_task(save());
    loop.run_for(5ms);
    return longest;
}

void save_loop(benchmark::State& state) {
    const int every = static_cast<int>(state.range(0));  // one guild in `every` changes
    Folder folder;
    host::EventLoop loop{host::EventLoop::Mode::real};
    auto log = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    dovaraze::ConfigStore store(folder.path, log, &loop.clock());
    for (int i = 0; i < kGuilds; ++i) store.get_guild_config(1000 + i).enabled = true;
    longest_block(loop, store);  // the first save writes them all
    double worst = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        for (int i = 0; i < kGuilds; i += every) store.get_guild_config(1000 + i).backup_interval = 1 + round % 20;
        worst = std::max(worst, longest_block(loop, store));
    }
    state.counters["guilds_written"] = kGuilds / every;
    state.counters["longest_loop_block_ms"] = worst;
}

}  // namespace

BENCHMARK(save_loop)->Arg(1)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
