#include "dovaraze/recovery/run_ledger.hpp"

#include <algorithm>

namespace dovaraze {

void RunLedger::charged(Snowflake attacker, Snowflake entry_id, double at) {
    Attacker& who = attackers_[attacker];
    who.last_seen = std::max(who.last_seen, at);
    if (!who.taken_up.count(entry_id)) who.uncovered.emplace(entry_id, at);
}

void RunLedger::take_up(Snowflake attacker, Snowflake entry_id, double at) {
    Attacker& who = attackers_[attacker];
    who.last_seen = std::max(who.last_seen, at);
    who.uncovered.erase(entry_id);
    who.taken_up.emplace(entry_id, at);
}

void RunLedger::cover(Snowflake attacker, double until) {
    Attacker& who = attackers_[attacker];
    who.covered_until = std::max(who.covered_until, until);
    who.last_seen = std::max(who.last_seen, until);
    std::erase_if(who.uncovered, [until](const auto& action) { return action.second <= until; });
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
    for (const auto& [entry_id, at] : it->second.uncovered) earliest = std::min(earliest, at);
    return earliest;
}

bool RunLedger::prune(double now, double memory) {
    const double before = now - memory;
    for (auto it = attackers_.begin(); it != attackers_.end();) {
        Attacker& who = it->second;
        std::erase_if(who.uncovered, [before](const auto& action) { return action.second < before; });
        std::erase_if(who.taken_up, [before](const auto& action) { return action.second < before; });
        it = who.last_seen < before && who.uncovered.empty() && who.taken_up.empty() ? attackers_.erase(it)
                                                                                      : std::next(it);
    }
    return attackers_.empty();
}

}  // namespace dovaraze
