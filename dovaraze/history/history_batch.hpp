// Batches of what changed, as one: a write that failed is tried again with what was noted since,
// each key once, as it stands last (its newest row, or its going), so that what waits for the disk
// is bounded by what the bot knows, never by how often the write failed.
#pragma once
#include "dovaraze/history/history_rows.hpp"

namespace dovaraze::history_rows {

// What writing `older` and then `newer` writes, in one batch.
Batch merged(Batch older, Batch newer);
// The same for a guild's debt rows: `newer` joins what `debts` holds of its guild.
void merge_debt(std::vector<DebtChanges>& debts, DebtChanges newer);

}  // namespace dovaraze::history_rows
