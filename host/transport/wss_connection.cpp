#include "host/transport/wss_connection.hpp"

#include "host/async_lock.hpp"
#include "host/base64.hpp"
#include "host/socket_deadline.hpp"
#include "host/transport/loopback_time.hpp"
#include "host/transport/read_turn.hpp"
#include "host/transport/tls_channel.hpp"
#include "host/transport/tls_client.hpp"
#include "host/transport/watchdog.hpp"
#include "host/transport/websocket_frames.hpp"
#include "host/url.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/rand.h>

#include <array>
#include <sstream>

namespace host::transport {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using websocket::Opcode;

// The most plaintext a TLS record carries.
constexpr std::size_t kRecordRoom = 16 * 1024;
// The upgrade's answer carries no body worth reading; a refusal's is cut short.
constexpr std::size_t kLargestUpgradeAnswer = 16 * 1024;
// What one read of the upgrade's answer takes; the frames behind it stay in the session.
constexpr std::size_t kUpgradeRead = 4 * 1024;
// A frame written past this size gives its room back once written.
constexpr std::size_t kLargeFrame = 1024 * 1024;

struct WssUrl {
    std::string host;         // without brackets for an IPv6 literal
    std::string port;         // decimal
    std::string host_header;  // host[:port] as the upgrade request names it
    std::string target;       // path and query
};

// wss://host[:port][/path][?query]; errors never repeat the query, which may carry secrets.
WssUrl parse_wss_url(const std::string& text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) throw WireError("malformed gateway URL: whitespace or control character");
    auto parsed = parse_url(text);
    if (!parsed) throw WireError("malformed gateway URL: not an absolute URL");
    boost::urls::url_view u = *parsed;
    if (u.scheme() != "wss") throw WireError("malformed gateway URL: the scheme is not wss");
    if (u.has_userinfo()) throw WireError("malformed gateway URL: user information");
    WssUrl out;
    out.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.encoded_host_address())
                                                             : std::string(u.encoded_host());
    if (out.host.empty()) throw WireError("malformed gateway URL: no host");
    out.port = "443";
    if (u.has_port() && !u.port().empty()) {
        if (u.port().size() > 5 || u.port_number() == 0) throw WireError("malformed gateway URL: bad port");
        out.port = std::to_string(u.port_number());
    }
    out.host_header = std::string(u.encoded_host_and_port());
    out.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
    return out;
}

template <std::size_t N>
std::array<unsigned char, N> random_bytes() {
    std::array<unsigned char, N> out{};
    if (RAND_bytes(out.data(), static_cast<int>(N)) != 1) throw WireError("no random bytes for the WebSocket");
    return out;
}

}  // namespace

WireClosed::WireClosed(int code, std::string reason)
    : std::runtime_error("closed with " + std::to_string(code) + (reason.empty() ? "" : " (" + reason + ")")),
      code_(code),
      reason_(std::move(reason)) {}

struct WssConnection::Impl {
    Impl(Clock& clock, asio::ssl::context& context, WssOptions options)
        : clock(clock),
          options(options),
          resolver(clock.executor()),
          tls(clock.executor(), context),
          frames(options.max_frame),
          turn(clock),
          writing(clock.executor()) {}
    tcp::socket& socket() { return tls.socket(); }

    // The records the TLS session already holds (read from the socket with an earlier record)
    // decrypted into the frame buffer, without a turn of the loop or a system call: a backlog is
    // taken whole in one wake. False when it holds none, or only part of one.
    bool decrypt_buffered();
    // Writes one frame; frames never interleave. False when a close is under way and the frame
    // is not one that may follow it (the close once this end's is sent, a message once the
    // peer's came): nothing is written. Throws WireError; a write that failed ends writing alone
    // (the socket keeps why): the reads go on to what the peer sent before the end.
    Async<bool> send(Opcode opcode, std::string_view payload);
    // Reading failed (a read, the TLS session or the socket met the end or an error): the first
    // failure is the state, thrown by every later read and write.
    [[noreturn]] void fail(WireError why) {
        if (!broken) broken = std::move(why);
        turn.reading_over();
        throw *broken;
    }
    // A failure the TLS channel or the socket reported.
    WireError error(const boost::system::error_code& ec) const {
        return WireError(where + ": " + ec.message(), TlsChannel::is_peer_alert(ec));
    }
    [[noreturn]] void fail(const boost::system::error_code& ec) { fail(error(ec)); }
    // After the peer's close frame: answers it with the same code unless this end closed first,
    // then closes the TLS session and the socket, which the peer waits for before it lets the
    // connection go.
    Async<void> finish_close();

