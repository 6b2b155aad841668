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

// A write that failed is tried again after 1, 2, 4 … 30 seconds; a wait for what is committed gives
// it this many tries before it goes on.
constexpr host::Duration kLongestRetryWait = std::chrono::seconds{30};
constexpr int kCommitTries = 3;

host::Duration retry_wait(int failures) {
    const double seconds = std::ldexp(1.0, std::min(failures, 8) - 1);
    return std::min(host::Duration(seconds), kLongestRetryWait);
}

}  // namespace

HistoryDatabase::HistoryDatabase(const Context& context, std::filesystem::path file)
    : context_(context), file_(std::move(file)), wrote_(context.clock()), retry_now_(context.clock()),
      thread_(&context.clock()) {}

HistoryDatabase::~HistoryDatabase() = default;

void HistoryDatabase::changed() {
    ++noted_;
    // A write under way takes it next; one failing takes it at its next try, not sooner.
    if (!writing_) kick();
}

void HistoryDatabase::note_beat(double now, const std::vector<Seen>& seen, double expired_before) {
    pending_.alive_at = now;
    pending_.seen.insert(pending_.seen.end(), seen.begin(), seen.end());
    pending_.counted_before = expired_before;
    pending_.intents.ended_before = expired_before;
    changed();
}

void HistoryDatabase::note_stop(double at, const std::vector<Seen>& seen) {
    pending_.stopped_at = at;
    pending_.seen.insert(pending_.seen.end(), seen.begin(), seen.end());
    changed();
}

void HistoryDatabase::note_counted(const Counted& row) {
    pending_.counted.push_back(row);
    changed();
}

void HistoryDatabase::note_intended(const IntendedPunishment& intended, const std::optional<Counted>& counted) {
    if (counted) pending_.counted.push_back(*counted);
    pending_.intents.punishments.push_back(intended);
    changed();
}

void HistoryDatabase::note_report(const SentReport& report) {
    pending_.intents.reports.push_back(report);
    changed();
}

void HistoryDatabase::note_restoration(Restoration row) {
    pending_.restorations.push_back(std::move(row));
    changed();
}

void HistoryDatabase::note_span(const Span& row) {
    pending_.spans.push_back(row);
    changed();
}

void HistoryDatabase::note_pruned(const std::vector<std::int64_t>& versions, const std::vector<std::uint64_t>& spans) {
    pending_.versions_gone.insert(pending_.versions_gone.end(), versions.begin(), versions.end());
    pending_.spans_gone.insert(pending_.spans_gone.end(), spans.begin(), spans.end());
    changed();
}

void HistoryDatabase::note_made(Snowflake guild_id, const Made& row) {
    pending_.made.emplace_back(guild_id, row);
    changed();
}

void HistoryDatabase::note_made_gone(Snowflake guild_id, Snowflake backed_up_id) {
    pending_.made_gone.emplace_back(guild_id, backed_up_id);
    changed();
}

void HistoryDatabase::note_creation(IntendedChange change) {
    pending_.intended.push_back(std::move(change));
    changed();
}

void HistoryDatabase::debt_changed(Snowflake guild_id, RepairDebt* debt, RunLedger* ledger) {
    DebtDirty& dirty = debts_dirty_[guild_id];
    if (!debt) {
        if (ledger) ledger->take_changes();
        dirty = DebtDirty{};
        dirty.cleared = true;
    } else {
        RepairDebt::Changes changes = debt->take_changes();
        RunLedger::Changes runs = ledger ? ledger->take_changes() : RunLedger::Changes{};
        // The ledgers of the punished alone are kept: what a run after a restart reaches back to.
        std::erase_if(runs.attackers, [&](Snowflake attacker) { return !debt->punished(attacker); });
        std::erase_if(runs.actions, [&](const auto& action) { return !debt->punished(action.first); });
        if (changes.empty() && runs.empty() && !dirty.cleared && dirty.losses.empty() && dirty.punished.empty() &&
            dirty.attackers.empty() && dirty.actions.empty()) {
            debts_dirty_.erase(guild_id);
            return;
        }
        dirty.losses.merge(changes.losses);
        dirty.punished.merge(changes.punished);
        dirty.attackers.merge(runs.attackers);
        dirty.actions.merge(runs.actions);
    }
    changed();
}

