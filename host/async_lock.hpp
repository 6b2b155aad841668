// A lock that a task holds across waits. Waiters take it by priority, the most urgent first, and
// among equals in arrival order.
#pragma once
#include "host/async.hpp"
#include "host/request_priority.hpp"

#include <list>
#include <memory>

namespace host {

class AsyncLock {
public:
    explicit AsyncLock(Executor executor);
    ~AsyncLock();
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    // Waits until the lock is free, then takes it. Throws Cancelled when the waiting task is
    // cancelled (the lock is then not held by it).
    Async<void> acquire(Priority priority = Priority::normal);
    // Hands the lock to the first waiter in turn, or frees it.
    void release();
    bool locked() const noexcept { return held_; }

    struct Waiter;

private:
    Executor executor_;
    bool held_ = false;
    // A list, not a deque: most locks are never waited on, and an empty deque already owns a
    // block of several hundred bytes.
    std::list<std::shared_ptr<Waiter>> waiting_;
};

// Releases on scope exit: `auto guard = co_await lock_guard(lock);`
class AsyncLockGuard {
public:
    explicit AsyncLockGuard(AsyncLock& lock) : lock_(&lock) {}
    AsyncLockGuard(AsyncLockGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    AsyncLockGuard& operator=(AsyncLockGuard&&) = delete;
    ~AsyncLockGuard() {
        if (lock_) lock_->release();
    }

private:
    AsyncLock* lock_;
};

Async<AsyncLockGuard> lock_guard(AsyncLock& lock);

}  // namespace host
