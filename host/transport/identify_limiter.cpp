#include "host/transport/identify_limiter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <list>

namespace host::transport {

namespace {

// A shard in a bucket's line: woken when it reaches the head.
struct Waiter {
    explicit Waiter(Clock& clock) : wake(clock) {}
    Wakeup wake;
};

}  // namespace

struct IdentifyLimiter::State {
    struct Bucket {
        double next = 0;  // the earliest monotonic() reading of the bucket's next identify
        std::list<Waiter*> line;
    };

    State(Clock& clock, int total, int remaining, double window_end, int buckets)
        : clock(clock), total(total), remaining(remaining), window_end(window_end), buckets(buckets) {
        for (auto& bucket : this->buckets) bucket.next = clock.monotonic();
    }

    int left() {
        if (window_end != 0 && clock.monotonic() >= window_end) {
            remaining = total;
            window_end = 0;
        }
        return remaining;
    }

    SessionStartsExhausted exhausted() const {
        return SessionStartsExhausted(
            fmt::format("no gateway session start is left (of {} a day); they come back in {:.0f} minutes", total,
                        std::ceil((window_end - clock.monotonic()) / 60)));
    }

    Clock& clock;
    int total;
    int remaining;
    double window_end;  // monotonic(); 0: no window running
    std::vector<Bucket> buckets;
};

IdentifyLimiter::IdentifyLimiter(Clock& clock, int total, int remaining, Duration reset_after, int max_concurrency)
    : state_(std::make_shared<State>(clock, total, remaining,
                                     reset_after > Duration::zero() ? clock.monotonic() + reset_after.count() : 0,
                                     std::max(1, max_concurrency))) {}

int IdentifyLimiter::remaining() { return state_->left(); }

Async<bool> IdentifyLimiter::acquire(int shard_id, std::function<bool()> wanted) {
    const std::shared_ptr<State> st = state_;
    if (st->left() <= 0) throw st->exhausted();
    auto& bucket = st->buckets[static_cast<std::size_t>(shard_id) % st->buckets.size()];
    Waiter me(st->clock);
    bucket.line.push_back(&me);
    // However the wait ends, the shard leaves the line, and the one behind it, now at the head,
    // looks at the turn afresh.
    struct Leave {
        std::list<Waiter*>& line;
        std::list<Waiter*>::iterator at;
        ~Leave() {
            const bool head = at == line.begin();
            line.erase(at);
            if (head && !line.empty()) line.front()->wake.notify_all();
        }
    } leave{bucket.line, std::prev(bucket.line.end())};
    for (;;) {
        const double now = st->clock.monotonic();
        if (bucket.line.front() != &me) {
            co_await me.wake.wait_for(window);
        } else if (now < bucket.next) {
            co_await me.wake.wait_for(Duration(bucket.next - now));
        } else {
            break;
        }
    }
    if (wanted && !wanted()) co_return false;
    if (st->left() <= 0) throw st->exhausted();
    --st->remaining;
    const double now = st->clock.monotonic();
    // The first start of a window opens it for a day.
    if (st->window_end == 0) st->window_end = now + window.count();
    bucket.next = now + spacing.count();
    co_return true;
}

}  // namespace host::transport