Batch HistoryDatabase::take_batch() {
    Batch batch = std::exchange(pending_, {});
    for (auto& [guild_id, dirty] : std::exchange(debts_dirty_, {})) {
        DebtChanges changes;
        changes.guild_id = guild_id;
        changes.cleared = dirty.cleared;
        const DebtSource source = debt_lookup_ ? debt_lookup_(guild_id) : DebtSource{};
        if (!source.debt) {
            changes.cleared = true;
            batch.debts.push_back(std::move(changes));
            continue;
        }
        const RepairDebt& debt = *source.debt;
        auto ledger_of = [&](Snowflake attacker) -> const RunLedger::Attacker* {
            if (!source.ledger || !debt.punished(attacker)) return nullptr;
            auto it = source.ledger->attackers().find(attacker);
            return it == source.ledger->attackers().end() ? nullptr : &it->second;
        };
        // A punishment given or gone brings the attacker's whole ledger, or takes it.
        for (Snowflake actor : dirty.punished) {
            dirty.attackers.insert(actor);
            const Punished* how = debt.punished(actor);
            if (!how) {
                changes.punished_gone.push_back(actor);
                continue;
            }
            changes.punished.emplace_back(actor, *how);
            if (const RunLedger::Attacker* who = ledger_of(actor)) {
                for (const auto& [entry_id, at] : who->uncovered) dirty.actions.emplace(actor, entry_id);
                for (const auto& [entry_id, at] : who->taken_up) dirty.actions.emplace(actor, entry_id);
            }
        }
        for (Snowflake deleted_id : dirty.losses) {
            if (const Loss* loss = debt.find(deleted_id))
                changes.losses.push_back(*loss);
            else
                changes.losses_gone.push_back(deleted_id);
        }
        for (Snowflake attacker : dirty.attackers) {
            if (const RunLedger::Attacker* who = ledger_of(attacker))
                changes.attackers.push_back({attacker, who->covered_until, who->last_seen});
            else
                changes.attackers_gone.push_back(attacker);
        }
        for (const auto& [attacker, entry_id] : dirty.actions) {
            const RunLedger::Attacker* who = ledger_of(attacker);
            // Gone with the attacker's own row.
            if (!who) continue;
            if (auto it = who->uncovered.find(entry_id); it != who->uncovered.end())
                changes.actions.push_back({attacker, entry_id, it->second, false});
            else if (auto taken = who->taken_up.find(entry_id); taken != who->taken_up.end())
                changes.actions.push_back({attacker, entry_id, taken->second, true});
            else
                changes.actions_gone.emplace_back(attacker, entry_id);
        }
        if (!changes.empty()) batch.debts.push_back(std::move(changes));
    }
    return batch;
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
    for (;;) {
        if (!open_) break;
        if (failures_ > 0) {
            // Tried again after a while, or at once when a commit is awaited.
            co_await retry_now_.wait_for(retry_wait(failures_));
            if (alive.expired()) co_return;
            if (!open_) break;
        }
        Batch batch = take_batch();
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

void HistoryDatabase::put_back(Batch failed) {
    for (const DebtChanges& changes : failed.debts) {
        DebtDirty& dirty = debts_dirty_[changes.guild_id];
        dirty.cleared = dirty.cleared || changes.cleared;
        for (const Loss& loss : changes.losses) dirty.losses.insert(loss.deleted_id);
        dirty.losses.insert(changes.losses_gone.begin(), changes.losses_gone.end());
        for (const auto& [actor, how] : changes.punished) dirty.punished.insert(actor);
        dirty.punished.insert(changes.punished_gone.begin(), changes.punished_gone.end());
        for (const DebtChanges::Attacker& who : changes.attackers) dirty.attackers.insert(who.attacker);
        dirty.attackers.insert(changes.attackers_gone.begin(), changes.attackers_gone.end());
        for (const DebtChanges::Action& action : changes.actions) dirty.actions.emplace(action.attacker, action.entry_id);
        dirty.actions.insert(changes.actions_gone.begin(), changes.actions_gone.end());
    }
    failed.debts.clear();
    pending_ = merged(std::move(failed), std::move(pending_));
}

host::Async<void> HistoryDatabase::close() {
    if (!open_) co_return;
    open_ = false;
    auto closing = [this] { store_.reset(); };
    co_await thread_.run(std::move(closing));
}

host::Async<bool> HistoryDatabase::committed() {
    // Failing already: one more try tells whether it still does, and no report waits longer.
    return committed_within(failures_ > 0 ? 1 : kCommitTries);
}

host::Async<bool> HistoryDatabase::committed_before_acting() {
    if (trouble_ || failures_ > 0) co_return written_ >= noted_;
    co_return co_await committed_within(1);
}

host::Async<bool> HistoryDatabase::committed_within(int tries) {
    const std::weak_ptr<bool> alive = alive_;
    const std::uint64_t target = noted_;
    const int failures_before = failures_;
    while (written_ < target) {
        if (!open_) co_return false;
        if (failures_ >= failures_before + tries) {
            context_.log->error("What was noted could not be written to {} yet; it is kept in memory, and what "
                                "states it says so",
                                file_.filename().string());
            co_return false;
        }
        if (!writing_) kick();
        retry_now_.notify_all();
        co_await wrote_.wait_for(std::chrono::minutes{1});
        if (alive.expired()) co_return false;
    }
    co_return true;
}

}  // namespace dovaraze
