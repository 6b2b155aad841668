#include "dovaraze/history/history_database.hpp"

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
    if (writing_)
        retry_now_.notify_all();
    else
        kick();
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
        // Closed: nothing is written after the last write the close waited for.
        if (!open_) break;
        const bool noted = !pending_.empty() || !debts_dirty_.empty();
        if (!noted && failed_.empty()) break;
        if (!noted && failures_ > 0) {
            // Tried again after a while, or at once when more is noted or a commit is awaited.
            co_await retry_now_.wait_for(retry_wait(failures_));
            if (alive.expired()) co_return;
        }
        std::vector<Batch> batches = std::exchange(failed_, {});
        Batch batch = take_batch();
        if (!batch.empty()) batches.push_back(std::move(batch));
        if (batches.empty()) continue;
        const std::uint64_t covered = noted_;
        auto write = [store = store_.get(), batches]() -> std::string {
            try {
                for (const Batch& one : batches) store->apply(one);
                return {};
            } catch (const std::exception& e) {
                return e.what();
            }
        };
        const std::string error = co_await thread_.run(std::move(write));
        if (alive.expired()) co_return;
        if (error.empty()) {
            if (failures_ > 0) context_.log->info("The history is written after all");
            failures_ = 0;
            written_ = covered;
        } else {
            ++failures_;
            context_.log->error("Error writing the history to {}: {}; it is written again", file_.filename().string(),
                                error);
            failed_ = std::move(batches);
        }
        wrote_.notify_all();
    }
    writing_ = false;
    wrote_.notify_all();
}

host::Async<void> HistoryDatabase::close() {
    if (!open_) co_return;
    open_ = false;
    auto closing = [this] { store_.reset(); };
    co_await thread_.run(std::move(closing));
}

host::Async<void> HistoryDatabase::committed() {
    const std::weak_ptr<bool> alive = alive_;
    const std::uint64_t target = noted_;
    const int failures_before = failures_;
    while (written_ < target) {
        if (!open_) co_return;
        if (failures_ >= failures_before + kCommitTries) {
            context_.log->error("What was noted could not be written to {}; going on without it",
                                file_.filename().string());
            co_return;
        }
        if (!writing_) kick();
        retry_now_.notify_all();
        co_await wrote_.wait_for(std::chrono::minutes{1});
        if (alive.expired()) co_return;
    }
}

}  // namespace dovaraze
