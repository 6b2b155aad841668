#include "dovaraze/history/history_database.hpp"

#include "dovaraze/history/history_batch.hpp"
#include "host/spawn.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace dovaraze {

using namespace history_rows;

namespace {

// A write that failed is tried again after 1, 2, 4 … 30 seconds; a wait for what is noted to be
// written gives it this many failed tries before it goes on.
constexpr host::Duration kLongestRetryWait = std::chrono::seconds{30};
constexpr int kTriesWaitedFor = 3;
// How long what an attack's burst notes is gathered before it is written: its counts, the losses it
// captures, the punishment its count calls for and the attack's span go in one transaction and one
// hand-over to the history's thread, not one each. Discord's record holds all of them (a start reads
// the audit log back and finds them), and no act waits for them either way.
constexpr host::Duration kGatherFor = std::chrono::milliseconds{50};

host::Duration retry_wait(int failures) {
    const double seconds = std::ldexp(1.0, std::min(failures, 8) - 1);
    return std::min(host::Duration(seconds), kLongestRetryWait);
}

}  // namespace

HistoryDatabase::HistoryDatabase(const Context& context, std::filesystem::path file)
    : context_(context), file_(std::move(file)), wrote_(context.clock()), retry_now_(context.clock()),
      thread_(&context.clock()) {}

HistoryDatabase::~HistoryDatabase() = default;

void HistoryDatabase::changed(Flush flush) {
    ++noted_;
    // A gathering under way ends now. A write under way takes it next; one failing takes it at its
    // next try, not sooner.
    if (flush == Flush::at_once && failures_ == 0) {
        hurried_ = true;
        retry_now_.notify_all();
    }
    if (!writing_) kick();
}

void HistoryDatabase::note_beat(double now, const std::vector<Seen>& seen, double expired_before) {
    pending_.alive_at = now;
    pending_.seen.insert(pending_.seen.end(), seen.begin(), seen.end());
    pending_.counted_before = expired_before;
    pending_.pending_acts.ended_before = expired_before;
    changed(Flush::at_once);
}

void HistoryDatabase::note_stop(double at, const std::vector<Seen>& seen) {
    pending_.stopped_at = at;
    pending_.seen.insert(pending_.seen.end(), seen.begin(), seen.end());
    changed(Flush::at_once);
}

void HistoryDatabase::note_protected(const Protected& row) {
    pending_.protected_since.push_back(row);
    changed(Flush::at_once);
}

void HistoryDatabase::note_counted(const Counted& row) {
    pending_.counted.push_back(row);
    changed(Flush::gathered);
}

void HistoryDatabase::note_pending_punishment(const PendingPunishment& punishment,
                                              const std::optional<Counted>& counted) {
    if (counted) pending_.counted.push_back(*counted);
    pending_.pending_acts.punishments.push_back(punishment);
    changed(Flush::gathered);
}

void HistoryDatabase::note_report(const PendingPost& report) {
    pending_.pending_acts.reports.push_back(report);
    changed(Flush::at_once);
}

void HistoryDatabase::note_restoration(Restoration row) {
    pending_.restorations.push_back(std::move(row));
    changed(Flush::at_once);
}

void HistoryDatabase::note_span(const Span& row) {
    pending_.spans.push_back(row);
    changed(Flush::gathered);
}

void HistoryDatabase::note_pruned(const std::vector<std::int64_t>& versions, const std::vector<std::uint64_t>& spans) {
    pending_.versions_gone.insert(pending_.versions_gone.end(), versions.begin(), versions.end());
    pending_.spans_gone.insert(pending_.spans_gone.end(), spans.begin(), spans.end());
    changed(Flush::at_once);
}

void HistoryDatabase::note_made(Snowflake guild_id, const Made& row) {
    // A write sets a batch's rows before it deletes its gone ones: the row stands over an earlier
    // gone one of its item.
    std::erase(pending_.made_gone, std::pair{guild_id, row.backed_up_id});
    pending_.made.emplace_back(guild_id, row);
    changed(Flush::at_once);
}

