// Identifies within Discord's limits: the session starts left in the current window, and
// `max_concurrency` buckets (a shard's bucket is its id modulo max_concurrency), each letting one
// identify through every 5 seconds. Shared by every shard of a process. Turns are spaced a little
// wider than Discord's 5 seconds: Discord times an identify when it arrives, and a turn taken on
// the dot can arrive a hair early after the previous one was delayed on its way.
//
// A shard waits for its turn in its bucket's line, in call order, and takes a session start and
// the bucket's next turn only when the turn comes and it still wants it: one that leaves the line
// before (its connection ended) takes neither, and the next in line goes when it would have.
#pragma once
#include "host/clock.hpp"

#include <functional>
#include <memory>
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

    // Waits for the shard's turn in its bucket's line, then, when `wanted` (if given) still holds,
    // takes the turn and one session start: true. False, with nothing taken, when `wanted` no
    // longer holds at the turn. A task cancelled while it waits leaves the line with nothing taken
    // (Cancelled). Throws SessionStartsExhausted when none is left, at the call or at the turn.
    Async<bool> acquire(int shard_id, std::function<bool()> wanted = {});
    int remaining();

private:
    struct State;
    // Shared with the waits, whose frames may outlive the limiter.
    std::shared_ptr<State> state_;
};

}  // namespace host::transport
