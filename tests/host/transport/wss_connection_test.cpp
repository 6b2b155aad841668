// One WSS connection against a WebSocket server the test scripts (Beast's server side over TLS on
// 127.0.0.1, as the emulator's front is built): messages read whole however the server frames
// them, pings answered, a backlog taken in one wake, both ways of closing, and frames no server
// may send.
#include "emulator/loopback.hpp"
#include "emulator/wire/test_certificate.hpp"
#include "host/loop.hpp"
#include "host/spawn.hpp"
#include "host/transport/tls_client.hpp"
#include "host/transport/wss_connection.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using host::Async;
using host::transport::WireClosed;
using host::transport::WireError;
using host::transport::WssConnection;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The server's end of one connection, with what it read.
struct ServerEnd {
    explicit ServerEnd(tcp::socket socket, asio::ssl::context& tls) : ws(std::move(socket), tls) {
        ws.control_callback([this](beast::websocket::frame_type kind, beast::string_view payload) {
            if (kind == beast::websocket::frame_type::pong) pongs.emplace_back(payload);
        });
    }
    beast::websocket::stream<asio::ssl::stream<tcp::socket>> ws;
    std::vector<std::string> messages;  // the client's, in the order read
    std::vector<std::string> pongs;
    std::optional<int> close_code;  // the client's close frame, once read
};

class WssConnectionTest : public ::testing::Test {
protected:
    WssConnectionTest() : acceptor(loop.executor()) { port = emulator::listen_on_loopback(acceptor); }

    // Connects a client and accepts it; unless `reading` is false, the server then reads (and
    // answers control frames) until the client closes.
    void connect(host::transport::WssOptions options = {}, bool reading = true) {
        auto accept = [](WssConnectionTest& t, bool reading) -> Async<void> {
            tcp::socket socket = co_await t.acceptor.async_accept(asio::use_awaitable);
            t.server = std::make_unique<ServerEnd>(std::move(socket), t.server_tls);
            co_await t.server->ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            co_await t.server->ws.async_accept(asio::use_awaitable);
            if (reading) host::spawn(t.loop.executor(), serve(*t.server), "server reads");
        };
        host::spawn(loop.executor(), accept(*this, reading), "server accepts");
        client = loop.run_task(WssConnection::open(loop.clock(), *client_tls, "wss://127.0.0.1:" + std::to_string(port),
                                                   options),
                               10s);
        ASSERT_TRUE(loop.run_until([&] { return server != nullptr && server->ws.is_open(); }, 10s));
    }

    static Async<void> serve(ServerEnd& end) {
        for (;;) {
            beast::flat_buffer buffer;
            boost::system::error_code ec;
            co_await end.ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == beast::websocket::error::closed) end.close_code = static_cast<int>(end.ws.reason().code);
            if (ec) co_return;
            end.messages.push_back(beast::buffers_to_string(buffer.data()));
        }
    }

    // The next message as the client reads it: its bytes, and whether it was binary.
    std::pair<std::string, bool> read() {
        auto message = loop.run_task(
            [](WssConnection& c) -> Async<std::pair<std::string, bool>> {
                auto m = co_await c.read();
                co_return std::make_pair(std::string(m.bytes), m.binary);
            }(*client),
            10s);
        return message;
    }

    template <class Fn>
    void on_server(Fn fn) {
        loop.run_task(fn(server->ws), 10s);
    }

    host::EventLoop loop{host::EventLoop::Mode::real};
    emulator::wire::TestCertificate certificate = emulator::wire::make_test_certificate();
    asio::ssl::context server_tls = emulator::wire::server_context(certificate);
    std::shared_ptr<asio::ssl::context> client_tls = host::transport::tls_client_context(certificate.certificate_pem);
    tcp::acceptor acceptor;
    unsigned short port = 0;
    std::unique_ptr<ServerEnd> server;
    std::shared_ptr<WssConnection> client;
};

using ServerStream = beast::websocket::stream<asio::ssl::stream<tcp::socket>>;

}  // namespace

TEST_F(WssConnectionTest, ReadsMessagesWholeAndAnswersPingsOnTheWay) {
    connect();
    on_server([](ServerStream& ws) -> Async<void> {
        ws.auto_fragment(false);
        ws.text(true);
        co_await ws.async_write_some(false, asio::buffer(std::string_view("frag")), asio::use_awaitable);
        co_await ws.async_ping(beast::websocket::ping_data("are you there"), asio::use_awaitable);
        co_await ws.async_write_some(true, asio::buffer(std::string_view("ment")), asio::use_awaitable);
        ws.binary(true);
        co_await ws.async_write(asio::buffer(std::string_view("second")), asio::use_awaitable);
    });
    EXPECT_EQ(read(), std::make_pair(std::string("fragment"), false));
    EXPECT_EQ(read(), std::make_pair(std::string("second"), true));
    ASSERT_TRUE(loop.run_until([&] { return !server->pongs.empty(); }, 10s));
    EXPECT_EQ(server->pongs, std::vector<std::string>{"are you there"});
}

