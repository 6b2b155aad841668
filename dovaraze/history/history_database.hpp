// The loop's side of the history database: what changed is noted here, and written on the history
// thread in one transaction per burst (gathered a moment before the first write, and the changes
// noted while a write is out going in the next). Each
// part notes the rows of what it changed, through a verb of its own, so a change costs the loop and
// the disk what it changed, never what is kept. Every other use of the database (a backup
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
        if (!pending_.empty()) kick();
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
    // What the parts note, a fact a call. None waits: the write that takes them runs after this
    // turn of the loop, so what one turn notes is committed in one transaction.
    // The beat: the bot is alive at `now`, the guilds' watch had reached `seen`, and what was
    // counted or ended before `expired_before` is too old to keep.
    void note_beat(double now, const std::vector<history_rows::Seen>& seen, double expired_before);
    // The bot stops at `at`, the guilds' watch having reached `seen`.
    void note_stop(double at, const std::vector<history_rows::Seen>& seen);
    void note_counted(const history_rows::Counted& row);
    // A guild's protection was turned on.
    void note_protected(const history_rows::Protected& row);
    // A punishment intended, or its end; with the count that called for it, when one did.
    void note_pending_punishment(const history_rows::PendingPunishment& punishment,
                       const std::optional<history_rows::Counted>& counted = std::nullopt);
    void note_report(const history_rows::PendingPost& report);
    void note_restoration(history_rows::Restoration row);
    // An attack's or a restoration's span, as it is now.
    void note_span(const history_rows::Span& row);
    // Versions and spans no repair can need any more.
    void note_pruned(const std::vector<std::int64_t>& versions, const std::vector<std::uint64_t>& spans);
    // An item made again, and an entry of the record no kept backup holds.
    void note_made(Snowflake guild_id, const history_rows::Made& row);
    void note_made_gone(Snowflake guild_id, Snowflake backed_up_id);
    // An item about to be made again, or one no longer (made, or not to be made).
    void note_creation(history_rows::PendingCreationChange change);

    // The rows of what changed in a guild's debt and ledger (all of them gone, when it is cleared).
    void note_debt(history_rows::DebtChanges rows);

    // Returns once everything noted before it is written: true. False when the database keeps
    // failing (once a few more tries have failed, one when it was failing already): what is noted
    // stays in memory and is written by the next tries, and whatever states it says it is not kept.
    host::Async<bool> noted_written();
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
    // Something was noted: a write is due, at once, or once what an attack's burst notes is
    // gathered (its counts, its losses, the punishment they call for, the attack's span: what a
    // start finds again in Discord's audit log). Whatever is noted at once takes what was gathered
    // with it.
    enum class Flush { gathered, at_once };
    void changed(Flush flush);
    void kick();
    // Returns once everything noted before it is written (true), or once the write has failed
    // `failed_tries` more times (false).
    host::Async<bool> noted_written_within(int failed_tries);
    host::Async<void> write_out();
    // A batch that could not be written goes back before what was noted since, each key once.
    void put_back(history_rows::Batch failed);
    void failed(const std::string& error);

    const Context& context_;
    std::filesystem::path file_;
    // Touched on the history thread alone.
    std::unique_ptr<HistoryStore> store_;
    history_rows::Batch pending_;
    std::optional<Trouble> trouble_;
    // The last error logged, and when: a write failing again the same way is logged now and then.
    std::string logged_error_;
    double logged_at_ = 0;
    bool open_ = false;
    bool writing_ = false;
    // A wait for what is noted to be written is under way, or something was noted that is written
    // at once: what is noted is written without gathering more.
    bool hurried_ = false;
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
