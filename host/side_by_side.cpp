/*
 * Starts a batch of coroutines as one parallel group on the caller's executor and gathers their
 * errors by task position; all_of builds on side_by_side and turns that list into a single throw.
 */
#include "host/side_by_side.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace host {

Async<std::vector<std::exception_ptr>> side_by_side(std::vector<Async<void>> tasks) {
    if (tasks.empty()) co_return std::vector<std::exception_ptr>{};
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, std::move(tasks.front()), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(tasks.size());
    // Deferred spawning only packages each task; none runs until async_wait launches the group.
    for (auto& task : tasks) ops.push_back(asio::co_spawn(executor, std::move(task), asio::deferred));
    // wait_for_all lets the other tasks run on when one fails.
    auto ended = co_await asio::experimental::make_parallel_group(std::move(ops))
                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // The errors come in the tasks' order (the completion order beside them is not needed).
    co_return std::move(std::get<1>(ended));
}

Async<void> all_of(std::vector<Async<void>> tasks) {
    std::vector<std::exception_ptr> errors = co_await side_by_side(std::move(tasks));
    // Errors after the first one found are dropped.
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}

}  // namespace host
