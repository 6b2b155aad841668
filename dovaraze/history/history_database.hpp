// The loop's side of the history database: what changed is noted here, and written on the history
// thread in one transaction per burst (the changes noted while a write is out go in the next). The
// loop only notes keys; the rows of what changed are made once per write, so a change costs the
// loop and the disk what it changed, never what is kept. Every other use of the database (a backup
// written, a document read) runs on the same thread, in the order asked.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/history_rows.hpp"
#include "dovaraze/history/history_store.hpp"
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/worker_thread.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

namespace dovaraze {

class HistoryDatabase {
public:
    HistoryDatabase(const Context& context, std::filesystem::path file);
    ~HistoryDatabase();
    HistoryDatabase(const HistoryDatabase&) = delete;
    HistoryDatabase& operator=(const HistoryDatabase&) = delete;

    // Opens the database on its thread, then runs `job(store)` there; nothing is written before.
    template <class Job>
    host::Async<std::invoke_result_t<Job&, HistoryStore&>> open(Job job) {
        auto opening = [this, job = std::move(job), file = file_, log = context_.log,
                        now = context_.clock().time()]() mutable {
            store_ = std::make_unique<HistoryStore>(file, log, now);
            return job(*store_);
        };
        auto out = co_await thread_.run(std::move(opening));
        open_ = true;
        if (!pending_.empty() || !debts_dirty_.empty()) kick();
        co_return out;
    }
    // Runs `job(store)` on the history thread after every write asked before it. The store is
    // open: only asked after open().
    template <class Job>
    host::Async<std::invoke_result_t<Job&, HistoryStore&>> run(Job job) {
        auto there = [store = store_.get(), job = std::move(job)]() mutable { return job(*store); };
        return thread_.run(std::move(there));
    }

    // The database file.
    const std::filesystem::path& file() const { return file_; }
    // What changed is noted in `pending()`, then `changed()` says so.
    history_rows::Batch& pending() { return pending_; }
    void changed();

    // Where a guild's debt and ledger are read when what changed in them is written: their owner's.
    struct DebtSource {
        std::shared_ptr<const RepairDebt> debt;
        std::shared_ptr<const RunLedger> ledger;
    };
    using DebtLookup = std::function<DebtSource(Snowflake guild_id)>;
    void set_debt_lookup(DebtLookup lookup) { debt_lookup_ = std::move(lookup); }
    DebtSource debt_of(Snowflake guild_id) const { return debt_lookup_ ? debt_lookup_(guild_id) : DebtSource{}; }
    // The guild's debt or ledger changed (taken from them as they are; none: the debt went).
    void debt_changed(Snowflake guild_id, RepairDebt* debt, RunLedger* ledger);

    // Returns once everything noted before it is committed (or, when the database keeps failing,
    // once a few more tries have failed: logged, and left to the next change).
    host::Async<void> committed();
    // Closes the database on its thread (its last checkpoint is no work for the loop); nothing is
    // written after it.
    host::Async<void> close();

private:
    // What changed in a guild's debt since its last write.
    struct DebtDirty {
        bool cleared = false;
        std::set<Snowflake> losses;
        std::set<Snowflake> punished;
        std::set<Snowflake> attackers;
        std::set<std::pair<Snowflake, Snowflake>> actions;
    };
    void kick();
    host::Async<void> write_out();
    // The batch to write: what was noted, with the rows of the debts that changed as they are now.
    history_rows::Batch take_batch();

    const Context& context_;
    std::filesystem::path file_;
    // Touched on the history thread alone.
    std::unique_ptr<HistoryStore> store_;
    history_rows::Batch pending_;
    std::map<Snowflake, DebtDirty> debts_dirty_;
    DebtLookup debt_lookup_;
    // Batches that failed, written again (first) with the next.
    std::vector<history_rows::Batch> failed_;
    bool open_ = false;
    bool writing_ = false;
    int failures_ = 0;
    std::uint64_t noted_ = 0;
    std::uint64_t written_ = 0;
    host::Wakeup wrote_;
    host::Wakeup retry_now_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Declared last: its jobs touch the store above, so it is joined first.
    host::WorkerThread thread_;
};

}  // namespace dovaraze
