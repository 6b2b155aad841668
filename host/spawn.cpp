#include "host/spawn.hpp"

#include "host/loop.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace host {

struct TaskHandle::State {
    asio::cancellation_signal signal;
    bool done = false;
    // Whoever joins the task, woken when it ends.
    std::vector<std::function<void()>> joiners;
};

void TaskHandle::cancel() {
    if (auto state = state_.lock(); state && !state->done) state->signal.emit(asio::cancellation_type::terminal);
}

bool TaskHandle::done() const {
    const auto state = state_.lock();
    return !state || state->done;
}

// The waits below keep no hold on the task's state across their suspension, only the task does:
// the waiting caller's handler sits in the state, so a hold from the caller would keep both.
Async<void> TaskHandle::join() const {
    if (done()) co_return;
    auto wait = [weak = state_](auto handler) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        if (auto state = weak.lock())
            state->joiners.push_back([held] { asio::post(std::move(*held)); });
        else
            asio::post(std::move(*held));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(wait, asio::use_awaitable);
}

Async<void> TaskHandle::follow() const {
    if (done()) co_return;
    auto wait = [weak = state_](auto handler) {
        auto state = weak.lock();
        if (!state) {
            asio::post(std::move(handler));
            return;
        }
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([weak = std::weak_ptr<State>(state)](asio::cancellation_type) {
                if (auto task = weak.lock(); task && !task->done) task->signal.emit(asio::cancellation_type::terminal);
            });
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        state->joiners.push_back([held, slot]() mutable {
            auto executor = asio::get_associated_executor(*held);
            asio::post(executor, [held, slot]() mutable {
                // The cancellation handler installed for this wait is done with before the caller goes on.
                if (slot.is_connected()) slot.clear();
                std::move(*held)();
            });
        });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(wait, asio::use_awaitable);
}

Async<void> end_all(std::vector<TaskHandle> tasks) {
    for (TaskHandle& task : tasks) task.cancel();
    for (const TaskHandle& task : tasks) co_await task.join();
}

void log_escaped_error(spdlog::logger& log, const std::string& what, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return;
        log.error("Ignoring exception in {}: {}", what, e.what());
    } catch (const std::exception& e) {
        log.error("Ignoring exception in {}: {}", what, e.what());
    } catch (...) {
        log.error("Ignoring exception in {}: unknown error", what);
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

TaskHandle spawn(Executor executor, Async<void> task, std::string what, std::shared_ptr<spdlog::logger> log) {
    if (!log) log = loop_logger(executor);
    auto state = std::make_shared<TaskHandle::State>();
    asio::co_spawn(executor, start_later(std::move(task)),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state, what = std::move(what), log = std::move(log)](std::exception_ptr e) {
                                                    state->done = true;
                                                    for (auto& wake : std::exchange(state->joiners, {})) wake();
                                                    if (e) log_escaped_error(*log, what, e);
                                                }));
    return TaskHandle(state);
}

}  // namespace host
