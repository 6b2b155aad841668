// Detached tasks on the loop. An error escaping a task is logged by the host and never stops
// the loop; a cancelled task ends quietly.
#pragma once
#include "host/async.hpp"

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace host {

// A task as those who started it see it. The task owns its state, the handle only looks at it: a
// task whose frames went with a loop torn down under them reads as ended, and a caller waiting for
// it (join, follow) goes with them rather than holding them, and itself, for ever.
class TaskHandle {
public:
    TaskHandle() = default;
    // Asks the task to stop at its current or next wait.
    void cancel();
    bool done() const;
    // Waits until the task has ended (at once when it has). A cancelled task ends at its current
    // wait, which may be one nothing can cut short (a file write on the worker thread).
    Async<void> join() const;
    // The same, for a caller whose own cancellation cancels the task: it still returns only once
    // the task has ended, so nothing the task touches goes before it.
    Async<void> follow() const;
    // A handle of a task whose state is still there (running, or ending now).
    bool valid() const { return !state_.expired(); }

    struct State;
    explicit TaskHandle(const std::shared_ptr<State>& state) : state_(state) {}

private:
    std::weak_ptr<State> state_;
};

// Asks every task to stop, then waits until all of them have ended.
Async<void> end_all(std::vector<TaskHandle> tasks);

// Runs `task` as its own task, starting on a later turn of the loop. An error escaping it goes to
// `log` ("Ignoring exception in <what>"); without one, to the logger of the loop that runs
// `executor` (loop_logger).
TaskHandle spawn(Executor executor, Async<void> task, std::string what, std::shared_ptr<spdlog::logger> log = nullptr);

// Logs `error` to `log` the way the host logs escaped errors; a cancellation is not logged.
void log_escaped_error(spdlog::logger& log, const std::string& what, std::exception_ptr error);

}  // namespace host