void HistoryDatabase::note_made_gone(Snowflake guild_id, Snowflake backed_up_id) {
    std::erase_if(pending_.made, [&](const auto& made) {
        return made.first == guild_id && made.second.backed_up_id == backed_up_id;
    });
    pending_.made_gone.emplace_back(guild_id, backed_up_id);
    changed(Flush::at_once);
}

void HistoryDatabase::note_creation(PendingCreationChange change) {
    pending_.pending_creations.push_back(std::move(change));
    changed(Flush::at_once);
}

void HistoryDatabase::note_debt(DebtChanges rows) {
    if (rows.empty()) return;
    merge_debt(pending_.debts, std::move(rows));
    changed(Flush::gathered);
}

void HistoryDatabase::kick() {
    if (!open_ || writing_) return;
    writing_ = true;
    // Not one of the protection's tasks the unload ends: the unload's own last write waits for it.
    // It touches nothing of this object once it is gone.
    host::spawn(context_.bot.executor(), write_out(), "writing the history", context_.log);
}

host::Async<void> HistoryDatabase::write_out() {
    const std::weak_ptr<bool> alive = alive_;
    if (failures_ == 0 && !hurried_) {
        // A wait for what is noted ends the gathering at once.
        co_await retry_now_.wait_for(kGatherFor);
        if (alive.expired()) co_return;
    }
    for (;;) {
        if (!open_) break;
        if (failures_ > 0) {
            // Tried again after a while, or at once when what is noted is waited for.
            co_await retry_now_.wait_for(retry_wait(failures_));
            if (alive.expired()) co_return;
            if (!open_) break;
        }
        hurried_ = false;
        Batch batch = std::exchange(pending_, {});
        if (batch.empty()) break;
        const std::uint64_t covered = noted_;
        auto write = [store = store_.get(), &batch]() -> std::string {
            try {
                store->apply(batch);
                return {};
            } catch (const std::exception& e) {
                return e.what();
            }
        };
        const std::string error = co_await thread_.run(std::move(write));
        if (alive.expired()) co_return;
        if (error.empty()) {
            if (failures_ > 0 || trouble_) context_.log->info("The history is written after all");
            failures_ = 0;
            trouble_.reset();
            logged_error_.clear();
            written_ = covered;
        } else {
            failed(error);
            put_back(std::move(batch));
        }
        wrote_.notify_all();
    }
    writing_ = false;
    wrote_.notify_all();
}

void HistoryDatabase::failed(const std::string& error) {
    ++failures_;
    const double now = context_.clock().time();
    if (!trouble_) trouble_ = Trouble{error, now};
    trouble_->why = error;
    // The same error again is said every ten minutes: a file that stays read-only does not fill the
    // log.
    if (error == logged_error_ && now - logged_at_ < 600) return;
    logged_error_ = error;
    logged_at_ = now;
    context_.log->error("Error writing the history to {}: {}; what changed is kept in memory and written again",
                        file_.filename().string(), error);
}

void HistoryDatabase::put_back(Batch failed) { pending_ = merged(std::move(failed), std::move(pending_)); }

host::Async<void> HistoryDatabase::close() {
    if (!open_) co_return;
    open_ = false;
    auto closing = [this] { store_.reset(); };
    co_await thread_.run(std::move(closing));
}

host::Async<bool> HistoryDatabase::noted_written() {
    // Failing already: one more try tells whether it still does, and no report waits longer.
    return noted_written_within(failures_ > 0 ? 1 : kTriesWaitedFor);
}

host::Async<bool> HistoryDatabase::noted_written_within(int failed_tries) {
    const std::weak_ptr<bool> alive = alive_;
    const std::uint64_t target = noted_;
    const int failures_before = failures_;
    while (written_ < target) {
        if (!open_) co_return false;
        if (failures_ >= failures_before + failed_tries) {
            context_.log->error("What was noted could not be written to {} yet; it is kept in memory, and what "
                                "states it says so",
                                file_.filename().string());
            co_return false;
        }
        hurried_ = true;
        if (!writing_) kick();
        retry_now_.notify_all();
        co_await wrote_.wait_for(std::chrono::minutes{1});
        if (alive.expired()) co_return false;
    }
    co_return true;
}

}  // namespace dovaraze