    Clock& clock;
    WssOptions options;
    tcp::resolver resolver;
    TlsChannel tls;
    std::string where;  // "wss://host:port", for errors

    websocket::FrameReader frames;
    std::optional<websocket::FrameReader::Item> held;  // a control frame try_read() left to read()
    ReadTurn turn;
    std::optional<websocket::CloseReason> peer_close;  // the close frame that came
    bool peer_closed_first = false;                    // rather than answering this end's
    std::optional<WireError> broken;                   // reading failed: why

    AsyncLock writing;  // the caller's frames, pongs and the close, one at a time
    bool close_sent = false;
    std::string out;  // the frame being written
};

bool WssConnection::Impl::decrypt_buffered() {
    bool any = false;
    // Every whole record at once: the session's code runs once for a backlog rather than in turn
    // with the frames' and the caller's, which would push it out of the cache for each record.
    // A partial record waits for the ordinary read, which also reports any failure.
    for (;;) {
        auto room = frames.prepare(kRecordRoom);
        const std::size_t n = tls.read_buffered(asio::buffer(room.data, room.size));
        if (n == 0) return any;
        frames.commit(n);
        any = true;
    }
}

Async<bool> WssConnection::Impl::send(Opcode opcode, std::string_view payload) {
    auto guard = co_await lock_guard(writing);
    if (close_sent || (peer_close && opcode != Opcode::close)) co_return false;
    if (broken) throw *broken;
    if (opcode == Opcode::close) close_sent = true;
    if (out.capacity() > kLargeFrame) std::string().swap(out);
    out.clear();
    websocket::append_client_frame(out, opcode, payload, random_bytes<4>());
    boost::system::error_code ec;
    co_await tls.write(out, ec);
    if (ec) throw error(ec);
    co_return true;
}

Async<void> WssConnection::Impl::finish_close() {
    // The answers come from the peer's protocol machinery: virtual time waits for them (for a
    // while), and a peer that never gives them is cut off after the close time-out.
    RealIoGuard hold(clock, options.virtual_grace);
    Watchdog limit(clock, options.close_timeout, [this] {
        boost::system::error_code ignored;
        socket().close(ignored);
    });
    if (!close_sent) {
        const std::string answer = websocket::close_payload(peer_close->code, std::string_view());
        try {
            co_await send(Opcode::close, answer);
        } catch (const WireError&) {
        }
    }
    {
        // Nothing is written after the session's close.
        auto guard = co_await lock_guard(writing);
        co_await tls.shutdown();
    }
    boost::system::error_code ignored;
    socket().close(ignored);
}

namespace {

// The HTTP upgrade (RFC 6455, section 4.1), its answer checked; the frames the server wrote
// right behind its answer go to the frame reader.
Async<void> upgrade(WssConnection::Impl& m, const WssUrl& u) {
    const auto nonce = random_bytes<16>();
    const std::string key = base64_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
    http::request<http::empty_body> request{http::verb::get, u.target, 11};
    request.set(http::field::host, u.host_header);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, key);
    request.set(http::field::sec_websocket_version, "13");
    std::ostringstream text;
    text << request;
    boost::system::error_code ec;
    co_await m.tls.write(text.str(), ec);
    if (ec) throw boost::system::system_error(ec);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kLargestUpgradeAnswer);
    while (!parser.is_done()) {
        if (buffer.size() > 0) {
            buffer.consume(parser.put(buffer.data(), ec));
            if (!ec) continue;
            if (ec != http::error::need_more) throw boost::system::system_error(ec);
            ec = {};
        }
        const std::size_t n = co_await m.tls.read_some(buffer.prepare(kUpgradeRead), ec);
        if (ec) throw boost::system::system_error(ec);
        buffer.commit(n);
    }
    const auto& answer = parser.get();
    if (answer.result() != http::status::switching_protocols)
        throw WireError(m.where + ": the WebSocket upgrade was refused with " + std::to_string(answer.result_int()));
    if (!beast::iequals(answer[http::field::upgrade], "websocket") ||
        !http::token_list(answer[http::field::connection]).exists("upgrade") ||
        answer[http::field::sec_websocket_accept] != websocket::accept_key(key))
        throw WireError(m.where + ": the WebSocket upgrade was answered wrongly");
    // The request named none: frames under an extension, or a subprotocol's messages, would be
    // read as what they are not.
    if (answer.count(http::field::sec_websocket_extensions) > 0)
        throw WireError(m.where + ": the WebSocket upgrade was answered with an extension never asked for");
    if (answer.count(http::field::sec_websocket_protocol) > 0)
        throw WireError(m.where + ": the WebSocket upgrade was answered with a subprotocol never asked for");
    const auto rest = buffer.cdata();
    m.frames.append(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
}

}  // namespace

