/*
 * Keeps, per attacker, two maps of audit entries, those still waiting for a run and those a run
 * read, plus a time up to which everything counts as covered. An entry moves from waiting to read,
 * or leaves the waiting map when a cover or pruning passes it. Changes are noted by key only, so
 * their reader must look the present state up here; a key found in neither map was dropped.
 */
#include "dovaraze/recovery/run_ledger.hpp"

#include <algorithm>

namespace dovaraze {

void RunLedger::charged(Snowflake attacker, Snowflake entry_id, double at) {
    Attacker& who = attackers_[attacker];
    if (at > who.last_action) {
        who.last_action = at;
        changes_.attackers.insert(attacker);
    }
    // An entry can be read by a run before its charge arrives, so the read map is checked first. A
    // second charge of the same entry keeps the first time and notes no change.
    if (!who.taken_up.count(entry_id) && who.uncovered.emplace(entry_id, at).second)
        changes_.actions.emplace(attacker, entry_id);
}

void RunLedger::take_up(Snowflake attacker, Snowflake entry_id, double at) {
    Attacker& who = attackers_[attacker];
    if (at > who.last_action) {
        who.last_action = at;
        changes_.attackers.insert(attacker);
    }
    // Erased before the emplace below, so that an entry is never in both maps; either step alone
    // is a change to note.
    const bool was_uncovered = who.uncovered.erase(entry_id) > 0;
    if (who.taken_up.emplace(entry_id, at).second || was_uncovered) changes_.actions.emplace(attacker, entry_id);
}

void RunLedger::cover(Snowflake attacker, double until) {
    Attacker& who = attackers_[attacker];
    who.covered_until = std::max(who.covered_until, until);
    who.last_action = std::max(who.last_action, until);
    changes_.attackers.insert(attacker);
    for (auto it = who.uncovered.begin(); it != who.uncovered.end();) {
        // The bound is inclusive, as in covered(): with `until` 100, an action at 100 goes and one
        // at 100.5 stays.
        if (it->second > until) {
            ++it;
            continue;
        }
        changes_.actions.emplace(attacker, it->first);
        it = who.uncovered.erase(it);
    }
}

bool RunLedger::covered(Snowflake attacker, Snowflake entry_id, double at) const {
    auto it = attackers_.find(attacker);
    if (it == attackers_.end()) return false;
    return it->second.taken_up.count(entry_id) > 0 || at <= it->second.covered_until;
}

bool RunLedger::has_uncovered(Snowflake attacker) const {
    auto it = attackers_.find(attacker);
    return it != attackers_.end() && !it->second.uncovered.empty();
}

std::optional<double> RunLedger::earliest_uncovered(Snowflake attacker) const {
    auto it = attackers_.find(attacker);
    if (it == attackers_.end() || it->second.uncovered.empty()) return std::nullopt;
    double earliest = it->second.uncovered.begin()->second;
    // The map is ordered by entry id, not by time, so every entry is compared.
    for (const auto& [entry_id, at] : it->second.uncovered) earliest = std::min(earliest, at);
    return earliest;
}

void RunLedger::merge(const RunLedger& saved) {
    for (const auto& [attacker, kept] : saved.attackers_) {
        auto [it, fresh] = attackers_.try_emplace(attacker, kept);
        if (fresh) continue;
        Attacker& who = it->second;
        changes_.attackers.insert(attacker);
        who.covered_until = std::max(who.covered_until, kept.covered_until);
        who.last_action = std::max(who.last_action, kept.last_action);
        for (const auto& [entry_id, at] : kept.taken_up) {
            who.uncovered.erase(entry_id);
            who.taken_up.emplace(entry_id, at);
            changes_.actions.emplace(attacker, entry_id);
        }
        for (const auto& [entry_id, at] : kept.uncovered)
            if (!who.taken_up.count(entry_id) && at > who.covered_until) {
                who.uncovered.emplace(entry_id, at);
                changes_.actions.emplace(attacker, entry_id);
            }
        // The joined cover may be later than the one held here: if it rises from 50 to 80, an
        // action noted at 70 no longer waits.
        for (auto action = who.uncovered.begin(); action != who.uncovered.end();) {
            if (action->second > who.covered_until) {
                ++action;
                continue;
            }
            changes_.actions.emplace(attacker, action->first);
            action = who.uncovered.erase(action);
        }
    }
}

bool RunLedger::prune(double now, double memory) {
    const double before = now - memory;
    for (auto it = attackers_.begin(); it != attackers_.end();) {
        const Snowflake attacker = it->first;
        Attacker& who = it->second;
        for (auto* actions : {&who.uncovered, &who.taken_up})
            for (auto action = actions->begin(); action != actions->end();) {
                if (action->second >= before) {
                    ++action;
                    continue;
                }
                changes_.actions.emplace(attacker, action->first);
                action = actions->erase(action);
            }
        // An attacker whose actions are all gone still stays while their last action or cover is
        // recent, as erasing them would lose `covered_until`.
        if (who.last_action < before && who.uncovered.empty() && who.taken_up.empty()) {
            changes_.attackers.insert(attacker);
            it = attackers_.erase(it);
        } else {
            ++it;
        }
    }
    return attackers_.empty();
}

}  // namespace dovaraze
