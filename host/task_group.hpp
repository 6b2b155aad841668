// The tasks one owner starts (a cog and its parts): each is the owner's until it ends, the owner
// ends them all before it goes, and none of them ever touches the owner after it is gone.
#pragma once
#include "host/async.hpp"
#include "host/spawn.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace spdlog {
class logger;
}

namespace host {

class TaskGroup {
public:
    // An error escaping a task goes to `log` ("Ignoring exception in <what>").
    TaskGroup(Executor executor, std::shared_ptr<spdlog::logger> log);
    // Ends nothing (that needs a wait): the owner calls end() first. Tasks that hold the owner
    // keep it, and so this group, until they are gone.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // From now on each task holds `owner` until it has ended, or, when the loop is torn down
    // before it ends, until the last of its frames is destroyed: what a frame's destructors
    // touch of the owner is still there, whatever order the host's objects go in.
    void hold(std::weak_ptr<void> owner);

    // Runs `task` as a task of the group, starting on a later turn of the loop; its escaped error
    // goes to `log` when given. Once end() has begun, nothing starts: the task is dropped
    // unstarted and the handle is of an ended task.
    TaskHandle spawn(Async<void> task, std::string what, std::shared_ptr<spdlog::logger> log = nullptr);

    // Runs `task` as a task of the group and waits for it: its result, or its error. The group's
    // end ends it too (the caller then hears Cancelled), and so does the caller's own
    // cancellation, which still waits until it has ended.
    template <class T>
    Async<T> run(Async<T> task, std::string what);

    // Starts nothing more, asks every task to stop at its current wait, and returns once all of
    // them have ended (a wait nothing can cut short, a file write, is waited for).
    Async<void> end();
    bool ended() const;
    // How many tasks are running.
    std::size_t running() const;

    struct Inner;

private:
    // On `executor`, which may carry the mark of the work that awaits the task.
    TaskHandle spawn_on(Executor executor, Async<void> task, std::string what, std::shared_ptr<spdlog::logger> log);

    std::shared_ptr<Inner> inner_;
};

// Whether `error` is a task's cancellation (Cancelled, or Asio's operation_aborted).
bool cancelled_error(std::exception_ptr error);

template <class T>
Async<T> TaskGroup::run(Async<T> task, std::string what) {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    struct Outcome {
        std::optional<Value> value;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto body = [](Async<T> task, std::shared_ptr<Outcome> outcome) -> Async<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                outcome->value.emplace(true);
            } else {
                outcome->value.emplace(co_await std::move(task));
            }
        } catch (const Cancelled&) {
            throw;
        } catch (...) {
            // Cut short by its cancellation: no outcome, as for Cancelled.
            if (!cancelled_error(std::current_exception())) outcome->error = std::current_exception();
        }
    };
    // On the caller's executor: the task's requests wait as the caller's would (request_priority.hpp).
    Executor executor = co_await asio::this_coro::executor;
    const TaskHandle handle = spawn_on(std::move(executor), body(std::move(task), outcome), std::move(what), nullptr);
    co_await handle.follow();
    if (outcome->error) std::rethrow_exception(outcome->error);
    if (!outcome->value) throw Cancelled{};
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome->value);
}

}  // namespace host
