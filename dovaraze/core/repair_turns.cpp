#include "dovaraze/core/repair_turns.hpp"

#include "host/async_lock.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <unordered_map>
#include <utility>

namespace dovaraze {

struct RepairTurns::Table {
    struct Entry {
        explicit Entry(const host::Executor& executor) : lock(executor) {}
        host::AsyncLock lock;
        std::optional<Holder> holder;
        std::array<std::size_t, 2> waiting{};  // by Work
        std::size_t users = 0;                 // the holder and the waiters
        std::size_t expected = 0;
        std::uint64_t taken = 0;  // how many times a repair took the turn
    };
    using Entries = std::unordered_map<Snowflake, Entry>;

    Table(host::Clock& clock, host::Executor executor) : clock(clock), executor(std::move(executor)), changed(clock) {}

    // The entry goes once nothing holds, waits for or is on its way to the turn; whoever waits
    // for the guild to be quiet looks again.
    void settle(Entries::iterator it) {
        if (it->second.users == 0 && it->second.expected == 0) entries.erase(it);
        changed.notify_all();
    }

    // One of the entry's users, counted as waiting by the caller, waits (after `pause`, when
    // given) for the guild's turn at `priority`, then holds it for `who`. A wait that fails
    // (cancelled) leaves the entry's users and rethrows. The table must outlive the wait: the caller holds it.
    static host::Async<void> wait(std::shared_ptr<Table> table, Snowflake guild_id, Holder who,
                                  host::Priority priority, host::Duration pause);

    host::Clock& clock;
    host::Executor executor;
    // Node-based: an entry stays where it is while others come and go.
    Entries entries;
    // Per guild, the repairs that ever asked for the turn or were marked as on their way.
    host::Wakeup changed;
};

namespace {

std::size_t index(RepairTurns::Work work) { return static_cast<std::size_t>(work); }

}  // namespace

const char* work_name(RepairTurns::Work work) {
    return work == RepairTurns::Work::recovery ? "recovery" : "restoration";
}

RepairTurns::RepairTurns(host::Clock& clock, host::Executor executor)
    : table_(std::make_shared<Table>(clock, std::move(executor))) {}

RepairTurns::~RepairTurns() = default;

RepairTurns::Turn::~Turn() {
    if (!table_) return;
    auto it = table_->entries.find(guild_id_);
    if (away_) {
        // Left, and gone before it came back (cancelled meanwhile): it was counted as waiting.
        --it->second.waiting[index(away_->work)];
        --it->second.users;
        table_->settle(it);
        return;
    }
    it->second.holder.reset();
    --it->second.users;
    it->second.lock.release();
    table_->settle(it);
}

host::Async<bool> RepairTurns::Turn::give_way(host::Priority priority) {
    const Table::Entry& entry = table_->entries.at(guild_id_);
    if (entry.waiting[0] + entry.waiting[1] == 0) co_return false;
    leave();
    co_return co_await back(priority);
}

host::Async<bool> RepairTurns::Turn::rest(host::Duration pause, host::Priority priority) {
    leave();
    co_return co_await back_after(pause, priority);
}

void RepairTurns::Turn::leave() {
    Table::Entry& entry = table_->entries.at(guild_id_);
    // Counted as waiting meanwhile: it still wants the turn, and the entry stays.
    away_ = *entry.holder;
    taken_when_left_ = entry.taken;
    entry.holder.reset();
    ++entry.waiting[index(away_->work)];
    entry.lock.release();
}

host::Async<bool> RepairTurns::Turn::back(host::Priority priority) {
    const host::Duration no_pause = host::Duration::zero();
    co_return co_await back_after(no_pause, priority);
}

host::Async<bool> RepairTurns::Turn::back_after(host::Duration pause, host::Priority priority) {
    std::shared_ptr<Table> table = table_;
    const Holder who = *away_;
    // The wait counts it out of the waiters however it ends.
    away_.reset();
    std::exception_ptr failure;
    try {
        co_await Table::wait(table, guild_id_, who, priority, pause);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Holds nothing now: the turn's end does not release it again.
        table_.reset();
        std::rethrow_exception(failure);
    }
    // Taken once since it left, by itself: no other repair had it meanwhile.
    co_return table->entries.at(guild_id_).taken != taken_when_left_ + 1;
}

host::Async<void> RepairTurns::Table::wait(std::shared_ptr<Table> table, Snowflake guild_id, Holder who,
                                           host::Priority priority, host::Duration pause) {
    std::exception_ptr failure;
    try {
        if (pause > host::Duration::zero()) co_await table->clock.sleep(pause);
        Table::Entry& entry = table->entries.at(guild_id);
        co_await entry.lock.acquire(priority);
    } catch (...) {
        failure = std::current_exception();
    }
    // The entry is where it was: this waiter kept it.
    Table::Entry& now = table->entries.at(guild_id);
    --now.waiting[index(who.work)];
    if (failure) {
        --now.users;
        table->settle(table->entries.find(guild_id));
        std::rethrow_exception(failure);
    }
    now.holder = who;
    ++now.taken;
}

RepairTurns::Expected::~Expected() {
    if (!table_) return;
    auto it = table_->entries.find(guild_id_);
    --it->second.expected;
    table_->settle(it);
}

host::Async<RepairTurns::Turn> RepairTurns::take(Snowflake guild_id, Holder who, host::Priority priority) {
    std::shared_ptr<Table> table = table_;
    Table::Entry& entry = table->entries.try_emplace(guild_id, table->executor).first->second;
    ++entry.users;
    ++entry.waiting[index(who.work)];
    co_await Table::wait(table, guild_id, who, priority, host::Duration::zero());
    co_return Turn(std::move(table), guild_id);
}

std::optional<RepairTurns::Holder> RepairTurns::holder(Snowflake guild_id) const {
    auto it = table_->entries.find(guild_id);
    return it == table_->entries.end() ? std::nullopt : it->second.holder;
}

bool RepairTurns::wanted(Snowflake guild_id, Work work) const {
    auto it = table_->entries.find(guild_id);
    if (it == table_->entries.end()) return false;
    const Table::Entry& entry = it->second;
    return (entry.holder && entry.holder->work == work) || entry.waiting[index(work)] > 0;
}

RepairTurns::Expected RepairTurns::expect(Snowflake guild_id) {
    ++table_->entries.try_emplace(guild_id, table_->executor).first->second.expected;
    return Expected(table_, guild_id);
}

bool RepairTurns::quiet_now(Snowflake guild_id) const { return table_->entries.count(guild_id) == 0; }

host::Async<bool> RepairTurns::quiet(Snowflake guild_id, std::optional<host::Duration> limit) {
    // Every change of the guild's repairs wakes the look; the bound only ends a wait nothing wakes.
    std::shared_ptr<Table> table = table_;
    const double until = limit ? table->clock.monotonic() + limit->count() : 0;
    while (table->entries.count(guild_id)) {
        host::Duration wait = std::chrono::minutes{10};
        if (limit) {
            const double left = until - table->clock.monotonic();
            if (left <= 0) co_return false;
            wait = std::min(wait, host::Duration(left));
        }
        co_await table->changed.wait_for(wait);
    }
    co_return true;
}

}  // namespace dovaraze
