// The TCP socket under the gateway's TLS session: the one record of the connection's state, which
// every read and write consults first, and reads that cost a quiet connection one read a wake, all
// through public interfaces (Asio's socket, its async_wait, and the kernel's calls).
//
// The state: open; or the first end or error any read or write met (or a layer above reported, as
// a TLS session that failed), which ends writing; and whether reading is over too. A read's end or
// error, or a failure found above, ends both: every later read and write fails with it at once,
// without a system call. A write's error ends writing alone: Linux still hands out the bytes the
// peer sent ahead of a reset, so the reads go on to the kernel (a read waiting for the socket is
// woken to try) until they meet the end or an error themselves, and then report the write's error
// as the cause. So no operation ever waits for news the kernel has already given (the kernel
// reports an error once, to whichever call meets it first, and the loop reports a descriptor's
// readiness once), and nothing the peer sent before its end is lost to a write that met it first.
//
// Reads: Asio's own socket reads count only the end of the stream as having emptied the socket, so
// after every wake the next read is tried at once and comes back empty, a second system call per
// wake. The reads here have the kernel say with the bytes how many are left (TCP_INQ, a FIN
// counting as one): a read that left none emptied the socket, and the next one waits for the loop
// to report the socket readable rather than trying. Where the kernel cannot say, no read counts as
// having emptied it, and the next one is tried first, as with Asio's.
//
// Waiting: through the socket's async_wait, which asks the loop afresh each time (on epoll, the
// descriptor re-armed: one call a wait), so readiness or an error that came before the wait (a
// reset that arrived with the last bytes) is reported at once. Its completion goes through the
// awaiting handler's associated executor as any of Asio's. Once a write has waited for room the
// loop goes on watching for room, and each re-armed read wait would be reported at once for the
// room an idle socket always has: a wake for nothing at every read. So the first read wait after
// the write that waited is done hands the socket to the loop afresh, watched for reads alone.
#pragma once
#include "host/async.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <utility>

namespace host::transport {

class ReadySocket {
public:
    using tcp = boost::asio::ip::tcp;
    using executor_type = tcp::socket::executor_type;
    using error_code = boost::system::error_code;

    explicit ReadySocket(const executor_type& executor) : socket_(executor) {}

    // Once the socket is connected: watched by the loop for what reads need, non-blocking, and
    // each read told how much is left. Throws boost::system::system_error.
    void connected();

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& socket() { return socket_; }

    // Empty while the connection is open; else the first end or error met (eof when the peer ended
    // its stream): writing is over.
    const error_code& failure() const { return failure_; }
    // Empty while reads still go to the kernel; else why reading is over (failure()).
    error_code read_failure() const { return reading_over_ ? failure_ : error_code(); }
    // The connection is broken for a reason a layer above found (a TLS session that failed): every
    // later read and write fails with `why`. The first end or error stays the cause.
    void fail(error_code why);

    // What the socket holds now, without waiting: the bytes read into `room` (up to its size); or
    // 0 with would_block when nothing is in, or when the last read emptied the socket and the loop
    // has not reported it readable since (no system call is made then); or 0 with read_failure()
    // once reading is over.
    std::size_t read_now(boost::asio::mutable_buffer room, error_code& ec);
    // What the socket takes of `bytes` now, without waiting: the bytes written; or 0 with
    // would_block when it takes none, or with failure() once writing is over.
    std::size_t write_now(boost::asio::const_buffer bytes, error_code& ec);

    // Waits until the loop reports the socket readable (or in error, or ended); the read after it
    // is tried whatever the last one said. Ends early with operation_aborted when a write or a
    // layer above meets the end or an error, and once the socket is closed.
    template <class Token>
    auto async_wait_readable(Token&& token) {
        emptied_ = false;
        if (watching_room_ && !waiting_for_room_) watch_reads_alone();
        return socket_.async_wait(tcp::socket::wait_read, std::forward<Token>(token));
    }

    // read_now(), waiting for the socket as needed: some bytes, or 0 and why nothing more comes.
    // One reader at a time.
    Async<std::size_t> read_some(boost::asio::mutable_buffer room, error_code& ec);
    // write_now() until every byte is written, waiting for the socket as needed; `ec` says why
    // not when they could not be. One writer at a time.
    Async<void> write(boost::asio::const_buffer bytes, error_code& ec);

private:
    // Whether a read or a write may go to the socket, `over` saying whether reading (or writing)
    // is over; when not, `ec` says why (the state, or a socket closed here).
    bool usable(bool over, error_code& ec) const;
    // The first end or error is the cause; a read's, or one found above, ends reading too. A read
    // or write waiting for the socket meets it (a read waiting goes on to the kernel) at once
    // rather than when (or if) the socket next stirs.
    void end(error_code why, bool reading_too);
    // Hands the socket to the loop afresh, watched for what reads need; false, the socket closed,
    // when the loop refuses it.
    bool watch_reads_alone(error_code& ec);
    void watch_reads_alone();

    tcp::socket socket_;
    tcp protocol_ = tcp::v4();
    error_code failure_;
    bool reading_over_ = false;
    bool emptied_ = false;           // the last read left nothing in the socket
    bool counts_left_ = false;       // the kernel says with each read how much is left
    bool watching_room_ = false;     // the loop watches the socket for room to write too
    bool waiting_for_room_ = false;  // a write waits for room now
};

}  // namespace host::transport
