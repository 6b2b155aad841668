// The TCP socket under the gateway's TLS session, read the way a quiet connection wants: one
// system call to wait and one to read for each wake.
//
// Asio's own socket reads count only the end of the stream as having emptied the socket, so after
// every wake the next read is tried at once and comes back empty: a second system call per wake.
// Waiting for readiness instead re-arms the descriptor, which costs a call as well. The read here,
// made by the loop when the socket is ready, has the kernel say with the bytes how many are left
// (TCP_INQ): a read that left none emptied the socket, and the next one is left to the loop until
// the socket reports bytes again, which its edge-triggered watch does for any that come after.
//
// The peer's end may come in the same wake as its last bytes, and then the socket never reports it
// on its own. A FIN counts among what is left, so the read after the last bytes is tried at once
// and meets it. An error (a reset) does not; but the loop notes, in its record of the socket, any
// error or hang-up it saw there, and each read looks at that note first: when there is one, reads
// are tried at once until one meets the end. All of it is built on the epoll reactor of the Boost
// the project is built with; elsewhere the socket reads as Asio's do.
#pragma once
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/version.hpp>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace host::transport {

namespace ready_socket_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && BOOST_VERSION == 108100 && \
    defined(TCP_INQ)
#define HOST_READY_SOCKET_ON_THE_REACTOR 1

using asio::detail::reactor;
using asio::detail::reactor_op;

// A TCP socket that shows the loop's record of it, which the reads below are queued on.
class Socket : public tcp::socket {
public:
    using tcp::socket::socket;
    reactor::per_descriptor_data& reactor_data() { return impl_.get_implementation().reactor_data_; }
    // The loop saw an error or a hang-up on the socket that no read has met yet.
    bool hung_up = false;
};

// Once connected: the kernel says with each read how many bytes are left. Where it cannot, no read
// counts as having emptied the socket, as Asio's reads do not.
inline void count_what_is_left(Socket& socket) {
    const int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

// Whether the loop saw an error or a hang-up on the socket since this was last asked (ready_socket.cpp).
bool take_hang_up(Socket& socket);

template <class Handler>
class LoopRead final : public reactor_op {
public:
    LoopRead(Socket& socket, asio::mutable_buffer buffer, Handler handler)
        : reactor_op(boost::system::error_code(), &LoopRead::perform_read, &LoopRead::finish),
          descriptor_(socket.native_handle()),
          buffer_(buffer),
          handler_(std::move(handler)) {}

    void start(reactor& loop, Socket& socket) {
        if (take_hang_up(socket)) socket.hung_up = true;
        if (socket.hung_up) {
            // Tried at once, as the loop would not report the end again.
            if (perform_read(this) != not_done) {
                loop.post_immediate_completion(this, false);
                return;
            }
            // Nothing was held after all.
            socket.hung_up = false;
        }
        loop.start_op(reactor::read_op, descriptor_, socket.reactor_data(), this, false, true);
    }

private:
    static status perform_read(reactor_op* base) {
        auto* self = static_cast<LoopRead*>(base);
        iovec part{self->buffer_.data(), self->buffer_.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        for (;;) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(self->descriptor_, &message, MSG_DONTWAIT);
            if (n > 0) {
                self->ec_ = boost::system::error_code();
                self->bytes_transferred_ = static_cast<std::size_t>(n);
                return left_after(message) == 0 ? done_and_exhausted : done;
            }
            self->bytes_transferred_ = 0;
            if (n == 0) {
                self->ec_ = asio::error::eof;
                return done;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
            self->ec_ = boost::system::error_code(errno, asio::error::get_system_category());
            return done;
        }
    }

    // The bytes the kernel said were left, a FIN counting as one; unknown counts as some.
    static int left_after(msghdr& message) {
        for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
            if (part->cmsg_level != IPPROTO_TCP || part->cmsg_type != TCP_CM_INQ) continue;
            int left = 1;
            std::memcpy(&left, CMSG_DATA(part), sizeof left);
            return left;
        }
        return 1;
    }

    // `owner` is null when the loop is torn down with the read still waiting: the handler is
    // dropped unheard, as Asio drops its own.
    static void finish(void* owner, asio::detail::scheduler_operation* base, const boost::system::error_code&,
                       std::size_t) {
        std::unique_ptr<LoopRead> self(static_cast<LoopRead*>(base));
        if (!owner) return;
        Handler handler = std::move(self->handler_);
        const boost::system::error_code ec = self->ec_;
        const std::size_t n = self->bytes_transferred_;
        self.reset();
        // The loop runs this: the handler's executor is the loop's own.
        std::move(handler)(ec, n);
    }

    int descriptor_;
    asio::mutable_buffer buffer_;
    Handler handler_;
};

// Queues the read with the loop; true once it took the handler.
template <class Handler>
bool start_loop_read(Socket& socket, asio::mutable_buffer buffer, Handler& handler) {
    auto& loop = asio::use_service<reactor>(asio::query(socket.get_executor(), asio::execution::context));
    (new LoopRead<Handler>(socket, buffer, std::move(handler)))->start(loop, socket);
    return true;
}

#else

using Socket = tcp::socket;

inline void count_what_is_left(Socket&) {}

template <class Handler>
bool start_loop_read(Socket&, asio::mutable_buffer, Handler&) {
    return false;
}

#endif

}  // namespace ready_socket_detail

// The socket the gateway's TLS session reads: once connected, non-blocking, and read by the loop.
class ReadySocket {
public:
    using tcp = boost::asio::ip::tcp;
    using executor_type = tcp::socket::executor_type;

    explicit ReadySocket(const executor_type& executor) : socket_(executor) {}

    // Once the socket is connected: the loop's reads need it non-blocking.
    void connected() {
        socket_.non_blocking(true);
        ready_socket_detail::count_what_is_left(socket_);
    }

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& socket() { return socket_; }

    template <class Handler>
    auto async_read_some(boost::asio::mutable_buffer buffer, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer buffer) { start_read(buffer, handler); }, handler, buffer);
    }

private:
    template <class Handler>
    void start_read(boost::asio::mutable_buffer buffer, Handler& handler) {
        // An empty read completes at once, as Asio's do; before the socket is connected the reads
        // are Asio's.
        if (buffer.size() > 0 && socket_.is_open() && socket_.non_blocking() &&
            ready_socket_detail::start_loop_read(socket_, buffer, handler))
            return;
        socket_.async_read_some(buffer, std::move(handler));
    }

    ready_socket_detail::Socket socket_;
};

}  // namespace host::transport
