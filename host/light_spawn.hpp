// The cheapest way to start a task on the loop, for work started by the thousand per second
// (listener calls): no handle, no cancellation, nothing to hear when it ends but its error.
#pragma once
#include "host/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/version.hpp>

#include <exception>
#include <utility>

namespace host {

// Runs `task` as its own task on a later turn of the loop of `executor`, never inside the
// caller. An error escaping it is handed to `on_error` (called on the loop); `on_error` and
// what it holds live until the task ends.
template <class OnError>
void spawn_light(const Executor& executor, Async<void> task, OnError on_error);

// The same, started at once: the task runs inside the caller, on the loop's thread, up to its
// first wait. For a caller done with everything the task may look at.
template <class OnError>
void spawn_light_now(const Executor& executor, Async<void> task, OnError on_error);

namespace detail {

// Asio 1.81 (Boost 1.81, the version the project builds with) starts a coroutine with
// co_spawn's entry point, which holds two work guards, takes an extra turn of the loop when
// the task ends without waiting, and then dispatches a completion handler: twice the cost of
// the task itself when it does little. The same thread of execution, started from an entry
// point of our own, does none of that. Other Asio versions take co_spawn.
#if BOOST_VERSION == 108100
#define HOST_LIGHT_SPAWN_BY_THREAD 1

template <class OnError>
asio::awaitable<asio::detail::awaitable_thread_entry_point, Executor> light_entry(Async<void> task,
                                                                                  OnError on_error) {
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) on_error(error);
}
#endif

}  // namespace detail

template <class OnError>
void spawn_light(const Executor& executor, Async<void> task, OnError on_error) {
#ifdef HOST_LIGHT_SPAWN_BY_THREAD
    asio::detail::awaitable_thread<Executor> thread(detail::light_entry(std::move(task), std::move(on_error)),
                                                    executor, {}, {});
    auto start = [thread = std::move(thread)]() mutable { thread.launch(); };
    // Posted to the loop's io_context executor itself where it is one: the type-erased
    // executor would wrap the start in one more allocated function.
    if (const auto* loop = executor.target<asio::io_context::executor_type>())
        asio::post(*loop, std::move(start));
    else
        asio::post(executor, std::move(start));
#else
    asio::co_spawn(asio::require(executor, asio::execution::blocking.never), std::move(task),
                   [on_error = std::move(on_error)](std::exception_ptr e) mutable {
                       if (e) on_error(e);
                   });
#endif
}

template <class OnError>
void spawn_light_now(const Executor& executor, Async<void> task, OnError on_error) {
#ifdef HOST_LIGHT_SPAWN_BY_THREAD
    asio::detail::awaitable_thread<Executor> thread(detail::light_entry(std::move(task), std::move(on_error)),
                                                    executor, {}, {});
    thread.launch();
#else
    spawn_light(executor, std::move(task), std::move(on_error));
#endif
}

}  // namespace host
