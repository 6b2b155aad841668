#include "host/tasks.hpp"

#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/loop.hpp"
#include "host/task_group.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace host {

struct TaskLoop::Inner {
    Executor executor;
    Clock* clock;
    std::string name;
    Duration interval;
    std::function<Async<void>()> body;
    std::function<Async<void>()> hook;
    std::shared_ptr<spdlog::logger> log;
    TaskGroup* group = nullptr;
    TaskHandle handle;
    long long runs = 0;
};

namespace {

// Owns a copy of the shared state, so the loop object may go while a run is suspended.
Async<void> run_loop(std::shared_ptr<TaskLoop::Inner> in) {
    if (in->hook) co_await in->hook();
    double next = in->clock->monotonic();
    for (;;) {
        co_await in->body();
        ++in->runs;
        next += in->interval.count();
        double now = in->clock->monotonic();
        // A run longer than the interval starts the next one at once, without catching up.
        if (next < now) next = now;
        co_await in->clock->sleep(Duration(next - now));
    }
}

}  // namespace

TaskLoop::TaskLoop(Executor executor, Clock& clock, std::string name, Duration interval,
                   std::function<Async<void>()> body, std::shared_ptr<spdlog::logger> log)
    : inner_(std::make_shared<Inner>()) {
    if (!(interval > Duration::zero())) throw std::invalid_argument("a task loop needs a positive interval");
    inner_->log = log ? std::move(log) : loop_logger(executor);
    inner_->executor = std::move(executor);
    inner_->clock = &clock;
    inner_->name = std::move(name);
    inner_->interval = interval;
    inner_->body = std::move(body);
}

TaskLoop::TaskLoop(Bot& bot, std::string name, Duration interval, std::function<Async<void>()> body)
    : TaskLoop(bot.executor(), bot.clock(), std::move(name), interval, std::move(body), bot.logger(kHostLogger)) {}

TaskLoop::TaskLoop(Bot& bot, TaskGroup& group, std::string name, Duration interval, std::function<Async<void>()> body)
    : TaskLoop(bot, std::move(name), interval, std::move(body)) {
    inner_->group = &group;
}

// A group's loop is ended by its group: its task holds the group's owner (this loop's too) until
// it has ended, so a loop going with a task still listed is one whose loop was torn down under it,
// and there is nothing left to cancel.
TaskLoop::~TaskLoop() {
    if (!inner_->group) cancel();
}

void TaskLoop::before_loop(std::function<Async<void>()> hook) { inner_->hook = std::move(hook); }

void TaskLoop::start() {
    if (is_running()) throw std::logic_error(fmt::format("Task '{}' is already launched and is not completed.", inner_->name));
    std::string what = fmt::format("task loop '{}'", inner_->name);
    inner_->handle = inner_->group ? inner_->group->spawn(run_loop(inner_), std::move(what), inner_->log)
                                   : spawn(inner_->executor, run_loop(inner_), std::move(what), inner_->log);
}

void TaskLoop::cancel() {
    if (is_running()) inner_->handle.cancel();
}

Async<void> TaskLoop::stop() {
    cancel();
    co_await inner_->handle.join();
}

bool TaskLoop::is_running() const { return inner_->handle.valid() && !inner_->handle.done(); }
const std::string& TaskLoop::name() const { return inner_->name; }
Duration TaskLoop::interval() const { return inner_->interval; }
long long TaskLoop::current_loop() const { return inner_->runs; }

}  // namespace host
