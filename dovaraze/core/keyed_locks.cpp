/*
 * Gives each key its own async lock, kept in a shared table while tasks hold it or wait for it. A
 * caller is counted as a user before it waits, and that count passes to the returned Hold, whose
 * destructor releases the lock and gives the count up.
 */
#include "dovaraze/core/keyed_locks.hpp"

#include "host/async_lock.hpp"

#include <unordered_map>
#include <utility>

namespace dovaraze {

struct KeyedLocks::Table {
    struct Entry {
        explicit Entry(const host::Executor& executor) : lock(executor) {}
        host::AsyncLock lock;
        std::size_t users = 0;  // the holder and the waiters
    };

    explicit Table(host::Executor executor) : executor(std::move(executor)) {}

    // One user fewer; the entry goes with its last.
    void leave(std::unordered_map<Snowflake, Entry>::iterator it) {
        if (--it->second.users == 0) entries.erase(it);
    }

    host::Executor executor;
    // Node-based: an entry stays where it is while others come and go.
    std::unordered_map<Snowflake, Entry> entries;
};

KeyedLocks::KeyedLocks(host::Executor executor) : table_(std::make_shared<Table>(std::move(executor))) {}

KeyedLocks::~KeyedLocks() = default;

KeyedLocks::Hold::~Hold() {
    // A Hold that was moved from has no table and releases nothing.
    if (!table_) return;
    auto it = table_->entries.find(key_);
    // Released before leaving, since leave() may destroy the entry and its lock.
    it->second.lock.release();
    table_->leave(it);
}

host::Async<KeyedLocks::Hold> KeyedLocks::lock(Snowflake key, host::Priority priority) {
    // Keeps the table alive through the wait, even if the KeyedLocks goes meanwhile.
    std::shared_ptr<Table> table = table_;
    Table::Entry& entry = table->entries.try_emplace(key, table->executor).first->second;
    ++entry.users;
    try {
        co_await entry.lock.acquire(priority);
    } catch (...) {
        table->leave(table->entries.find(key));
        throw;
    }
    co_return Hold(std::move(table), key);
}

bool KeyedLocks::locked(Snowflake key) const {
    auto it = table_->entries.find(key);
    return it != table_->entries.end() && it->second.lock.locked();
}

}  // namespace dovaraze
