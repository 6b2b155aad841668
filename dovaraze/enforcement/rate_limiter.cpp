#include "dovaraze/enforcement/rate_limiter.hpp"

#include "host/clock.hpp"

#include <algorithm>

namespace dovaraze {

RateLimiter::RateLimiter(host::Clock& clock, int max_requests, int window)
    : max_requests(std::max(max_requests, 1)), window(window), clock_(&clock) {}

host::Async<void> RateLimiter::acquire() {
    for (;;) {
        // One reading serves the whole attempt; nothing below waits until the sleep, so the
        // count test and the grant cannot interleave with another caller.
        const double now = clock_->monotonic();
        while (!requests.empty() && requests.front() <= now - window) requests.pop_front();
        if (requests.size() < static_cast<std::size_t>(max_requests)) {
            requests.push_back(now);
            co_return;
        }
        // The oldest grant still in the window decides when a slot frees up. A waiter holds no
        // reservation: on waking it tries again like any newcomer.
        const double sleep_time = window - (now - requests.front());
        co_await clock_->sleep(host::Duration(sleep_time));
    }
}

}  // namespace dovaraze
