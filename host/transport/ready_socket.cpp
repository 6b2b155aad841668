#include "host/transport/ready_socket.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// The kernel's interface (Linux 4.18 and later) where the C library's headers predate it; a kernel
// without it refuses the option, and reads go on without the count.
#ifndef TCP_INQ
#define TCP_INQ 36
#endif
#ifndef TCP_CM_INQ
#define TCP_CM_INQ TCP_INQ
#endif

namespace host::transport {

namespace {

namespace asio = boost::asio;

boost::system::error_code system_error(int number) {
    return boost::system::error_code(number, asio::error::get_system_category());
}

// The bytes the kernel said were left, a FIN counting as one; -1 when it did not say.
int left_after(msghdr& message) {
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != IPPROTO_TCP || part->cmsg_type != TCP_CM_INQ) continue;
        int left = -1;
        std::memcpy(&left, CMSG_DATA(part), sizeof left);
        return left;
    }
    return -1;
}

}  // namespace

void ReadySocket::connected() {
    // The connect's wait left the loop watching the socket for room to write too (see
    // async_wait_readable).
    protocol_ = socket_.local_endpoint().protocol();
    error_code ec;
    if (!watch_reads_alone(ec)) throw boost::system::system_error(ec);
    const int on = 1;
    counts_left_ = ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

bool ReadySocket::watch_reads_alone(error_code& ec) {
    // Nothing waits on the socket now: handing it over cuts no wait short.
    const auto descriptor = socket_.release(ec);
    if (ec) return false;
    socket_.assign(protocol_, descriptor, ec);
    if (ec) {
        ::close(descriptor);
        return false;
    }
    watching_room_ = false;
    socket_.non_blocking(true, ec);
    return !ec;
}

void ReadySocket::watch_reads_alone() {
    // A socket the loop refused is closed: the wait that follows fails, and so does all else.
    error_code ignored;
    watch_reads_alone(ignored);
}

void ReadySocket::fail(error_code why) {
    if (why) end(why, true);
}

void ReadySocket::end(error_code why, bool reading_too) {
    if (!failure_) failure_ = why;
    if (reading_too) reading_over_ = true;
    error_code ignored;
    socket_.cancel(ignored);
}

bool ReadySocket::usable(bool over, error_code& ec) const {
    if (over)
        ec = failure_;
    else if (!socket_.is_open())
        ec = asio::error::bad_descriptor;
    else
        ec = {};
    return !ec;
}

std::size_t ReadySocket::read_now(asio::mutable_buffer room, error_code& ec) {
    if (!usable(reading_over_, ec)) return 0;
    // Nothing read into no room, as Asio's reads: an empty read is not the end of the stream.
    if (room.size() == 0) return 0;
    if (emptied_) {
        ec = asio::error::would_block;
        return 0;
    }
    iovec part{room.data(), room.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    for (;;) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
        if (n > 0) {
            // Unknown counts as some left: the next read is tried rather than waited for.
            emptied_ = counts_left_ && left_after(message) == 0;
            return static_cast<std::size_t>(n);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            emptied_ = true;
            ec = asio::error::would_block;
            return 0;
        }
        // After a write met a reset, the kernel ends the stream behind the bytes it still had: the
        // write's error stays the cause.
        end(n == 0 ? error_code(asio::error::eof) : system_error(errno), true);
        ec = failure_;
        return 0;
    }
}

std::size_t ReadySocket::write_now(asio::const_buffer bytes, error_code& ec) {
    if (!usable(static_cast<bool>(failure_), ec)) return 0;
    if (bytes.size() == 0) return 0;
    for (;;) {
        const ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            ec = asio::error::would_block;
            return 0;
        }
        end(system_error(errno), false);
        ec = failure_;
        return 0;
    }
}

Async<std::size_t> ReadySocket::read_some(asio::mutable_buffer room, error_code& ec) {
    for (;;) {
        const std::size_t n = read_now(room, ec);
        if (ec != asio::error::would_block) co_return n;
        co_await async_wait_readable(asio::redirect_error(asio::use_awaitable, ec));
        // A wait cut short (the end or an error met elsewhere, the socket closed) goes back to
        // read_now(), which says what is left to read.
        if (ec && ec != asio::error::operation_aborted) co_return 0;
    }
}

Async<void> ReadySocket::write(asio::const_buffer bytes, error_code& ec) {
    ec = {};
    while (bytes.size() > 0) {
        const std::size_t n = write_now(bytes, ec);
        if (ec == asio::error::would_block) {
            watching_room_ = true;
            waiting_for_room_ = true;
            co_await socket_.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
            waiting_for_room_ = false;
            if (ec && ec != asio::error::operation_aborted) co_return;
            continue;
        }
        if (ec) co_return;
        bytes += n;
    }
}

}  // namespace host::transport
