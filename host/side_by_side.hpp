// Work that runs side by side: several tasks started at once on the calling work's executor (its
// request priority goes with them) and awaited together.
#pragma once
#include "host/async.hpp"

#include <exception>
#include <vector>

namespace host {

// Runs every task at once and returns once all have ended, with each task's error in the order
// given (none where it ended well). Cancelling the caller cancels every task still running.
Async<std::vector<std::exception_ptr>> side_by_side(std::vector<Async<void>> tasks);

// The same, rethrowing the first error in the order given once every task has ended.
Async<void> all_of(std::vector<Async<void>> tasks);

}  // namespace host
