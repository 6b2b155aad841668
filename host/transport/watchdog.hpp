// A time limit on the host clock for socket work that has no time-out of its own: unless
// disarmed (destroyed) first, it calls `expire` once `limit` has passed. The work is stopped by
// what `expire` does (closing the socket makes every pending operation fail at once).
#pragma once
#include "host/clock.hpp"

#include <functional>
#include <memory>

namespace host::transport {

class Watchdog {
public:
    Watchdog(Clock& clock, Duration limit, std::function<void()> expire);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool expired() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace host::transport
