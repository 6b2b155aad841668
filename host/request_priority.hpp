// How urgent a request to Discord is. When several wait for the same rate-limit budget (the
// bot's global limit, a route's bucket), the most urgent goes first, and among equals the one
// that asked first; a request that finds room goes at once, whatever its priority.
//
// Work states the priority of the requests it makes by running through with_priority(): the mark
// holds for everything that work awaits, however deep (a mark inside takes over there), and a
// task it spawns starts afresh at normal. The mark rides on the executor the work runs on, so
// the models, the REST client and whatever lies between the work and the transport need not
// pass it along; a request may also name its own (RestRequest::priority).
//
// The transport that keeps the rate limits honours it (HttpsRest, through RateLimitBuckets): that
// is where requests wait. A transport that hands each request over the moment it is made (the
// in-process emulator) has no queue to order, and takes no notice of it.
#pragma once
#include "host/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <type_traits>
#include <utility>

namespace host {

enum class Priority : std::uint8_t { urgent, high, normal, low, background };

// The priority of the requests made by work running on `executor` (normal when unmarked).
Priority priority_of(const Executor& executor);

namespace detail {

// An executor that runs everything as `Inner` does, and carries a priority beside it.
template <class Inner>
class PrioritizedExecutor {
public:
    PrioritizedExecutor(Inner inner, Priority priority) noexcept : inner_(std::move(inner)), priority_(priority) {}

    Priority priority() const noexcept { return priority_; }
    const Inner& inner() const noexcept { return inner_; }

    template <class Property>
    auto query(const Property& property) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), property)))
        -> decltype(asio::query(std::declval<const Inner&>(), property)) {
        return asio::query(inner_, property);
    }
    template <class Property>
    auto require(const Property& property) const
        -> PrioritizedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
        return {asio::require(inner_, property), priority_};
    }
    template <class Property>
    auto prefer(const Property& property) const
        -> PrioritizedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
        return {asio::prefer(inner_, property), priority_};
    }
    template <class Function>
    void execute(Function&& f) const {
        inner_.execute(std::forward<Function>(f));
    }

    friend bool operator==(const PrioritizedExecutor& a, const PrioritizedExecutor& b) noexcept {
        return a.priority_ == b.priority_ && a.inner_ == b.inner_;
    }
    friend bool operator!=(const PrioritizedExecutor& a, const PrioritizedExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
    Priority priority_;
};

// `executor`, marked with `priority` in place of any mark it had.
Executor prioritized(const Executor& executor, Priority priority);

}  // namespace detail

// Runs `work` with its requests marked `priority`; its result or its error, as if awaited.
template <class T>
Async<T> with_priority(Priority priority, Async<T> work) {
    auto executor = co_await asio::this_coro::executor;
    T result = co_await asio::co_spawn(detail::prioritized(executor, priority), std::move(work), asio::use_awaitable);
    co_return result;
}

inline Async<void> with_priority(Priority priority, Async<void> work) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::co_spawn(detail::prioritized(executor, priority), std::move(work), asio::use_awaitable);
}

}  // namespace host