WssConnection::WssConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WssConnection::~WssConnection() = default;

Async<std::shared_ptr<WssConnection>> WssConnection::open(Clock& clock, asio::ssl::context& tls, std::string url,
                                                          WssOptions options) {
    const WssUrl u = parse_wss_url(url);
    auto connection = std::make_shared<WssConnection>(std::make_unique<Impl>(clock, tls, options));
    Impl& m = *connection->impl_;
    m.where = "wss://" + u.host_header;
    std::weak_ptr<WssConnection> weak = connection;
    const char* phase = "resolving the host";
    boost::system::error_code failure;
    bool timed_out = false;
    {
        Watchdog limit(clock, options.connect_timeout, [weak] {
            if (auto c = weak.lock()) c->abort();
        });
        RealIoGuard hold(clock, options.virtual_grace);
        try {
            auto endpoints = co_await m.resolver.async_resolve(u.host, u.port, asio::use_awaitable);
            phase = "connecting";
            co_await asio::async_connect(m.socket(), endpoints, asio::use_awaitable);
            m.tls.next_layer().connected();
            m.socket().set_option(tcp::no_delay(true));
            phase = "the TLS handshake";
            if (!expect_peer(m.tls.native_handle(), u.host))
                throw WireError(m.where + ": cannot set the TLS server name");
            co_await m.tls.handshake();
            phase = "the WebSocket upgrade";
            co_await upgrade(m, u);
        } catch (const boost::system::system_error& e) {
            failure = e.code();
        }
        timed_out = limit.expired();
    }
    if (timed_out) throw WireError(m.where + ": timed out during " + phase);
    if (failure)
        throw WireError(m.where + ": " + phase + " failed: " + failure.message(), TlsChannel::is_peer_alert(failure));
    co_return connection;
}

namespace {

using Impl = WssConnection::Impl;
using Message = WssConnection::Message;

// The next message, read by whoever holds the read turn (a caller's read, or a close reading for
// its answer): pings answered on the way, the peer's close answered and thrown as WireClosed, any
// failure thrown as WireError.
Async<Message> read_in_turn(Impl& m) {
    if (m.peer_close && m.peer_closed_first) throw WireClosed(m.peer_close->code, m.peer_close->reason);
    if (m.broken) throw *m.broken;
    if (m.peer_close || !m.socket().is_open()) throw WireError(m.where + ": closed");
    for (;;) {
        std::optional<websocket::FrameReader::Item> item = std::exchange(m.held, std::nullopt);
        std::string failure;
        try {
            if (!item) item = m.frames.next();
        } catch (const websocket::ProtocolError& e) {
            failure = e.what();
        }
        if (!failure.empty()) m.fail(WireError(m.where + ": " + failure));
        if (item && item->kind == websocket::FrameReader::Item::message) co_return Message{item->payload, item->binary};
        if (item && item->kind == websocket::FrameReader::Item::ping) {
            const std::string payload(item->payload);
            try {
                co_await m.send(Opcode::pong, payload);
            } catch (const WireError&) {
                // Writing is over; the reads go on to the end, the messages already sent first.
            }
            continue;
        }
        if (item) {
            try {
                m.peer_close = websocket::read_close(item->payload);
            } catch (const websocket::ProtocolError& e) {
                failure = e.what();
            }
            if (!failure.empty()) m.fail(WireError(m.where + ": " + failure));
            m.peer_closed_first = !m.close_sent;
            co_await m.finish_close();
            m.turn.reading_over();
            if (!m.peer_closed_first) throw WireError(m.where + ": closed");
            throw WireClosed(m.peer_close->code, m.peer_close->reason);
        }
        if (m.decrypt_buffered()) continue;
        if (const auto why = m.tls.read_failure()) m.fail(why);
        // The wake's one socket read: at once when the socket may hold bytes, else once the loop
        // reports it readable.
        ReadySocket& socket = m.tls.next_layer();
        const auto room = m.tls.receive_room();
        boost::system::error_code ec;
        std::size_t n = socket.read_now(room, ec);
        if (ec == asio::error::would_block) n = co_await socket.read_some(room, ec);
        acknowledge_now(m.clock, m.socket());
        m.tls.received(n, ec);
    }
}

// This end's close is sent and it holds the read turn: reads until the peer's answer comes, or
// until a read begins and is handed the next message and the turn.
Async<void> read_for_the_answer(Impl& m, ReadTurn::CloseRead& turn) {
    // What comes before the answer is nobody's until a read begins: then it is that read's.
    for (;;) {
        const Message message = co_await read_in_turn(m);
        if (turn.hand_over(message)) co_return;
    }
}

}  // namespace

