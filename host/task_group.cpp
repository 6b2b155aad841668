#include "host/task_group.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <map>
#include <vector>

namespace host {

struct TaskGroup::Inner {
    Executor executor;
    std::shared_ptr<spdlog::logger> log;
    std::weak_ptr<void> owner;
    bool ended = false;
    std::uint64_t last = 0;
    // The running tasks, each gone from here as it ends.
    std::map<std::uint64_t, TaskHandle> running;
};

namespace {

// The owner is held by the task's outermost frame: when the loop is torn down with the task
// suspended, a frame goes only after the frames it awaits, so the owner is let go after them all.
Async<void> holding(std::shared_ptr<void> owner, Async<void> task) {
    const std::shared_ptr<void> held = std::move(owner);
    co_await std::move(task);
}

// Takes the task out of the group once it has ended, however it ended.
Async<void> leaving(std::weak_ptr<TaskGroup::Inner> group, std::uint64_t number, Async<void> task) {
    struct Leave {
        std::weak_ptr<TaskGroup::Inner> group;
        std::uint64_t number;
        ~Leave() {
            if (auto inner = group.lock()) inner->running.erase(number);
        }
    } leave{std::move(group), number};
    co_await std::move(task);
}

}  // namespace

bool cancelled_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return true;
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

TaskGroup::TaskGroup(Executor executor, std::shared_ptr<spdlog::logger> log) : inner_(std::make_shared<Inner>()) {
    inner_->executor = std::move(executor);
    inner_->log = std::move(log);
}

TaskGroup::~TaskGroup() = default;

void TaskGroup::hold(std::weak_ptr<void> owner) { inner_->owner = std::move(owner); }

TaskHandle TaskGroup::spawn(Async<void> task, std::string what, std::shared_ptr<spdlog::logger> log) {
    return spawn_on(inner_->executor, std::move(task), std::move(what), std::move(log));
}

TaskHandle TaskGroup::spawn_on(Executor executor, Async<void> task, std::string what,
                               std::shared_ptr<spdlog::logger> log) {
    if (inner_->ended) return TaskHandle{};
    const std::uint64_t number = ++inner_->last;
    Async<void> owned = leaving(inner_, number, holding(inner_->owner.lock(), std::move(task)));
    TaskHandle handle = host::spawn(std::move(executor), std::move(owned), std::move(what), log ? std::move(log) : inner_->log);
    // A task that ended at once is never listed.
    if (!handle.done()) inner_->running.emplace(number, handle);
    return handle;
}

Async<void> TaskGroup::end() {
    inner_->ended = true;
    // What a task does as it ends may end others: taken again until none is left.
    while (!inner_->running.empty()) {
        std::vector<TaskHandle> tasks;
        for (const auto& [number, handle] : inner_->running) tasks.push_back(handle);
        co_await end_all(std::move(tasks));
    }
}

bool TaskGroup::ended() const { return inner_->ended; }
std::size_t TaskGroup::running() const { return inner_->running.size(); }

}  // namespace host
