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

// The same, started at once where it can be: the task runs inside the caller, on the loop's
// thread, up to its first wait (through co_spawn it starts on a later turn, as spawn_light's). For
// a caller done with everything the task may look at.
template <class OnError>
void spawn_light_now(const Executor& executor, Async<void> task, OnError on_error);

namespace detail {

// On any Asio: co_spawn, whose entry point holds two work guards, takes an extra turn of the loop
// when the task ends without waiting, and then dispatches a completion handler.
template <class OnError>
void spawn_light_by_co_spawn(const Executor& executor, Async<void> task, OnError on_error) {
    asio::co_spawn(asio::require(executor, asio::execution::blocking.never), std::move(task),
                   [on_error = std::move(on_error)](std::exception_ptr e) mutable {
                       if (e) on_error(e);
                   });
}

// On Asio 1.81 (Boost 1.81, the version the project is measured with) alone, which the configure
// step names (CMakeLists.txt defines HOST_LIGHT_SPAWN_ON_THREAD and says so): the same thread of
// execution co_spawn makes, started from an entry point of our own through Asio's detail classes,
// none of the above, which cost twice the task itself when it does little. Both ways are compiled
// and tested wherever this one is (tests/host/light_spawn_test.cpp).
#if defined(HOST_LIGHT_SPAWN_ON_THREAD)
#if BOOST_VERSION != 108100
#error "HOST_LIGHT_SPAWN_ON_THREAD needs Boost 1.81: configure again (CMakeLists.txt sets it)"
#endif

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

template <class OnError>
void spawn_light_on_thread(const Executor& executor, Async<void> task, OnError on_error) {
    asio::detail::awaitable_thread<Executor> thread(light_entry(std::move(task), std::move(on_error)), executor, {},
                                                    {});
    auto start = [thread = std::move(thread)]() mutable { thread.launch(); };
    // Posted to the loop's io_context executor itself where it is one: the type-erased
    // executor would wrap the start in one more allocated function.
    if (const auto* loop = executor.target<asio::io_context::executor_type>())
        asio::post(*loop, std::move(start));
    else
        asio::post(executor, std::move(start));
}

template <class OnError>
void spawn_light_now_on_thread(const Executor& executor, Async<void> task, OnError on_error) {
    asio::detail::awaitable_thread<Executor> thread(light_entry(std::move(task), std::move(on_error)), executor, {},
                                                    {});
    thread.launch();
}
#endif

}  // namespace detail

template <class OnError>
void spawn_light(const Executor& executor, Async<void> task, OnError on_error) {
#if defined(HOST_LIGHT_SPAWN_ON_THREAD)
    detail::spawn_light_on_thread(executor, std::move(task), std::move(on_error));
#else
    detail::spawn_light_by_co_spawn(executor, std::move(task), std::move(on_error));
#endif
}

template <class OnError>
void spawn_light_now(const Executor& executor, Async<void> task, OnError on_error) {
#if defined(HOST_LIGHT_SPAWN_ON_THREAD)
    detail::spawn_light_now_on_thread(executor, std::move(task), std::move(on_error));
#else
    detail::spawn_light_by_co_spawn(executor, std::move(task), std::move(on_error));
#endif
}

}  // namespace host
