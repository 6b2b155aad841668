#include "host/transport/identify_limiter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace host::transport {

IdentifyLimiter::IdentifyLimiter(Clock& clock, int total, int remaining, Duration reset_after, int max_concurrency)
    : clock_(clock),
      total_(total),
      remaining_(remaining),
      window_end_(reset_after > Duration::zero() ? clock.monotonic() + reset_after.count() : 0),
      next_(static_cast<std::size_t>(std::max(1, max_concurrency)), clock.monotonic()) {}

int IdentifyLimiter::remaining() {
    if (window_end_ != 0 && clock_.monotonic() >= window_end_) {
        remaining_ = total_;
        window_end_ = 0;
    }
    return remaining_;
}

Async<void> IdentifyLimiter::acquire(int shard_id) {
    if (remaining() <= 0)
        throw SessionStartsExhausted(fmt::format(
            "no gateway session start is left (of {} a day); they come back in {:.0f} minutes", total_,
            std::ceil((window_end_ - clock_.monotonic()) / 60)));
    --remaining_;
    // The first start of a window opens it for a day.
    if (window_end_ == 0) window_end_ = clock_.monotonic() + window.count();
    // Turns are handed out in call order, so waiting shards keep theirs.
    double& next = next_[static_cast<std::size_t>(shard_id) % next_.size()];
    const double now = clock_.monotonic();
    const double at = std::max(now, next);
    next = at + spacing.count();
    if (at > now) co_await clock_.sleep(Duration(at - now));
}

}  // namespace host::transport
