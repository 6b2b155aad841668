// Races an operation against a sleep on the host clock; the loser is cancelled. The operation's
// own error wins the race like a result does, so a failure is never mistaken for a time-out.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <stdexcept>

namespace host {

// Thrown by waits that have a time limit and reach it.
class TimeoutError : public std::runtime_error {
public:
    TimeoutError() : std::runtime_error("timed out") {}
};

// Returns the operation's result, or none when `limit` passes first. T must be
// default-constructible (the losing branch completes with an empty value).
template <class T>
Async<std::optional<T>> with_timeout(Clock& clock, Async<T> operation, Duration limit) {
    auto executor = co_await asio::this_coro::executor;
    auto op = asio::co_spawn(executor, std::move(operation), asio::deferred);
    auto sleeper = asio::co_spawn(executor, clock.sleep(limit), asio::deferred);
    auto outcome = co_await asio::experimental::make_parallel_group(std::move(op), std::move(sleeper))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(outcome)[0] == 0) {
        if (auto error = std::get<1>(outcome)) std::rethrow_exception(error);
        co_return std::optional<T>(std::move(std::get<2>(outcome)));
    }
    if (auto error = std::get<3>(outcome)) std::rethrow_exception(error);  // we were cancelled
    co_return std::nullopt;
}

namespace detail {
// A void operation as one that yields a token, so both forms share the race above.
struct Completed {};
inline Async<Completed> completion_of(Async<void> operation) {
    co_await std::move(operation);
    co_return Completed{};
}
}  // namespace detail

// Void form: true when the operation finished first.
inline Async<bool> with_timeout(Clock& clock, Async<void> operation, Duration limit) {
    auto race = with_timeout(clock, detail::completion_of(std::move(operation)), limit);
    auto outcome = co_await std::move(race);
    co_return outcome.has_value();
}

}  // namespace host
