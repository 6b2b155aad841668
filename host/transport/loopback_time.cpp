/*
 * Keeps a virtual-time loop in step with real sockets: one function polls the kernel's count of
 * unacknowledged bytes until it is zero or the grace is over, the other makes the reading end
 * acknowledge without delay. On a real-time clock both return at once.
 */
#include "host/transport/loopback_time.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <chrono>

namespace host::transport {

namespace {
std::chrono::steady_clock::duration real(Duration d) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d > Duration::zero() ? d : Duration::zero());
}

// Bytes written to the socket that the peer has not acknowledged yet; 0 when it cannot be told.
int unacknowledged(asio::ip::tcp::socket& socket) {
    if (!socket.is_open()) return 0;
    int queued = 0;
    // A failed query counts as nothing outstanding, which ends the caller's wait.
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return 0;
    return queued;
}
}  // namespace

Async<void> until_delivered(Clock& clock, asio::ip::tcp::socket& socket, Duration grace) {
    if (!clock.is_virtual()) co_return;
    // Measured on the steady clock, as virtual time may be held still meanwhile.
    const auto give_up = std::chrono::steady_clock::now() + real(grace);
    asio::steady_timer timer(socket.get_executor());
    while (unacknowledged(socket) > 0 && std::chrono::steady_clock::now() < give_up) {
        // Sleeping on a timer rather than spinning lets the loop run other work between polls.
        timer.expires_after(std::chrono::microseconds(50));
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

void acknowledge_now(Clock& clock, asio::ip::tcp::socket& socket) {
    if (!clock.is_virtual() || !socket.is_open()) return;
    // Linux does not keep this option set for good, so it is needed after each read.
    int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace host::transport
