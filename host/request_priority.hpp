// How work's requests to Discord wait. When several wait for the same rate-limit budget (the
// bot's global limit, a route's bucket), the most urgent goes first, and among equals the one
// that asked first; a request that finds room goes at once, whatever its priority. Work that holds
// something others may need while its requests wait (a repair holding its guild's turn) can also
// have them step aside: it leaves what it holds as a request starts to wait, and takes it back
// before the request is sent (WaitAside).
//
// Work states how its requests wait by running through with_priority() and with_wait_aside():
// the mark holds for everything that work awaits, however deep (a mark inside takes over there,
// for what it states, and keeps the rest), and a task it spawns starts afresh, at normal and
// without an aside. The mark rides on the executor the work runs on, so the models, the REST
// client and whatever lies between the work and the transport need not pass it along; a request
// may also name its own priority (RestRequest::priority).
//
// The transport that keeps the rate limits honours it (HttpsRest, through RateLimitBuckets): that
// is where requests wait; the RestClient steps aside too while it waits to try a request again. A
// transport that hands each request over the moment it is made (the in-process emulator) has no
// queue to order, and takes no notice of it.
#pragma once
#include "host/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace host {

enum class Priority : std::uint8_t { urgent, high, normal, low, background };

// What marked work does while one of its requests waits. leave() is called as the request starts
// to wait (for its rate limits, or before it is tried again after a 429), and back() once the wait
// is over, before the request goes: true when it is not to go any more, because what it was made
// from may have changed meanwhile (another repair held the guild's turn); the request then ends
// with RequestWithdrawn, for the work to do it again from what there is now. A request that never
// waits calls neither. The work makes one request at a time: every leave() is followed by its
// back(), unless the work is cancelled while it waits.
class WaitAside {
public:
    virtual ~WaitAside() = default;
    virtual void leave() = 0;
    virtual Async<bool> back() = 0;
};

// The mark: how the requests of the work that carries it wait.
struct RequestMark {
    Priority priority = Priority::normal;
    std::shared_ptr<WaitAside> aside;  // none: they hold on to what the work holds

    friend bool operator==(const RequestMark&, const RequestMark&) = default;
};

// The mark of work running on `executor` (normal, no aside, when unmarked).
RequestMark mark_of(const Executor& executor);
// Its priority, and its aside.
Priority priority_of(const Executor& executor);
std::shared_ptr<WaitAside> wait_aside_of(const Executor& executor);

namespace detail {

// An executor that runs everything as `Inner` does, and carries a mark beside it.
template <class Inner>
class MarkedExecutor {
public:
    MarkedExecutor(Inner inner, RequestMark mark) noexcept : inner_(std::move(inner)), mark_(std::move(mark)) {}

    const RequestMark& mark() const noexcept { return mark_; }
    const Inner& inner() const noexcept { return inner_; }

    template <class Property>
    auto query(const Property& property) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), property)))
        -> decltype(asio::query(std::declval<const Inner&>(), property)) {
        return asio::query(inner_, property);
    }
    template <class Property>
    auto require(const Property& property) const
        -> MarkedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
        return {asio::require(inner_, property), mark_};
    }
    template <class Property>
    auto prefer(const Property& property) const
        -> MarkedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
        return {asio::prefer(inner_, property), mark_};
    }
    template <class Function>
    void execute(Function&& f) const {
        inner_.execute(std::forward<Function>(f));
    }

    friend bool operator==(const MarkedExecutor& a, const MarkedExecutor& b) noexcept {
        return a.mark_ == b.mark_ && a.inner_ == b.inner_;
    }
    friend bool operator!=(const MarkedExecutor& a, const MarkedExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
    RequestMark mark_;
};

// `executor`, its mark (none: the default one) changed to `priority` and `aside` where given.
Executor remarked_executor(const Executor& executor, std::optional<Priority> priority,
                           std::shared_ptr<WaitAside> aside);

// Runs `work` marked as the work awaiting it is, but for `priority` and `aside` where given; its
// result or its error, as if awaited.
template <class T>
Async<T> remarked(std::optional<Priority> priority, std::shared_ptr<WaitAside> aside, Async<T> work) {
    auto current = co_await asio::this_coro::executor;
    auto executor = remarked_executor(current, priority, std::move(aside));
    T result = co_await asio::co_spawn(executor, std::move(work), asio::use_awaitable);
    co_return result;
}

inline Async<void> remarked(std::optional<Priority> priority, std::shared_ptr<WaitAside> aside, Async<void> work) {
    auto current = co_await asio::this_coro::executor;
    auto executor = remarked_executor(current, priority, std::move(aside));
    co_await asio::co_spawn(executor, std::move(work), asio::use_awaitable);
}

}  // namespace detail

// Runs `work` with its requests marked `priority` (their aside, if any, kept); its result or its
// error, as if awaited.
template <class T>
Async<T> with_priority(Priority priority, Async<T> work) {
    return detail::remarked(std::optional<Priority>(priority), nullptr, std::move(work));
}

// Runs `work` with its requests stepping aside through `aside` while they wait (their priority
// kept); its result or its error, as if awaited.
template <class T>
Async<T> with_wait_aside(std::shared_ptr<WaitAside> aside, Async<T> work) {
    return detail::remarked(std::nullopt, std::move(aside), std::move(work));
}

}  // namespace host
