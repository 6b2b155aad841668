// The TCP socket under the gateway's TLS session, read the way a quiet connection wants: one
// system call to wait and one to read for each wake.
//
// Asio's own socket reads count only the end of the stream as having emptied the socket, so after
// every wake the next read is tried at once and comes back empty: a second system call per wake.
// Waiting for readiness instead re-arms the descriptor, which costs a call as well. The read here,
// made by the loop when the socket is ready, counts a read that came back with less than it asked
// for as having emptied it: the next one is left to the loop until the socket reports bytes again,
// which its edge-triggered watch does for any that come after. It is built on the epoll reactor of
// the Boost the project is built with; elsewhere the socket reads as Asio's do.
#pragma once
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/version.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace host::transport {

namespace ready_socket_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && BOOST_VERSION == 108100

template <class Handler>
class LoopRead final : public asio::detail::reactor_op {
public:
    LoopRead(asio::detail::socket_type socket, asio::mutable_buffer buffer, Handler handler)
        : reactor_op(boost::system::error_code(), &LoopRead::perform_read, &LoopRead::finish),
          socket_(socket),
          buffer_(buffer),
          handler_(std::move(handler)) {}

private:
    static status perform_read(reactor_op* base) {
        auto* self = static_cast<LoopRead*>(base);
        if (!asio::detail::socket_ops::non_blocking_recv1(self->socket_, self->buffer_.data(), self->buffer_.size(), 0,
                                                          true, self->ec_, self->bytes_transferred_))
            return not_done;
        return !self->ec_ && self->bytes_transferred_ < self->buffer_.size() ? done_and_exhausted : done;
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

    asio::detail::socket_type socket_;
    asio::mutable_buffer buffer_;
    Handler handler_;
};

// A TCP socket that shows the loop's record of it, which the read above is queued on.
class Socket : public tcp::socket {
public:
    using tcp::socket::socket;
    asio::detail::reactor::per_descriptor_data& reactor_data() { return impl_.get_implementation().reactor_data_; }
};

// Queues the read with the loop; true once it took the handler.
template <class Handler>
bool start_loop_read(Socket& socket, asio::mutable_buffer buffer, Handler& handler) {
    auto& reactor =
        asio::use_service<asio::detail::reactor>(asio::query(socket.get_executor(), asio::execution::context));
    auto* read = new LoopRead<Handler>(socket.native_handle(), buffer, std::move(handler));
    reactor.start_op(asio::detail::reactor::read_op, socket.native_handle(), socket.reactor_data(), read, false, true);
    return true;
}

#else

using Socket = tcp::socket;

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
    void connected() { socket_.non_blocking(true); }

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
