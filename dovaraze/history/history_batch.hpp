// Batches of what changed, as one: a write that failed is tried again with what was noted since,
// each key once, as it stands last (its newest row, or its going), so that what waits for the disk
// is bounded by what the bot knows, never by how often the write failed.
#pragma once
#include "dovaraze/history/history_rows.hpp"

namespace dovaraze::history_rows {

// What writing `older` and then `newer` writes, in one batch. The debts' rows are kept as they
// are (in the order given): their owner reads each changed key again as it stands when it writes.
Batch merged(Batch older, Batch newer);

}  // namespace dovaraze::history_rows