Async<WssConnection::Message> WssConnection::read() {
    Impl& m = *impl_;
    ReadTurn::Read turn(m.turn);
    if (turn.behind_close()) {
        // Valid until the next read, as any message: nothing has read since.
        const std::optional<Message> handed = co_await turn.handed_over(m.options.close_timeout);
        if (handed) co_return *handed;
    }
    const Message message = co_await read_in_turn(m);
    co_return message;
}

std::optional<WssConnection::Message> WssConnection::try_read() {
    Impl& m = *impl_;
    if (m.turn.taken() || m.held || m.peer_close || m.broken || !is_open()) return std::nullopt;
    for (;;) {
        std::optional<websocket::FrameReader::Item> item;
        try {
            item = m.frames.next();
        } catch (const websocket::ProtocolError&) {
            // Nothing was taken: read() meets the same bytes and fails the connection.
            return std::nullopt;
        }
        if (item && item->kind == websocket::FrameReader::Item::message) return Message{item->payload, item->binary};
        if (item) {
            m.held = item;
            return std::nullopt;
        }
        if (!m.decrypt_buffered()) return std::nullopt;
    }
}

Async<void> WssConnection::write(std::string_view bytes, bool binary) {
    Impl& m = *impl_;
    RealIoGuard hold(m.clock, m.options.virtual_grace);
    const bool sent = co_await m.send(binary ? Opcode::binary : Opcode::text, bytes);
    if (sent) co_await until_delivered(m.clock, m.socket(), m.options.virtual_grace);
}

Async<void> WssConnection::close(int code, std::string reason, std::optional<Duration> limit_after) {
    Impl& m = *impl_;
    if (is_open() && !m.peer_close && !m.broken) {
        const Duration limit_for = limit_after.value_or(m.options.close_timeout);
        // The limit is disarmed before this returns, and the caller keeps the connection alive
        // while it waits.
        Watchdog limit(m.clock, limit_for, [this] { abort(); });
        RealIoGuard hold(m.clock, m.options.virtual_grace);
        const std::string frame = websocket::close_payload(code, reason);
        try {
            // Another close was sent first: nothing is left for this one to wait for.
            const bool sent = co_await m.send(Opcode::close, frame);
            if (!sent) throw WireError(m.where + ": closing");
            // The peer answers with its own close frame: the read in progress meets it, or this
            // reads until it comes, or until a read begins and takes the reading on.
            {
                ReadTurn::CloseRead turn(m.turn);
                if (turn.holds()) co_await read_for_the_answer(m, turn);
            }
            if (!m.peer_close && !m.broken) co_await m.turn.wait_reading_over(limit_for);
        } catch (const WireError&) {
        } catch (const WireClosed&) {
        }
    }
    abort();
}

void WssConnection::abort() {
    boost::system::error_code ignored;
    impl_->resolver.cancel();
    impl_->socket().close(ignored);
}

bool WssConnection::is_open() const { return impl_->socket().is_open(); }

}  // namespace host::transport
