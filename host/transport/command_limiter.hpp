// Outgoing gateway commands within Discord's limit of 120 a connection every 60 seconds. The
// heartbeats' share of the window is kept free, so a burst of other commands never makes a
// heartbeat late (a late heartbeat looks like a dead connection to Discord).
#pragma once
#include "host/clock.hpp"

#include <deque>

namespace host::transport {

class CommandLimiter {
public:
    static constexpr int limit = 120;
    static constexpr Duration window{60.0};

    explicit CommandLimiter(Clock& clock) : clock_(clock) {}

    // The heartbeat interval of the connection: its heartbeats' share of the window is kept free.
    void set_heartbeat_interval(Duration interval);
    // A new connection: its own window.
    void reset();
    // Waits until one more command fits the window, then counts it.
    Async<void> acquire();
    // Counts a heartbeat, which never waits.
    void count_heartbeat();
    // Commands and heartbeats counted in the current window.
    int in_window();

private:
    void forget_old();
    Clock& clock_;
    std::deque<double> sent_;  // monotonic() readings of the commands in the window
    int reserved_ = 3;
};

}  // namespace host::transport
