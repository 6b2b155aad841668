#include "host/spawn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

namespace host {

struct TaskHandle::State {
    asio::cancellation_signal signal;
    bool done = false;
};

void TaskHandle::cancel() {
    if (state_ && !state_->done) state_->signal.emit(asio::cancellation_type::terminal);
}

bool TaskHandle::done() const { return !state_ || state_->done; }

std::shared_ptr<spdlog::logger> host_logger() {
    auto logger = spdlog::get("host");
    if (!logger) {
        logger = spdlog::default_logger()->clone("host");
        spdlog::register_logger(logger);
    }
    return logger;
}

void log_escaped_error(const std::string& what, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return;
        host_logger()->error("Ignoring exception in {}: {}", what, e.what());
    } catch (const std::exception& e) {
        host_logger()->error("Ignoring exception in {}: {}", what, e.what());
    } catch (...) {
        host_logger()->error("Ignoring exception in {}: unknown error", what);
    }
}

namespace {
// A spawned task starts on a later turn of the loop, never inside its spawner: the spawner
// (a gateway dispatch, a loop's start()) finishes what it is doing first.
Async<void> start_later(Async<void> task) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    co_await std::move(task);
}
}  // namespace

TaskHandle spawn(Executor executor, Async<void> task, std::string what) {
    auto state = std::make_shared<TaskHandle::State>();
    asio::co_spawn(executor, start_later(std::move(task)),
                   asio::bind_cancellation_slot(
                       state->signal.slot(), [state, what = std::move(what)](std::exception_ptr e) {
                           state->done = true;
                           if (e) log_escaped_error(what, e);
                       }));
    return TaskHandle(state);
}

}  // namespace host