// Messages already in when the client reads come back without the loop running anything else:
// the TLS records the socket read brought are decrypted while there are any.
TEST_F(WssConnectionTest, ABacklogIsReadInOneWake) {
    connect();
    constexpr int kBacklog = 200;
    on_server([](ServerStream& ws) -> Async<void> {
        for (int i = 0; i < kBacklog; ++i) co_await ws.async_write(asio::buffer(std::to_string(i)), asio::use_awaitable);
    });
    // The bytes cross the loopback interface at once; a moment is plenty.
    std::this_thread::sleep_for(50ms);

    std::vector<std::string> got;
    host::spawn(loop.executor(), [](WssConnection& c, std::vector<std::string>& got) -> Async<void> {
        for (int i = 0; i < kBacklog; ++i) {
            auto message = co_await c.read();
            got.emplace_back(message.bytes);
        }
    }(*client, got), "client reads");
    int handlers = 0;
    while (static_cast<int>(got.size()) < kBacklog && handlers < 10 * kBacklog) {
        const auto ran = loop.context().run_one_for(1s);
        if (ran == 0) break;
        handlers += static_cast<int>(ran);
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kBacklog));
    for (int i = 0; i < kBacklog; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
    // The task's start and the one socket read (two, should the bytes straddle a read's buffer).
    EXPECT_LE(handlers, 4);
}

// A read that fills its buffer leaves bytes in the socket, and the socket will not report them
// again: the next read takes them at once rather than waiting for more to come.
TEST_F(WssConnectionTest, AMessageLargerThanAReadComesWholeWithNothingBehindIt) {
    connect();
    const std::string large = [] {
        std::string text(200 * 1024, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
        return text;
    }();
    on_server([&large](ServerStream& ws) -> Async<void> {
        co_await ws.async_write(asio::buffer(large), asio::use_awaitable);
    });
    // All of it in the client's socket before the first read.
    std::this_thread::sleep_for(50ms);
    const std::string got = read().first;
    EXPECT_EQ(got.size(), large.size());
    EXPECT_TRUE(got == large) << "the bytes came out of order";
}

// A message already in is taken without suspending; a control frame met on the way is left for
// the next read, which answers it, and nothing behind it is lost.
TEST_F(WssConnectionTest, TryReadTakesWhatIsInAndLeavesControlFramesToTheRead) {
    connect();
    on_server([](ServerStream& ws) -> Async<void> {
        for (std::string_view text : {"a", "b"}) co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
        co_await ws.async_ping(beast::websocket::ping_data("still there?"), asio::use_awaitable);
        co_await ws.async_write(asio::buffer(std::string_view("c")), asio::use_awaitable);
    });
    std::this_thread::sleep_for(50ms);

    EXPECT_FALSE(client->try_read()) << "nothing was read from the socket yet";
    EXPECT_EQ(read().first, "a");
    auto b = client->try_read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bytes, "b");
    EXPECT_FALSE(client->try_read()) << "the ping is the read's to answer";
    EXPECT_FALSE(client->try_read());
    EXPECT_EQ(read().first, "c");
    ASSERT_TRUE(loop.run_until([&] { return !server->pongs.empty(); }, 10s));
    EXPECT_EQ(server->pongs, std::vector<std::string>{"still there?"});
    EXPECT_FALSE(client->try_read());
}

TEST_F(WssConnectionTest, AServersCloseIsAnsweredAndEndsTheReadWithItsCode) {
    // The server's close reads the answer itself.
    connect({}, false);
    std::optional<boost::system::error_code> server_closed;
    host::spawn(loop.executor(), [](ServerStream& ws, std::optional<boost::system::error_code>& done) -> Async<void> {
        boost::system::error_code ec;
        co_await ws.async_close(beast::websocket::close_reason(static_cast<beast::websocket::close_code>(4000), "bye"),
                                asio::redirect_error(asio::use_awaitable, ec));
        done = ec;
    }(server->ws, server_closed), "server closes");
    try {
        read();
        FAIL() << "a message after the close";
    } catch (const WireClosed& e) {
        EXPECT_EQ(e.code(), 4000);
        EXPECT_EQ(e.reason(), "bye");
    }
    // Beast's close finishes once our answering close frame is in.
    ASSERT_TRUE(loop.run_until([&] { return server_closed.has_value(); }, 10s));
    EXPECT_FALSE(*server_closed) << server_closed->message();
    EXPECT_THROW(read(), WireClosed);
}

