// The asynchronous vocabulary of the host: one event loop, every operation a coroutine.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace host {

namespace asio = boost::asio;

// Every operation of the host and the extension is one of these. GCC 12 miscompiles a few shapes
// of coroutine code, so the code base keeps to three habits: a lambda that captures by value, a
// braced list or a structured binding is named on a line of its own before the co_await that uses
// it (as a temporary inside the co_await it is destroyed twice), and an awaited value is named
// before an `if` or a `switch` tests it.
template <class T = void>
using Async = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// Work that is done already: what a function that decides synchronously returns when it decided
// there is nothing to await.
inline Async<void> completed() { co_return; }

// Discord ids are 64-bit snowflakes.
using Snowflake = std::uint64_t;

// Thrown into a coroutine whose task was cancelled. It deliberately does not derive from
// std::exception, so handlers that catch "any other error" as std::exception let it through.
class Cancelled final {
public:
    const char* what() const noexcept { return "task cancelled"; }
};

}  // namespace host
