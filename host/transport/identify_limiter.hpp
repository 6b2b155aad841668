// Identifies within Discord's limits: the session starts left in the current window, and
// `max_concurrency` buckets (a shard's bucket is its id modulo max_concurrency), each letting one
// identify through every 5 seconds. Shared by every shard of a process. Turns are spaced a little
// wider than Discord's 5 seconds: Discord times an identify when it arrives, and a turn taken on
// the dot can arrive a hair early after the previous one was delayed on its way.
#pragma once
#include "host/clock.hpp"

#include <stdexcept>
#include <vector>

namespace host::transport {

// No session start is left: a further identify would have Discord reset the bot's token.
class SessionStartsExhausted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IdentifyLimiter {
public:
    static constexpr Duration spacing{5.5};
    static constexpr Duration window{24 * 3600.0};

    // As GET /gateway/bot reported: `remaining` starts until `reset_after` from now, when all
    // `total` are back (0: no window is running; the next start opens one for a day).
    IdentifyLimiter(Clock& clock, int total, int remaining, Duration reset_after, int max_concurrency);

    // Takes one session start, then waits for the shard's bucket. Throws SessionStartsExhausted
    // when none is left.
    Async<void> acquire(int shard_id);
    int remaining();

private:
    Clock& clock_;
    int total_;
    int remaining_;
    double window_end_;  // monotonic(); 0: no window running
    std::vector<double> next_;  // per bucket: the earliest monotonic() reading of its next identify
};

}  // namespace host::transport
