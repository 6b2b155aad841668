// Socket work raced against a time-out on the host clock: what the clients that talk over real
// sockets (downloads, the HTTPS REST transport) share.
//
// The time-out is a `Clock::sleep` raced against the work, so it is measured on the host clock:
// real seconds on a real loop, virtual seconds on a virtual-time loop. The loser of the race is
// stopped by aborting the socket work (closing the socket).
// A virtual-time loop jumps to the next deadline as soon as it is idle, and a socket waiting for
// its peer looks idle; so while real I/O is in flight the phase holds a `Clock::ExternalWork`
// guard, which makes the loop wait for the socket in real time instead. A peer that never
// answers would then freeze virtual time for good, and the time-out, being a virtual sleep,
// could never fire. The guard is therefore held for at most `grace` REAL seconds per phase;
// after that virtual time may run on and the time-out fires at exactly `limit` virtual seconds
// after the phase began. A local peer (a server on the same loop) answers in microseconds, far
// inside the grace, so no phase loses the race spuriously, and a test against a stalled server
// takes `grace` of real time whatever the time-out is. On a real clock no guard is taken.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace host {

// The socket work a time-out can stop.
class AbortableIo {
public:
    virtual ~AbortableIo() = default;
    // Makes every pending operation finish at once with operation_aborted (closes the socket).
    virtual void abort() = 0;
    // Set when the current phase's work has finished, so that the time-out branch, cancelled
    // because the work won, leaves the socket open for the next phase.
    bool phase_done = false;
};

// On a virtual-time loop, keeps virtual time still while the socket works, for at most `grace`
// of real time (see above for why it must not be longer). Nothing on a real clock.
class RealIoGuard {
public:
    RealIoGuard(Clock& clock, Duration grace);
    ~RealIoGuard();
    RealIoGuard(const RealIoGuard&) = delete;
    RealIoGuard& operator=(const RealIoGuard&) = delete;

private:
    asio::steady_timer timer_;
    std::shared_ptr<std::optional<Clock::ExternalWork>> work_;
};

namespace detail {

template <class T>
Async<T> marking_done(Async<T> work, std::shared_ptr<AbortableIo> io) {
    T value = co_await std::move(work);
    io->phase_done = true;
    co_return value;
}

// The time-out branch. Aborting the socket is what stops the work, both when the time runs out
// and when the caller is cancelled: a socket operation is then sure to finish at once, whatever
// the composed operations above it do with cancellation.
Async<void> expire_after(Clock& clock, Duration limit, std::shared_ptr<AbortableIo> io);

}  // namespace detail

// Runs one phase of socket work against a time-out on the host clock. Transport failures become
// HttpError ("<what>: timed out", "<what>: response body too large", "<what>: <reason>"); a
// cancelled caller gets Cancelled.
template <class T>
Async<T> io_phase(Clock& clock, Async<T> work, Duration limit, Duration grace, std::shared_ptr<AbortableIo> io,
                  std::string what) {
    // Not awaitable_operators' `||`: it waits for the first *success*, so a failing socket would
    // sit out the whole time-out.
    std::optional<T> value;
    bool timed_out = false;
    boost::system::error_code failure;
    {
        RealIoGuard guard(clock, grace);
        io->phase_done = false;
        auto executor = clock.executor();
        auto marked = detail::marking_done(std::move(work), io);
        auto timer = detail::expire_after(clock, limit, io);
        auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(marked), asio::deferred),
                                                             asio::co_spawn(executor, std::move(timer), asio::deferred));
        auto outcome = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        auto& order = std::get<0>(outcome);
        try {
            if (order[0] == 0) {
                if (auto error = std::get<1>(outcome)) std::rethrow_exception(error);
                value.emplace(std::move(std::get<2>(outcome)));
            } else {
                // A cancelled caller ends here with Cancelled from the sleep.
                if (auto error = std::get<3>(outcome)) std::rethrow_exception(error);
                timed_out = true;
            }
        } catch (const boost::system::system_error& e) {
            failure = e.code();
        }
    }
    if (value) co_return std::move(*value);
    if (timed_out) throw HttpError(what + ": timed out");
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // Only our own time-out or the caller's cancellation aborts the socket.
    if (state.cancelled() != asio::cancellation_type::none || failure == asio::error::operation_aborted)
        throw Cancelled{};
    if (failure == boost::beast::http::error::body_limit) throw HttpError(what + ": response body too large");
    throw HttpError(what + ": " + failure.message());
}

}  // namespace host
