// Runs a test fixture's loop up to one request of the bot, for benchmarks that time a stretch of
// the bot's handling: no handler after the one that sent it is charged.
#pragma once
#include "tests/support/harness.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace bench_support {

// Runs the loop one handler at a time, moving virtual time as EventLoop::run_until does, until the
// journal shows the bot's `method path` among the entries from `first` on: the handler that sent it
// is the last to run. A file job in flight holds virtual time until it is back. False when the loop
// has nothing left to do first.
[[gnu::noinline]] inline bool run_until_request(testing_support::Harness& h, std::size_t first,
                                                const std::string& method, const std::string& path) {
    auto& context = h.loop.context();
    host::Clock& clock = h.loop.clock();
    const auto& entries = h.discord.journal().entries();
    std::size_t checked = first;
    for (;;) {
        if (context.stopped()) context.restart();
        const std::size_t ran = context.poll_one();
        for (; checked < entries.size(); ++checked)
            if (entries[checked].from_bot && entries[checked].method == method && entries[checked].path == path)
                return true;
        if (ran > 0) continue;
        // A job on another thread (the history's) holds virtual time until its answer is back.
        if (clock.external_work() > 0) {
            context.run_one_for(std::chrono::milliseconds(50));
            continue;
        }
        double next = 0;
        if (!clock.next_deadline(next)) {
            if (context.run_one_for(std::chrono::milliseconds(50)) > 0) continue;
            if (!clock.next_deadline(next)) return false;
        }
        clock.advance_to(next);
    }
}

}  // namespace bench_support
