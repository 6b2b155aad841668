// The one event loop of a bot process, with its clock and its own logger, and the drivers tests
// and the runner use.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace spdlog {
class logger;
}

namespace host {

// The name of the host's own logger: the loop's, and each bot's unless its program names another.
inline constexpr char kHostLogger[] = "host";

class EventLoop {
public:
    enum class Mode { real, virtual_time };

    // `logger` takes the records of tasks no bot owns (errors escaping them); none: a "host"
    // logger writing to standard output.
    explicit EventLoop(Mode mode, VirtualStart start = {}, std::shared_ptr<spdlog::logger> logger = nullptr);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    asio::io_context& context() noexcept { return ctx_; }
    Executor executor() noexcept { return ctx_.get_executor(); }
    Clock& clock() noexcept { return *clock_; }
    bool is_virtual() const noexcept { return clock_->is_virtual(); }
    // The loop's own logger; the same one every time.
    std::shared_ptr<spdlog::logger> logger();

    // Runs ready work until nothing is ready and no real I/O is in flight. Time does not move.
    void run_until_idle();
    // Far more clock time than any run needs: no limit in practice.
    static constexpr Duration kNoLimit{1e8};

    // Runs for `span` of clock time; virtual time jumps from deadline to deadline.
    void run_for(Duration span);
    // Runs until `done()` holds, moving time as needed, for at most `limit` of clock time.
    bool run_until(const std::function<bool()>& done, Duration limit = kNoLimit);

    // Spawns `task` and runs the loop until it finishes; returns its result or rethrows its error.
    template <class T>
    T run_task(Async<T> task, Duration limit = kNoLimit);

    // A live process (a real clock) runs its loop as Asio means a loop to run: blocked in the
    // kernel until a socket or a timer has work, never waking to poll, until stop(). The drivers
    // above check a condition between short waits, which tests on real sockets need (their
    // conditions change outside the loop) and virtual time relies on; an idle bot run by them
    // would still wake dozens of times a second.
    void run();
    // Ends run() once the handler running now returns, or the next run() at once when none is
    // under way: for the handlers that end a live process (a signal's, the gateway's end), which
    // may come while another driver runs the loop. Safe from another thread.
    void stop();

private:
    // One step: runs ready handlers; returns how many ran.
    std::size_t poll_once();
    asio::io_context ctx_;
    std::unique_ptr<Clock> clock_;
    std::atomic<bool> stop_requested_{false};
};

// The logger of the loop whose context runs `executor` (EventLoop::logger); for a context that
// belongs to no EventLoop, one writing to standard output, made on first use and kept by it.
std::shared_ptr<spdlog::logger> loop_logger(const Executor& executor);

template <class T>
T EventLoop::run_task(Async<T> task, Duration limit) {
    struct Outcome {
        bool done = false;
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, char, T>> value;
    };
    auto outcome = std::make_shared<Outcome>();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(ctx_, std::move(task), [outcome](std::exception_ptr e) {
            outcome->error = e;
            outcome->done = true;
        });
    } else {
        asio::co_spawn(ctx_, std::move(task), [outcome](std::exception_ptr e, T v) {
            outcome->error = e;
            if (!e) outcome->value.emplace(std::move(v));
            outcome->done = true;
        });
    }
    if (!run_until([&] { return outcome->done; }, limit))
        throw std::runtime_error("run_task: the task did not finish within its time limit");
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace host
