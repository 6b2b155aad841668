// The "Discord API rate limiter": paces bursts of Discord requests so that no more than
// `max_requests` are granted inside any sliding window of `window` seconds. One instance is
// shared by every guild and every caller; each awaits acquire() before the request it paces.
#pragma once
#include "host/async.hpp"

#include <deque>

namespace host {
class Clock;
}

namespace dovaraze {

class RateLimiter {
public:
    // A max_requests below 1 is taken as 1: with no slot at all acquire() could never grant.
    explicit RateLimiter(host::Clock& clock, int max_requests = 45, int window = 1);

    // Returns once this caller's grant is recorded, sleeping on the loop while the window is
    // full. Raises nothing of its own; cancellation of the waiting task passes through and
    // records nothing.
    host::Async<void> acquire();

    int max_requests;
    int window;
    // Grant times, oldest first, on the loop's monotonic clock: a wall-clock step (NTP, a manual
    // change) then neither stalls paced work nor opens the window early.
    std::deque<double> requests;

private:
    host::Clock* clock_;
};

}  // namespace dovaraze
