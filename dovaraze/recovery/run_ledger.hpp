// Which of a guild's attackers' actions the recovery runs have taken up: every action of a kind a
// run gives back is noted as it is charged, and a run that reads it takes it up. What a run took
// up never starts another; a run that could not read anything covers everything its attacker did
// until then (another would end the same way); what no run took up yet is why a late count starts
// one, and how far back the next run reads. Each call notes what it changed, for the file that
// keeps the ledger beside the debt.
#pragma once
#include "host/models/base.hpp"

#include <map>
#include <optional>
#include <set>
#include <utility>

namespace dovaraze {

using host::Snowflake;

class RunLedger {
public:
    // An action of the attacker's, charged as its audit entry `entry_id` written at `at` (wall
    // seconds). One a run took up already is not noted again.
    void charged(Snowflake attacker, Snowflake entry_id, double at);
    // A run of the attacker read the entry: it is that run's, and never starts another.
    void take_up(Snowflake attacker, Snowflake entry_id, double at);
    // A run of the attacker ended without reading what they did: everything up to `until` was its.
    void cover(Snowflake attacker, double until);
    // Whether a run took up (or covered) the action.
    bool covered(Snowflake attacker, Snowflake entry_id, double at) const;
    // Whether the attacker has actions noted that no run took up yet.
    bool has_uncovered(Snowflake attacker) const;
    // The attacker's earliest action no run took up (wall seconds); none when there is none.
    std::optional<double> earliest_uncovered(Snowflake attacker) const;

    struct Attacker {
        std::map<Snowflake, double> uncovered;  // entry id -> written at
        std::map<Snowflake, double> taken_up;   // the same, for entries a run read
        double covered_until = 0;
        double last_action = 0;  // the latest action of theirs known, or the end of a cover
    };
    const std::map<Snowflake, Attacker>& attackers() const { return attackers_; }
    // Puts back what a saved ledger held (its file, after a restart).
    void restore(Snowflake attacker, Attacker saved) { attackers_[attacker] = std::move(saved); }
    // Joins what a saved ledger held to what was noted since the start: an action taken up in
    // either is taken up, and the later of the two covers and last actions stands.
    void merge(const RunLedger& saved);

    // What changed since the last call, for whoever keeps the ledger in a file: attackers (their
    // cover and last action; one no longer there was forgotten) and their actions, by attacker
    // and entry (likewise).
    struct Changes {
        std::set<Snowflake> attackers;
        std::set<std::pair<Snowflake, Snowflake>> actions;
        bool empty() const { return attackers.empty() && actions.empty(); }
    };
    Changes take_changes() { return std::exchange(changes_, {}); }

    // Forgets what is older than `memory` seconds as of `now` (wall). True when nothing is left.
    bool prune(double now, double memory);

private:
    std::map<Snowflake, Attacker> attackers_;
    Changes changes_;
};

}  // namespace dovaraze
