/*
 * Runs the time limit as a spawned task that shares its state with the Watchdog, so the task can
 * still look at the flags after the object is gone.
 */
#include "host/transport/watchdog.hpp"

#include "host/spawn.hpp"

namespace host::transport {

struct Watchdog::State {
    explicit State(Clock& clock) : wakeup(clock) {}
    Wakeup wakeup;
    bool disarmed = false;
    bool expired = false;
    std::function<void()> expire;
};

namespace {
Async<void> watch(std::shared_ptr<Watchdog::State> state, Duration limit) {
    // Disarmed before this task got to wait: nothing to watch.
    if (state->disarmed) co_return;
    bool disarmed = co_await state->wakeup.wait_for(limit);
    // The flag counts too: the destructor may run once the limit has passed but before this task
    // resumes, and it has emptied `expire` by then.
    if (disarmed || state->disarmed) co_return;
    state->expired = true;
    // Moved out first, since the call may destroy the Watchdog, whose destructor resets
    // `state->expire`.
    auto expire = std::move(state->expire);
    expire();
}
}  // namespace

Watchdog::Watchdog(Clock& clock, Duration limit, std::function<void()> expire)
    : state_(std::make_shared<State>(clock)) {
    state_->expire = std::move(expire);
    spawn(clock.executor(), watch(state_, limit), "time limit");
}

Watchdog::~Watchdog() {
    state_->disarmed = true;
    state_->expire = nullptr;
    state_->wakeup.notify_all();
}

bool Watchdog::expired() const { return state_->expired; }

}  // namespace host::transport
