// The socket under the gateway's TLS session, over a plain loopback TCP connection whose other end
// the test holds as a bare descriptor: reads that know when they emptied the socket, and one state
// of the connection that every read and write meets at once. Each case runs twice: with the
// kernel saying how much each read left (TCP_INQ), and without, as on a kernel that cannot.
#include "host/loop.hpp"
#include "host/spawn.hpp"
#include "host/transport/ready_socket.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

namespace ready_socket_test {

using namespace std::chrono_literals;
using host::Async;
using host::transport::ReadySocket;
using error_code = boost::system::error_code;
namespace asio = boost::asio;

// A read waits two seconds at most for what it is after; one met at once comes back well inside a
// second however loaded the machine (a sanitized build on a busy CI runner takes a tenth at times).
constexpr double kAtOnce = 1.0;

class WssReadySocketTest : public ::testing::TestWithParam<bool> {
protected:
    WssReadySocketTest() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
        socket.socket().connect(
            asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), ntohs(address.sin_port)));
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        socket.connected();
        // As on a kernel that cannot say what a read left.
        if (!counted()) {
            const int off = 0;
            ::setsockopt(socket.socket().native_handle(), IPPROTO_TCP, TCP_INQ, &off, sizeof off);
        }
    }
    ~WssReadySocketTest() override {
        if (peer >= 0) ::close(peer);
        error_code ignored;
        socket.socket().close(ignored);
        loop.run_until_idle();
    }

    bool counted() const { return GetParam(); }

    // Until the bytes or the end the peer sent are in the socket.
    void arrived() {
        pollfd in{socket.socket().native_handle(), POLLIN | POLLRDHUP, 0};
        ASSERT_EQ(::poll(&in, 1, 2000), 1);
    }
    void peer_writes(const std::string& bytes) {
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void peer_resets() {
        const linger at_once{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
        ::close(peer);
        peer = -1;
    }

    // What read_now() gives into a room of 64 bytes: the bytes, or the error's message.
    std::string read_now() {
        error_code ec;
        const std::size_t n = socket.read_now(asio::buffer(room), ec);
        return ec ? "error: " + ec.message() : std::string(room.data(), n);
    }
    // What read_some() gives, and how long it took.
    std::string read_some(double& seconds) {
        const auto start = std::chrono::steady_clock::now();
        auto out = std::make_shared<std::string>("still waiting");
        host::spawn(loop.executor(), [](ReadySocket& s, std::array<char, 64>& room, std::shared_ptr<std::string> out) -> Async<void> {
            error_code ec;
            const std::size_t n = co_await s.read_some(asio::buffer(room), ec);
            *out = ec ? "error: " + ec.message() : std::string(room.data(), n);
        }(socket, room, out), "read");
        loop.run_until([&] { return *out != "still waiting"; }, 2s);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return *out;
    }
    std::string write_now(const std::string& bytes) {
        error_code ec;
        const std::size_t n = socket.write_now(asio::buffer(bytes), ec);
        return ec ? "error: " + ec.message() : std::to_string(n);
    }

    host::EventLoop loop{host::EventLoop::Mode::real};
    ReadySocket socket{loop.executor()};
    int peer = -1;
    std::array<char, 64> room{};
};

// A read that emptied the socket (the kernel said nothing was left) leaves the next to the loop:
// bytes that came since are read once the loop reports them, not tried for before. Where the
// kernel cannot say, the next read is tried at once.
TEST_P(WssReadySocketTest, AReadThatEmptiedTheSocketLeavesTheNextToTheLoop) {
    peer_writes("first");
    arrived();
    EXPECT_EQ(read_now(), "first");
    peer_writes("second");
    arrived();
    if (counted()) {
        EXPECT_EQ(read_now(), "error: " + error_code(asio::error::would_block).message());
        double seconds = 0;
        EXPECT_EQ(read_some(seconds), "second");
        EXPECT_LT(seconds, kAtOnce);
    } else {
        EXPECT_EQ(read_now(), "second");
    }
    EXPECT_EQ(read_now(), "error: " + error_code(asio::error::would_block).message());
}

// The peer's FIN behind its last bytes: the bytes, then the end at once; from then on every read
// and write meets the end without a system call.
TEST_P(WssReadySocketTest, APeersEndBehindItsLastBytesIsMetAtOnceAndStays) {
    peer_writes("last");
    ::shutdown(peer, SHUT_WR);
    arrived();
    EXPECT_EQ(read_now(), "last");
    double seconds = 0;
    const std::string end = "error: " + error_code(asio::error::eof).message();
    EXPECT_EQ(read_some(seconds), end);
    EXPECT_LT(seconds, kAtOnce);
    EXPECT_EQ(socket.failure(), asio::error::eof);
    EXPECT_EQ(read_now(), end);
    EXPECT_EQ(write_now("more"), end);
}

// A reset behind the last bytes: the read after them waits for the loop, which reports the reset
// it already saw at once; then every write fails with it too.
TEST_P(WssReadySocketTest, AResetBehindTheLastBytesIsMetAtOnceByTheNextReadAndEveryWrite) {
    peer_writes("last");
    peer_resets();
    arrived();
    EXPECT_EQ(read_now(), "last");
    double seconds = 0;
    const std::string reset = "error: " + error_code(ECONNRESET, asio::error::get_system_category()).message();
    EXPECT_EQ(read_some(seconds), reset);
    EXPECT_LT(seconds, kAtOnce);
    EXPECT_EQ(write_now("more"), reset);
    EXPECT_EQ(read_now(), reset);
}

// The reset met by a write first (the kernel reports it once, to that write): writing is over at
// once, but the bytes the peer sent ahead of the reset are still read; then the reads end with
// the write's error at once rather than waiting for news the kernel will not give again.
TEST_P(WssReadySocketTest, AResetAWriteMetEndsWritingAndLeavesTheReadsTheBytesAheadOfIt) {
    peer_writes("last");
    peer_resets();
    arrived();
    const std::string reset = "error: " + error_code(ECONNRESET, asio::error::get_system_category()).message();
    EXPECT_EQ(write_now("pong"), reset);
    EXPECT_EQ(write_now("pong"), reset);
    EXPECT_EQ(read_now(), "last");
    double seconds = 0;
    EXPECT_EQ(read_some(seconds), reset);
    EXPECT_LT(seconds, kAtOnce);
    EXPECT_EQ(read_now(), reset);
}

// A read waiting for the socket when another operation finds the connection broken (a TLS session
// that failed) ends at once with that failure.
TEST_P(WssReadySocketTest, AWaitingReadMeetsAFailureFoundElsewhereAtOnce) {
    auto out = std::make_shared<std::string>("still waiting");
    host::spawn(loop.executor(), [](ReadySocket& s, std::array<char, 64>& room, std::shared_ptr<std::string> out) -> Async<void> {
        error_code ec;
        co_await s.read_some(asio::buffer(room), ec);
        *out = ec ? ec.message() : "bytes";
    }(socket, room, out), "read");
    loop.run_for(50ms);
    EXPECT_EQ(*out, "still waiting");
    const error_code broken(asio::error::connection_aborted);
    socket.fail(broken);
    EXPECT_TRUE(loop.run_until([&] { return *out != "still waiting"; }, 1s));
    EXPECT_EQ(*out, broken.message());
    EXPECT_EQ(write_now("x"), "error: " + broken.message());
}

INSTANTIATE_TEST_SUITE_P(TheKernelCountsOrNot, WssReadySocketTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Counted") : std::string("Uncounted");
                         });

}  // namespace ready_socket_test
