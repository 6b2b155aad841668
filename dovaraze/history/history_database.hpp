// The loop's side of the history database: what changed is noted here, and written on the history
// thread in one transaction per burst (the changes noted while a write is out go in the next). The
// loop only notes keys; the rows of what changed are made once per write, so a change costs the
// loop and the disk what it changed, never what is kept. Every other use of the database (a backup
// written, a document read) runs on the same thread, in the order asked.
//
// A write that fails (the file read-only, a full disk, a lock another holds) is tried again after a
// while, with what was noted since: each fact once, as it stands then. Meanwhile the bot goes on
// from memory, and says so (the log, the owner's status, the reports that state what is not in).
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
#include <optional>
#include <set>
#include <string>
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
        // Why the file takes no writes after the start's reading; empty when it does.
        std::string trouble;
        auto opening = [this, job = std::move(job), file = file_, log = context_.log, now = context_.clock().time(),
                        &trouble]() mutable {
            store_ = std::make_unique<HistoryStore>(file, log, now);
            auto read = store_->read_at_start(job);
            trouble = store_->trouble();
            return read;
        };
        auto out = co_await thread_.run(std::move(opening));
        open_ = true;
        if (!trouble.empty()) trouble_ = Trouble{trouble, context_.clock().time()};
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

    // Returns once everything noted before it is committed: true. False when the database keeps
    // failing (once a few more tries have failed, one when it was failing already): what is noted
    // stays in memory and is written by the next tries, and whatever states it says it is not kept.
    host::Async<bool> committed();
    // The same for what is about to be done on Discord for a protection: it waits for the commit
    // while the database takes writes, and not at all once it does not (the act goes on from
    // memory, never held back by a disk or another's lock). Its first failure ends the wait.
    host::Async<bool> committed_before_acting();
    // Why what is noted is not in the database now, since when (the bot's clock); none when it is.
    struct Trouble {
        std::string why;
        double since = 0;
    };
    const std::optional<Trouble>& trouble() const { return trouble_; }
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
    // committed(), giving the write `tries` failed tries.
    host::Async<bool> committed_within(int tries);
    host::Async<void> write_out();
    // The batch to write: what was noted, with the rows of the debts that changed as they are now.
    history_rows::Batch take_batch();
    // A batch that could not be written goes back before what was noted since, each key once; the
    // debts' keys are read again as they stand at the next try.
    void put_back(history_rows::Batch failed);
    void failed(const std::string& error);

    const Context& context_;
    std::filesystem::path file_;
    // Touched on the history thread alone.
    std::unique_ptr<HistoryStore> store_;
    history_rows::Batch pending_;
    std::map<Snowflake, DebtDirty> debts_dirty_;
    DebtLookup debt_lookup_;
    std::optional<Trouble> trouble_;
    // The last error logged, and when: a write failing again the same way is logged now and then.
    std::string logged_error_;
    double logged_at_ = 0;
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
