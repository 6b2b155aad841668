/*
 * Keeps a sliding window of send times: acquire() sleeps while the window is full for ordinary
 * commands, and heartbeats are recorded unconditionally.
 */
#include "host/transport/command_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace host::transport {

void CommandLimiter::set_heartbeat_interval(Duration interval) {
    const double each = std::max(interval.count(), 1.0);
    // Every heartbeat a window can hold, and one more sent at once when Discord asks for it.
    reserved_ = static_cast<int>(std::ceil(window.count() / each)) + 1;
    // At 41.25 s the reserve is 2 + 1 = 3, leaving 117 for acquire(); the cap leaves at least 60,
    // so a full window is never empty there.
    reserved_ = std::min(reserved_, limit / 2);
}

void CommandLimiter::reset() {
    sent_.clear();
}

void CommandLimiter::forget_old() {
    const double since = clock_.monotonic() - window.count();
    while (!sent_.empty() && sent_.front() <= since) sent_.pop_front();
}

int CommandLimiter::in_window() {
    forget_old();
    return static_cast<int>(sent_.size());
}

Async<void> CommandLimiter::acquire() {
    for (;;) {
        forget_old();
        if (static_cast<int>(sent_.size()) < limit - reserved_) {
            sent_.push_back(clock_.monotonic());
            co_return;
        }
        // Heartbeats or other waiters may fill the slot meanwhile, hence the loop.
        co_await clock_.sleep(Duration(sent_.front() + window.count() - clock_.monotonic()));
    }
}

void CommandLimiter::count_heartbeat() {
    forget_old();
    sent_.push_back(clock_.monotonic());
}

}  // namespace host::transport
