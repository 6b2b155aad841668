/*
 * Speaks HTTPS and the gateway's WebSocket protocol directly over Boost.Beast, with each network
 * step awaited as a coroutine on the clock's executor. An HTTP request opens a TLS connection,
 * sends one message, copies the answer out and closes. A gateway keeps its socket in a shared
 * state: connecting must come first and consumes Hello, after which payloads can be sent and
 * messages read one at a time. Each operation holds a guard on the clock while its real input and
 * output is under way.
 */
#include "tests/emulator/raw_client.hpp"

#include "host/socket_deadline.hpp"
#include "host/transport/tls_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <stdexcept>

namespace raw_client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Serves as the address to connect to, the name checked in the certificate and the Host header, so
// the test's certificate must be valid for it.
constexpr char kHost[] = "127.0.0.1";
// Real time a request or read may take before virtual time moves on without it.
constexpr host::Duration kGrace{5.0};

unsigned short port_of(const std::string& url) { return static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1))); }

}  // namespace

host::Async<HttpAnswer> request(host::Clock& clock, unsigned short port, std::string pem, std::string method,
                                std::string target, Headers headers, std::string body) {
    host::RealIoGuard hold(clock, kGrace);
    auto context = host::transport::tls_client_context(pem);
    ssl::stream<tcp::socket> stream(clock.executor(), *context);
    // Must be set before the handshake, which is when the certificate is checked against the host.
    stream.set_verify_callback(ssl::host_name_verification(kHost));
    tcp::endpoint endpoint(asio::ip::make_address(kHost), port);
    co_await stream.next_layer().async_connect(endpoint, asio::use_awaitable);
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);

    http::request<http::string_body> out;
    out.version(11);
    out.method(http::string_to_verb(method));
    out.target(target);
    // Set ahead of the caller's headers, so a Host given there replaces this one. A name given
    // twice keeps its last value.
    out.set(http::field::host, std::string(kHost) + ":" + std::to_string(port));
    for (const auto& header : headers) out.set(header.first, header.second);
    out.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    out.prepare_payload();
    co_await http::async_write(stream, out, asio::use_awaitable);

    beast::flat_buffer buffer;
    http::response<http::string_body> in;
    co_await http::async_read(stream, buffer, in, asio::use_awaitable);
    HttpAnswer answer;
    answer.status = static_cast<int>(in.result_int());
    answer.body = std::move(in.body());
    for (const auto& field : in) answer.headers[std::string(field.name_string())] = std::string(field.value());
    // The answer is already copied, so an error on closing no longer matters.
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
    co_return answer;
}

// Coroutines hold their own shared pointer to this, so the stream outlives a Gateway destroyed
// during a read. The context is declared before the stream that is built from it.
struct Gateway::State {
    State(host::Clock& clock, std::string pem)
        : clock(clock), context(host::transport::tls_client_context(pem)), ws(clock.executor(), *context) {}
    host::Clock& clock;
    std::shared_ptr<ssl::context> context;
    websocket::stream<ssl::stream<tcp::socket>> ws;
    int close_code = 0;
};

Gateway::Gateway(host::Clock& clock, std::string pem) : state_(std::make_shared<State>(clock, std::move(pem))) {}

Gateway::~Gateway() {
    // Closing the TCP socket ends pending operations with an error; no WebSocket close frame is
    // sent.
    boost::system::error_code ignored;
    beast::get_lowest_layer(state_->ws).close(ignored);
}

host::Async<void> Gateway::connect(std::string url) {
    auto s = state_;
    host::RealIoGuard hold(s->clock, kGrace);
    const unsigned short port = port_of(url);
    s->ws.next_layer().set_verify_callback(ssl::host_name_verification(kHost));
    tcp::endpoint endpoint(asio::ip::make_address(kHost), port);
    // The layers are opened from the inside out: TCP, then TLS, then the WebSocket upgrade.
    co_await beast::get_lowest_layer(s->ws).async_connect(endpoint, asio::use_awaitable);
    co_await s->ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    const std::string authority = std::string(kHost) + ":" + std::to_string(port);
    co_await s->ws.async_handshake(authority, "/?v=10&encoding=json", asio::use_awaitable);
    // A closed connection, a missing op and any op but 10 all fail here, so callers of connect()
    // never see Hello.
    auto hello = co_await next();
    if (!hello || hello->value("op", -1) != 10) throw std::runtime_error("the gateway did not say Hello");
}

host::Async<void> Gateway::send(json payload) {
    auto s = state_;
    host::RealIoGuard hold(s->clock, kGrace);
    // The buffer only refers to this string, which must therefore live until the write is done.
    const std::string text = payload.dump();
    s->ws.text(true);
    co_await s->ws.async_write(asio::buffer(text), asio::use_awaitable);
}

host::Async<std::optional<json>> Gateway::next() {
    auto s = state_;
    host::RealIoGuard hold(s->clock, kGrace);
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    // The error goes into ec instead of being thrown, so that an orderly close can end in an empty
    // result while other failures still throw.
    co_await s->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) {
        s->close_code = static_cast<int>(s->ws.reason().code);
        co_return std::nullopt;
    }
    if (ec) throw boost::system::system_error(ec);
    co_return json::parse(beast::buffers_to_string(buffer.data()));
}

host::Async<std::optional<json>> Gateway::next_dispatch(std::string name) {
    for (;;) {
        auto message = co_await next();
        if (!message) co_return std::nullopt;
        // The op is tested first because other messages may carry a null "t", which value() could
        // not convert to a string.
        if (message->value("op", -1) == 0 && message->value("t", "") == name) co_return message;
    }
}

int Gateway::close_code() const { return state_->close_code; }

}  // namespace raw_client
