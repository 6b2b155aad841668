// Races an operation against a sleep on the host clock; the loser is cancelled.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <variant>

namespace host {

// Thrown by waits that have a time limit and reach it.
class TimeoutError : public std::runtime_error {
public:
    TimeoutError() : std::runtime_error("timed out") {}
};

// Returns the operation's result, or none when `seconds` pass first.
template <class T>
Async<std::optional<T>> with_timeout(Clock& clock, Async<T> operation, double seconds) {
    using namespace asio::experimental::awaitable_operators;
    auto sleeper = clock.sleep(seconds);
    auto result = co_await (std::move(operation) || std::move(sleeper));
    if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
    co_return std::nullopt;
}

// Void form: true when the operation finished first.
inline Async<bool> with_timeout(Clock& clock, Async<void> operation, double seconds) {
    using namespace asio::experimental::awaitable_operators;
    auto sleeper = clock.sleep(seconds);
    auto result = co_await (std::move(operation) || std::move(sleeper));
    co_return result.index() == 0;
}

}  // namespace host
