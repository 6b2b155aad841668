// What a connected bot costs while nothing happens: the runner (`bin/dovaraze_runner`, the extension
// loaded from `lib/`) started as a process of its own against the emulated Discord served on
// loopback sockets by this program (REST over HTTPS, the gateway over WSS with zlib-stream), its
// standard guild protected. Once it is ready and its first backup pass is over, the runner is left
// idle for a while and read from outside, as an operator would read it:
//
//   cpu_ms_per_s           its CPU (user and system, every thread, /proc/<pid>/stat) per second
//   sched_cpu_ms_per_s     the same from the scheduler's nanosecond count of each thread
//                          (/proc/<pid>/task/*/schedstat), finer than stat's ticks
//   written_kb_per_min     what it made the disk take (/proc/<pid>/io write_bytes) per minute
//   wchar_kb_per_min       what it handed to write() and its kind, per minute (its log lines too)
//   write_calls_per_min    those calls
//
// The idle stretch lasts DOVARAZE_IDLE_SECONDS (300 by default); its first minute after the start
// is left out (DOVARAZE_IDLE_SETTLE_SECONDS, 60). Everything this program does (the emulator, its
// sockets) is outside the figures.
#include "emulator/discord.hpp"
#include "emulator/wire/gateway_front.hpp"
#include "emulator/wire/rest_front.hpp"
#include "emulator/wire/test_certificate.hpp"
#include "host/loop.hpp"
#include "tests/support/files.hpp"
#include "tests/support/runner_process.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double seconds_from_environment(const char* name, double fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    try {
        return std::stod(text);
    } catch (const std::exception&) {
        return fallback;
    }
}

// What the process has spent and written so far.
struct Sample {
    double cpu_seconds = 0;        // stat: utime + stime, every thread, those gone included
    double sched_seconds = 0;      // schedstat: the threads alive now
    double write_bytes = 0;
    double wchar = 0;
    double syscw = 0;
    std::chrono::steady_clock::time_point at;
};

Sample sample(pid_t pid) {
    Sample out;
    out.at = std::chrono::steady_clock::now();
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    {
        std::ifstream stat(proc / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The fields after the command's name, which ends with the last ')'.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::vector<std::string> values;
        for (std::string value; fields >> value;) values.push_back(value);
        // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
        if (values.size() > 12)
            out.cpu_seconds = (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double on_cpu_ns = 0;
        if (schedstat >> on_cpu_ns) out.sched_seconds += on_cpu_ns * 1e-9;
    }
    std::ifstream io(proc / "io");
    std::string key;
    double value = 0;
    while (io >> key >> value) {
        if (key == "write_bytes:") out.write_bytes = value;
        if (key == "wchar:") out.wchar = value;
        if (key == "syscw:") out.syscw = value;
    }
    return out;
}

void BM_IdleRunner(benchmark::State& state) {
    const double idle_seconds = seconds_from_environment("DOVARAZE_IDLE_SECONDS", 300);
    const double settle_seconds = seconds_from_environment("DOVARAZE_IDLE_SETTLE_SECONDS", 60);
    for (auto _ : state) {
        host::EventLoop loop{host::EventLoop::Mode::real};
        emulator::Discord discord{loop.clock(), loop.executor()};
        const emulator::wire::TestCertificate certificate = emulator::wire::make_test_certificate();
        emulator::wire::RestFront rest_front{discord, loop.executor(), certificate};
        emulator::wire::GatewayFront gateway_front{discord, certificate};
        testing_support::TempDir folder;
        const host::Snowflake bot = discord.create_bot("DovaRaze");
        const emulator::StandardGuild g = discord.standard_guild(bot);
        rest_front.start();
        testing_support::write_file(folder.path() / "ca.pem", certificate.certificate_pem);
        // Protected, with its log channel, as an operator leaves a guild.
        testing_support::write_file(
            folder.path() / "data" / "config" / fmt::format("{}_config.json", g.guild),
            fmt::format(R"({{"enabled": true, "punishment": "ban", "log_channel_id": {}}})", g.text));

        testing_support::RunnerProcess runner({"--api-base", rest_front.api_base(), "--ca-file", (folder.path() / "ca.pem").string()},
                      {"DISCORD_TOKEN=" + discord.token(bot), "VK_DOVARAZE_DIR=" + (folder.path() / "data").string()},
                      folder.path());
        if (runner.pid() <= 0) {
            state.SkipWithError("the runner could not be started");
            return;
        }
        const bool ready = loop.run_until(
            [&] { return runner.exited() || runner.out().find("Ready as DovaRaze") != std::string::npos; }, 120s);
        if (!ready || runner.exited()) {
            state.SkipWithError("the runner did not get ready");
            return;
        }
        loop.run_for(host::Duration(settle_seconds));
        const Sample first = sample(runner.pid());
        loop.run_for(host::Duration(idle_seconds));
        const Sample last = sample(runner.pid());
        if (runner.exited()) {
            state.SkipWithError("the runner stopped while idle");
            return;
        }
        const double seconds = std::chrono::duration<double>(last.at - first.at).count();
        const double minutes = seconds / 60;
        state.counters["idle_s"] = seconds;
        state.counters["cpu_ms_per_s"] = (last.cpu_seconds - first.cpu_seconds) * 1e3 / seconds;
        state.counters["sched_cpu_ms_per_s"] = (last.sched_seconds - first.sched_seconds) * 1e3 / seconds;
        state.counters["written_kb_per_min"] = (last.write_bytes - first.write_bytes) / 1024 / minutes;
        state.counters["wchar_kb_per_min"] = (last.wchar - first.wchar) / 1024 / minutes;
        state.counters["write_calls_per_min"] = (last.syscw - first.syscw) / minutes;
    }
}

BENCHMARK(BM_IdleRunner)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
