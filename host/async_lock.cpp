/*
 * Passes one lock among the coroutines of a single event loop, with no mutex behind it. A waiter
 * sleeps on a timer that never expires; release() marks the waiter granted and cancels the timer,
 * so the flag tells a handover from a cancelled task. held_ stays true through a handover, so no
 * newcomer can slip in between.
 */
#include "host/async_lock.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace host {

struct AsyncLock::Waiter {
    Waiter(Executor ex, Priority priority) : wake(ex, asio::steady_timer::time_point::max()), priority(priority) {}
    asio::steady_timer wake;
    Priority priority;
    bool granted = false;
};

AsyncLock::AsyncLock(Executor executor) : executor_(std::move(executor)) {}
AsyncLock::~AsyncLock() = default;

Async<void> AsyncLock::acquire(Priority priority) {
    if (!held_) {
        held_ = true;
        co_return;
    }
    auto waiter = std::make_shared<Waiter>(executor_, priority);
    // Behind every waiter as urgent or more, ahead of the others.
    auto place = std::find_if(waiting_.begin(), waiting_.end(),
                              [priority](const std::shared_ptr<Waiter>& w) { return w->priority > priority; });
    waiting_.insert(place, waiter);
    boost::system::error_code ec;
    try {
        co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
    }
    // A grant wins over a cancellation that arrives with it: the lock is already this waiter's,
    // and throwing here would leave it held with no owner.
    if (waiter->granted) co_return;
    // Cancelled while waiting: leave the queue without the lock.
    std::erase(waiting_, waiter);
    throw Cancelled{};
}

void AsyncLock::release() {
    if (waiting_.empty()) {
        held_ = false;
        return;
    }
    auto next = waiting_.front();
    waiting_.pop_front();
    next->granted = true;  // the lock passes straight to the waiter
    next->wake.cancel();
}

Async<AsyncLockGuard> lock_guard(AsyncLock& lock) {
    co_await lock.acquire();
    co_return AsyncLockGuard(lock);
}

}  // namespace host