TEST_F(WssConnectionTest, TheClientsCloseMeetsTheServersAnswer) {
    // While a read waits: the read meets the answer.
    host::transport::WssOptions options;
    options.close_timeout = host::Duration(60.0);
    connect(options);
    std::optional<std::string> read_ended;
    host::spawn(loop.executor(), [](WssConnection& c, std::optional<std::string>& ended) -> Async<void> {
        try {
            co_await c.read();
        } catch (const WireError& e) {
            ended = e.what();
        }
    }(*client, read_ended), "client reads");
    loop.run_until_idle();
    loop.run_task(client->close(1000), 10s);
    // The read ends with the close this end began: no close by the peer to report.
    ASSERT_TRUE(read_ended);
    EXPECT_NE(read_ended->find(": closed"), std::string::npos) << *read_ended;
    EXPECT_TRUE(loop.run_until([&] { return server->close_code.has_value(); }, 10s));
    EXPECT_EQ(server->close_code, 1000);
    EXPECT_FALSE(client->is_open());

    // With no read under way the close reads until the answer comes, well within its minute.
    server.reset();
    connect(options);
    loop.run_task(client->close(4000, "resuming"), 10s);
    EXPECT_TRUE(loop.run_until([&] { return server->close_code.has_value(); }, 10s));
    EXPECT_EQ(server->close_code, 4000);
}

TEST_F(WssConnectionTest, AFrameNoServerMaySendFailsTheRead) {
    connect();
    on_server([](ServerStream& ws) -> Async<void> {
        // A masked binary frame: only clients mask.
        const std::string masked("\x82\x81\x01\x02\x03\x04x", 7);
        co_await asio::async_write(ws.next_layer(), asio::buffer(masked), asio::use_awaitable);
    });
    try {
        read();
        FAIL() << "a masked frame was read";
    } catch (const WireError& e) {
        EXPECT_NE(std::string(e.what()).find("masked"), std::string::npos) << e.what();
    }
}

// TLS 1.3 lets the server ask for new keys at any time: the client takes the server's new key on
// the way and answers with its own before its next frame, which the server then reads.
TEST_F(WssConnectionTest, AKeyUpdateTheServerAsksForIsAnsweredBeforeTheNextFrame) {
    connect();
    int key_updates_read = 0;
    SSL* server_session = server->ws.next_layer().native_handle();
    SSL_set_msg_callback_arg(server_session, &key_updates_read);
    SSL_set_msg_callback(server_session, [](int write_p, int, int content_type, const void* bytes, std::size_t size,
                                            SSL*, void* count) {
        const auto* b = static_cast<const unsigned char*>(bytes);
        if (!write_p && content_type == SSL3_RT_HANDSHAKE && size > 0 && b[0] == SSL3_MT_KEY_UPDATE)
            ++*static_cast<int*>(count);
    });
    on_server([](ServerStream& ws) -> Async<void> {
        SSL_key_update(ws.next_layer().native_handle(), SSL_KEY_UPDATE_REQUESTED);
        co_await ws.async_write(asio::buffer(std::string_view("new keys")), asio::use_awaitable);
    });
    EXPECT_EQ(read().first, "new keys");
    loop.run_task(client->write("under the new key", false), 10s);
    ASSERT_TRUE(loop.run_until([&] { return !server->messages.empty(); }, 10s));
    EXPECT_EQ(server->messages, std::vector<std::string>{"under the new key"});
    EXPECT_EQ(key_updates_read, 1);
    SSL_set_msg_callback(server_session, nullptr);  // the count ends with the test
}

// A stream that ends without the server closing the TLS session may have been cut short by
// someone else: the read fails rather than taking it for an end.
TEST_F(WssConnectionTest, AStreamEndedWithoutTheSessionsCloseFailsTheRead) {
    connect({}, false);
    server->ws.next_layer().next_layer().shutdown(tcp::socket::shutdown_send);
    try {
        read();
        FAIL() << "a message after the end";
    } catch (const WireError& e) {
        EXPECT_NE(std::string(e.what()).find("stream truncated"), std::string::npos) << e.what();
    }
    EXPECT_THROW(read(), WireError);
}
