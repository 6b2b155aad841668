// Locks by key (a guild, a channel) for tasks that must not overlap on the same key. A key's lock
// exists only while a task holds it or waits for it: a guild is backed up a few minutes a day and
// a channel's cached list updated in moments, and the thousands of keys in between keep nothing.
#pragma once
#include "host/async.hpp"
#include "host/request_priority.hpp"

#include <memory>

namespace dovaraze {

using host::Snowflake;

class KeyedLocks {
    struct Table;

public:
    explicit KeyedLocks(host::Executor executor);
    ~KeyedLocks();
    KeyedLocks(const KeyedLocks&) = delete;
    KeyedLocks& operator=(const KeyedLocks&) = delete;

    // A key's lock, held: released when it goes, the next waiter taking it by priority, then in
    // arrival order. It keeps the table alive, so it may outlive the KeyedLocks that handed it out.
    class Hold {
    public:
        Hold(Hold&& other) noexcept : table_(std::move(other.table_)), key_(other.key_) {}
        Hold& operator=(Hold&&) = delete;
        ~Hold();

    private:
        friend class KeyedLocks;
        Hold(std::shared_ptr<Table> table, Snowflake key) : table_(std::move(table)), key_(key) {}
        std::shared_ptr<Table> table_;
        Snowflake key_;
    };

    // Waits until the key's lock is free, then takes it: the most urgent waiter first, among
    // equals the one that asked first. Throws Cancelled when the waiting task is cancelled (the
    // lock is then not held by it).
    host::Async<Hold> lock(Snowflake key, host::Priority priority = host::Priority::normal);
    // Whether a task holds the key's lock; never waits.
    bool locked(Snowflake key) const;

private:
    std::shared_ptr<Table> table_;
};

}  // namespace dovaraze
