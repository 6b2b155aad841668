// Runs a test fixture's loop up to one request of the bot, for benchmarks that time a stretch of
// the bot's handling up to that request and no further.
#pragma once
#include "bench/thread_cpu.hpp"
#include "tests/support/harness.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace bench_support {

// When the request reached the emulator: the machine's time, and the loop thread's CPU time then.
struct Reached {
    std::chrono::steady_clock::time_point wall;
    double loop_cpu = 0;
};

// Runs the loop one handler at a time, moving virtual time as EventLoop::run_until does, until the
// journal shows the bot's `method path` among the entries from `first` on. The moment is taken as
// the emulator journals the request, so what the handler that sent it does after (the alert it
// posts next) is not charged. A job on another thread (the history's) holds virtual time until its
// answer is back, as the loop's own drivers wait. Nothing when the loop has nothing left to do first.
[[gnu::noinline]] inline std::optional<Reached> run_until_request(testing_support::Harness& h, std::size_t first,
                                                                  const std::string& method, const std::string& path) {
    auto& context = h.loop.context();
    host::Clock& clock = h.loop.clock();
    emulator::Journal& journal = h.discord.journal();
    std::optional<Reached> reached;
    journal.watch([&](const emulator::JournalEntry& entry) {
        if (!reached && entry.from_bot && entry.method == method && entry.path == path)
            reached = Reached{std::chrono::steady_clock::now(), thread_cpu_seconds()};
    });
    struct Unwatch {
        emulator::Journal& journal;
        ~Unwatch() { journal.watch(nullptr); }
    } unwatch{journal};
    const auto& entries = journal.entries();
    for (std::size_t i = first; i < entries.size(); ++i)
        if (entries[i].from_bot && entries[i].method == method && entries[i].path == path)
            return Reached{std::chrono::steady_clock::now(), thread_cpu_seconds()};
    for (;;) {
        if (context.stopped()) context.restart();
        const std::size_t ran = context.poll_one();
        if (reached) return reached;
        if (ran > 0) continue;
        if (clock.external_work() > 0) {
            context.run_one_for(std::chrono::milliseconds(50));
            continue;
        }
        double next = 0;
        if (!clock.next_deadline(next)) {
            if (context.run_one_for(std::chrono::milliseconds(50)) > 0) continue;
            if (!clock.next_deadline(next)) return std::nullopt;
        }
        clock.advance_to(next);
    }
}

}  // namespace bench_support
