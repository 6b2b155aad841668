#include "host/transport/wss_connection.hpp"

#include "host/socket_deadline.hpp"
#include "host/transport/loopback_time.hpp"
#include "host/transport/watchdog.hpp"
#include "host/url.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>

namespace host::transport {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct WssUrl {
    std::string host;         // without brackets for an IPv6 literal
    std::string port;         // decimal
    std::string host_header;  // host[:port] as the upgrade request names it
    std::string target;       // path and query
};

bool ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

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

}  // namespace

WireClosed::WireClosed(int code, std::string reason)
    : std::runtime_error("closed with " + std::to_string(code) + (reason.empty() ? "" : " (" + reason + ")")),
      code_(code),
      reason_(std::move(reason)) {}

struct WssConnection::Impl {
    Impl(Clock& clock, ssl::context& tls, WssOptions options)
        : clock(clock), options(options), resolver(clock.executor()), ws(clock.executor(), tls) {}
    tcp::socket& socket() { return beast::get_lowest_layer(ws); }

    Clock& clock;
    WssOptions options;
    tcp::resolver resolver;
    websocket::stream<ssl::stream<tcp::socket>> ws;
    beast::flat_buffer buffer;
    std::string where;  // "wss://host:port", for errors
};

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
            m.socket().set_option(tcp::no_delay(true));
            phase = "the TLS handshake";
            auto& stream = m.ws.next_layer();
            // Servers pick their certificate by the name sent here; IP literals are never sent.
            if (!ip_literal(u.host) && !SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str()))
                throw WireError(m.where + ": cannot send the TLS server name");
            stream.set_verify_mode(ssl::verify_peer);
            stream.set_verify_callback(ssl::host_name_verification(u.host));
            co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
            phase = "the WebSocket upgrade";
            m.ws.read_message_max(options.max_frame);
            m.ws.auto_fragment(false);
            co_await m.ws.async_handshake(u.host_header, u.target, asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
            failure = e.code();
        }
        timed_out = limit.expired();
    }
    if (timed_out) throw WireError(m.where + ": timed out during " + phase);
    if (failure) throw WireError(m.where + ": " + phase + " failed: " + failure.message());
    co_return connection;
}

Async<WssConnection::Message> WssConnection::read() {
    Impl& m = *impl_;
    m.buffer.consume(m.buffer.size());
    boost::system::error_code ec;
    co_await m.ws.async_read(m.buffer, asio::redirect_error(asio::use_awaitable, ec));
    acknowledge_now(m.clock, m.socket());
    if (ec == websocket::error::closed) {
        const auto& reason = m.ws.reason();
        throw WireClosed(static_cast<int>(reason.code), std::string(reason.reason.data(), reason.reason.size()));
    }
    if (ec) throw WireError(m.where + ": " + ec.message());
    auto data = m.buffer.cdata();
    co_return Message{std::string_view(static_cast<const char*>(data.data()), data.size()), m.ws.got_binary()};
}

Async<void> WssConnection::write(std::string_view bytes, bool binary) {
    Impl& m = *impl_;
    RealIoGuard hold(m.clock, m.options.virtual_grace);
    m.ws.binary(binary);
    boost::system::error_code ec;
    co_await m.ws.async_write(asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw WireError(m.where + ": " + ec.message());
    co_await until_delivered(m.clock, m.socket(), m.options.virtual_grace);
}

Async<void> WssConnection::close(int code, std::string reason, std::optional<Duration> limit_after) {
    Impl& m = *impl_;
    if (m.ws.is_open()) {
        // The limit is disarmed before this returns, and the caller keeps the connection alive
        // while it waits.
        Watchdog limit(m.clock, limit_after.value_or(m.options.close_timeout), [this] { abort(); });
        RealIoGuard hold(m.clock, m.options.virtual_grace);
        websocket::close_reason frame(static_cast<websocket::close_code>(code),
                                      std::string_view(reason).substr(0, 123));
        boost::system::error_code ignored;
        co_await m.ws.async_close(frame, asio::redirect_error(asio::use_awaitable, ignored));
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
