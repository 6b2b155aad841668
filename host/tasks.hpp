// Background loops: a body run once per interval, one run at a time.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/spawn.hpp"

#include <functional>
#include <memory>
#include <string>

namespace host {

class Bot;
class TaskGroup;

class TaskLoop {
public:
    // The interval is given in any unit (std::chrono::hours{1}, std::chrono::minutes{10}) and must
    // be positive. An error ending the loop goes to `log`; without one, to the logger of the loop
    // that runs `executor`.
    TaskLoop(Executor executor, Clock& clock, std::string name, Duration interval,
             std::function<Async<void>()> body, std::shared_ptr<spdlog::logger> log = nullptr);
    // On the bot's loop; errors go to the bot's "host" logger.
    TaskLoop(Bot& bot, std::string name, Duration interval, std::function<Async<void>()> body);
    // The same, its task one of `group`'s, which must outlive this object: an owner's loop that
    // its group ends with the rest of what the owner started.
    TaskLoop(Bot& bot, TaskGroup& group, std::string name, Duration interval, std::function<Async<void>()> body);
    ~TaskLoop();
    TaskLoop(const TaskLoop&) = delete;
    TaskLoop& operator=(const TaskLoop&) = delete;

    // Awaited once each time the loop starts, before its first run.
    void before_loop(std::function<Async<void>()> hook);

    // Launches the loop task and returns at once: the hook, then a run at once and one per
    // interval (measured from each run's start). Throws std::logic_error while running.
    void start();
    // Stops the loop at its current or next wait; nothing when it is not running.
    void cancel();
    // Cancels the loop and waits until its task has ended. A run under way ends at its current
    // wait, or finishes it when nothing can cut it short (a file write), so an owner that stops
    // its loops before it goes is touched by none of them afterwards.
    Async<void> stop();
    // True while the loop task is alive. An error escaping a run ends the task (it is logged).
    bool is_running() const;

    const std::string& name() const;
    Duration interval() const;
    // Completed runs since construction.
    long long current_loop() const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace host
