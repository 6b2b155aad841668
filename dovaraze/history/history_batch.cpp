#include "dovaraze/history/history_batch.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

namespace dovaraze::history_rows {

namespace {

// Rows set and rows gone of one table, replayed in the order the writes would run them (a batch
// sets before it deletes): what stands last for each key.
template <class Row, class Key, class KeyOf>
void merge_keyed(std::vector<Row>& rows, std::vector<Key>& gone, std::vector<Row> newer_rows,
                 std::vector<Key> newer_gone, KeyOf key_of) {
    std::map<Key, std::optional<Row>> last;
    for (Row& row : rows) last.insert_or_assign(key_of(row), std::move(row));
    for (const Key& key : gone) last.insert_or_assign(key, std::nullopt);
    for (Row& row : newer_rows) last.insert_or_assign(key_of(row), std::move(row));
    for (const Key& key : newer_gone) last.insert_or_assign(key, std::nullopt);
    rows.clear();
    gone.clear();
    for (auto& [key, row] : last) {
        if (row)
            rows.push_back(std::move(*row));
        else
            gone.push_back(key);
    }
}

// Rows set and rows gone of one of a guild's debt tables, its gone rows written before its set
// ones: a key `newer` takes away leaves `rows`, and one it sets stands over the one there.
template <class Row, class Key, class KeyOf>
void merge_debt_rows(std::vector<Row>& rows, std::vector<Key>& gone, std::vector<Row> newer_rows,
                     const std::vector<Key>& newer_gone, KeyOf key_of) {
    for (const Key& key : newer_gone) {
        std::erase_if(rows, [&](const Row& row) { return key_of(row) == key; });
        if (std::find(gone.begin(), gone.end(), key) == gone.end()) gone.push_back(key);
    }
    for (Row& row : newer_rows) {
        auto kept = std::find_if(rows.begin(), rows.end(), [&](const Row& old) { return key_of(old) == key_of(row); });
        if (kept != rows.end())
            *kept = std::move(row);
        else
            rows.push_back(std::move(row));
    }
}

// A write that failed is kept only as merged() keeps it: a field added to the batch and not merged
// there would be lost with the first failure.
static_assert(sizeof(Batch) == 376, "a field added to history_rows::Batch must be merged in merged()");

}  // namespace

void merge_debt(std::vector<DebtChanges>& debts, DebtChanges newer) {
    if (newer.empty()) return;
    auto known = std::find_if(debts.begin(), debts.end(),
                              [&](const DebtChanges& changes) { return changes.guild_id == newer.guild_id; });
    if (known == debts.end()) {
        debts.push_back(std::move(newer));
        return;
    }
    // Every row of the guild goes first: nothing noted before it is left to write.
    if (newer.cleared) {
        *known = std::move(newer);
        return;
    }
    DebtChanges& out = *known;
    for (Snowflake attacker : newer.attackers_gone)
        std::erase_if(out.actions, [&](const DebtChanges::Action& action) { return action.attacker == attacker; });
    merge_debt_rows(out.losses, out.losses_gone, std::move(newer.losses), newer.losses_gone,
                    [](const LossRow& row) { return row.deleted_id; });
    merge_debt_rows(out.punished, out.punished_gone, std::move(newer.punished), newer.punished_gone,
                    [](const PunishedRow& row) { return row.actor; });
    merge_debt_rows(out.attackers, out.attackers_gone, std::move(newer.attackers), newer.attackers_gone,
                    [](const DebtChanges::Attacker& row) { return row.attacker; });
    merge_debt_rows(out.actions, out.actions_gone, std::move(newer.actions), newer.actions_gone,
                    [](const DebtChanges::Action& row) { return std::pair{row.attacker, row.entry_id}; });
}

Batch merged(Batch older, Batch newer) {
    Batch out = std::move(older);
    if (newer.alive_at) out.alive_at = std::max(out.alive_at.value_or(*newer.alive_at), *newer.alive_at);
    if (newer.stopped_at) out.stopped_at = newer.stopped_at;
    merge_keyed(out.spans, out.spans_gone, std::move(newer.spans), std::move(newer.spans_gone),
                [](const Span& row) { return row.id; });
    merge_keyed(out.made, out.made_gone, std::move(newer.made), std::move(newer.made_gone),
                [](const std::pair<Snowflake, Made>& row) { return std::pair{row.first, row.second.backed_up_id}; });
    std::vector<std::tuple<Snowflake, Snowflake, std::string>> no_counted_gone;
    merge_keyed(out.counted, no_counted_gone, std::move(newer.counted), {},
                [](const Counted& row) { return std::tuple{row.guild_id, row.entry_id, row.action_type}; });
    if (newer.counted_before)
        out.counted_before = std::max(out.counted_before.value_or(*newer.counted_before), *newer.counted_before);
    // What the write would delete right after setting it is not kept meanwhile.
    if (out.counted_before)
        std::erase_if(out.counted, [before = *out.counted_before](const Counted& row) { return row.at < before; });
    for (std::int64_t id : newer.versions_gone)
        if (std::find(out.versions_gone.begin(), out.versions_gone.end(), id) == out.versions_gone.end())
            out.versions_gone.push_back(id);
    for (DebtChanges& changes : newer.debts) merge_debt(out.debts, std::move(changes));
    std::vector<std::pair<Snowflake, Snowflake>> no_pending_acts_gone;
    merge_keyed(out.pending_acts.punishments, no_pending_acts_gone, std::move(newer.pending_acts.punishments), {},
                [](const PendingPunishment& row) { return std::pair{row.guild_id, row.actor}; });
    std::vector<std::tuple<Snowflake, Snowflake, int>> no_reports_gone;
    merge_keyed(out.pending_acts.reports, no_reports_gone, std::move(newer.pending_acts.reports), {},
                [](const PendingPost& row) { return std::tuple{row.guild_id, row.actor, static_cast<int>(row.part)}; });
    // A creation's change (set, or gone) and a restoration's row are each whole: the newest stands.
    std::vector<std::pair<Snowflake, Snowflake>> no_pending_creations_gone;
    merge_keyed(out.pending_creations, no_pending_creations_gone, std::move(newer.pending_creations), {},
                [](const PendingCreationChange& change) { return std::pair{change.guild_id, change.backed_up_id}; });
    std::vector<Snowflake> no_restorations_gone;
    merge_keyed(out.restorations, no_restorations_gone, std::move(newer.restorations), {},
                [](const Restoration& row) { return row.guild_id; });
    std::vector<Snowflake> no_seen_gone;
    merge_keyed(out.seen, no_seen_gone, std::move(newer.seen), {}, [](const Seen& row) { return row.guild_id; });
    std::vector<Snowflake> no_protected_gone;
    merge_keyed(out.protected_since, no_protected_gone, std::move(newer.protected_since), {},
                [](const Protected& row) { return row.guild_id; });
    if (newer.pending_acts.ended_before)
        out.pending_acts.ended_before = std::max(
            out.pending_acts.ended_before.value_or(*newer.pending_acts.ended_before), *newer.pending_acts.ended_before);
    return out;
}

}  // namespace dovaraze::history_rows
