// The download client. Kept in this one translation unit because Beast and the TLS stream are
// heavy to compile.
#include "host/http.hpp"

#include "host/clock.hpp"
#include "host/socket_deadline.hpp"
#include "host/text.hpp"
#include "host/transport/tls_client.hpp"
#include "host/url.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

namespace host {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A URL in an error text: without user information, query and fragment, which may carry secrets
// (and are not needed to tell which download failed).
HttpError malformed(boost::urls::url_view url, const char* why) {
    // Rebuilt from scheme, host with port, and path alone, still percent-encoded, so an escaped
    // control byte in the path stays escaped in the message.
    std::string shown = std::string(url.scheme()) + "://" + std::string(url.encoded_host_and_port()) +
                        std::string(url.encoded_path());
    return HttpError("malformed URL '" + shown + "': " + why);
}

// Keeps CR/LF and other control bytes out of messages that end up in logs.
HttpError malformed(const char* why) { return HttpError(std::string("malformed URL: ") + why); }

// The TLS client settings, loaded once per loop: reading the system trust store costs more than a
// small download. Kept as a service of the loop's context, which owns it.
class TlsClientContext : public asio::execution_context::service {
public:
    // Asio tells services apart by this type.
    using key_type = TlsClientContext;

    // The one-argument form asio::use_service needs: it passes the owning context when it creates
    // the service on first use.
    explicit TlsClientContext(asio::execution_context& owner)
        : asio::execution_context::service(owner), context_(ssl::context::tls_client) {
        // With these versions switched off, TLS 1.2 is the oldest a server can negotiate.
        context_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        context_.set_default_verify_paths();
        // Without this an OpenSSL client completes the handshake even when the server's
        // certificate chain does not verify.
        context_.set_verify_mode(ssl::verify_peer);
    }

    ssl::context& context() { return context_; }

private:
    // Required by the service base class; no operations are pending here, and the context itself
    // is freed by the destructor.
    void shutdown() override {}
    ssl::context context_;
};

ssl::context& client_tls_context(const Executor& executor) {
    // Gets from the executor back to the execution context behind it, where the service lives. The
    // first call on a context builds the TLS settings and later calls return the same object, so
    // the reference lasts as long as that context.
    auto& owner = asio::query(executor, asio::execution::context_as<asio::execution_context&>);
    return asio::use_service<TlsClientContext>(owner).context();
}

// Everything the socket work of one call touches. Shared with the racing coroutines so that no
// frame refers to another's locals.
struct Connection final : AbortableIo {
    // The TLS stream exists only for https and brings its own TCP socket; `plain` then stays
    // unopened. The null test on `tls` is what the rest of the code uses to tell the two cases
    // apart.
    Connection(Executor executor, bool use_tls) : resolver(executor), plain(executor) {
        if (use_tls) tls = std::make_unique<ssl::stream<tcp::socket>>(executor, client_tls_context(executor));
    }
    tcp::socket& socket() { return tls ? tls->next_layer() : plain; }
    // Cancelling the resolver and closing the socket makes whichever operation is pending complete
    // with an error, which ends the coroutine awaiting it. The close error is dropped, so calling
    // this again or before a connect does not throw. No TLS close message is sent.
    void abort() override {
        resolver.cancel();
        boost::system::error_code ignored;
        socket().close(ignored);
    }

    tcp::resolver resolver;
    tcp::socket plain;
    std::unique_ptr<ssl::stream<tcp::socket>> tls;
};

// Takes the connection and URL by value so its frame owns what it uses across suspensions. Failure
// is reported by exception; the result is true whenever it returns.
Async<bool> open(std::shared_ptr<Connection> connection, HttpUrl url) {
    auto endpoints = co_await connection->resolver.async_resolve(url.host, url.port, asio::use_awaitable);
    // Tries the resolved endpoints in turn until one accepts, and throws only when none does.
    co_await asio::async_connect(connection->socket(), endpoints, asio::use_awaitable);
    if (connection->tls) {
        // Has to precede the handshake, because the server name travels in the client's first
        // handshake message.
        if (!transport::expect_peer(connection->tls->native_handle(), url.host))
            throw HttpError("cannot send the TLS server name " + url.host);
        co_await connection->tls->async_handshake(ssl::stream_base::client, asio::use_awaitable);
    }
    co_return true;
}

std::string host_header(const HttpUrl& url) {
    // parse_http_url stores an IPv6 host without brackets, and a colon occurs in no other host, so
    // the brackets go back here. Host "::1" with port "8080" gives "[::1]:8080", while
    // "example.com" with "443" over TLS stays "example.com".
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.port != (url.tls ? "443" : "80")) host += ":" + url.port;
    return host;
}

// `stream` is a reference into the connection, so `keep` holds that connection alive for as long
// as this frame exists.
template <class Stream>
Async<HttpResponse> exchange(Stream& stream, std::shared_ptr<Connection> keep, HttpUrl url,
                             std::size_t max_body) {
    http::request<http::empty_body> request(http::verb::get, url.target, 11);
    request.set(http::field::host, host_header(url));
    request.set(http::field::user_agent, "dovaraze-host/1.0");
    request.set(http::field::accept, "*/*");
    request.set(http::field::connection, "close");
    co_await http::async_write(stream, request, asio::use_awaitable);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A body over the limit makes the read below fail with an error; it is not cut short.
    parser.body_limit(static_cast<std::uint64_t>(max_body));
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);

    auto message = parser.release();
    HttpResponse response;
    response.status = static_cast<int>(message.result_int());
    for (const auto& field : message) {
        auto name = lower(field.name_string());
        // Names are lowercased, so lookups must use lowercase too. emplace leaves an existing
        // entry alone, and a repeated header is appended to it: "a" then "b" becomes "a, b".
        auto [it, fresh] = response.headers.emplace(name, std::string(field.value()));
        if (!fresh) it->second += ", " + std::string(field.value());
    }
    response.body = std::move(message.body());
    co_return response;
}

}  // namespace

HttpUrl parse_http_url(const std::string& url) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and be
    // rejected as control characters.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) throw malformed("whitespace or control character");
    auto parsed = parse_url(url);
    if (!parsed) throw malformed("not an absolute URL");
    boost::urls::url_view u = *parsed;
    HttpUrl out;
    if (u.scheme_id() == boost::urls::scheme::https)
        out.tls = true;
    else if (u.scheme_id() != boost::urls::scheme::http)
        throw malformed(u, "scheme is neither http nor https");
    if (u.has_userinfo()) throw malformed(u, "user information");

    switch (u.host_type()) {
        // The address form comes without the square brackets, as the resolver wants it.
        case boost::urls::host_type::ipv6: out.host = std::string(u.encoded_host_address()); break;
        case boost::urls::host_type::ipvfuture: throw malformed(u, "bad host");
        default: out.host = std::string(u.encoded_host()); break;
    }
    if (out.host.empty()) throw malformed(u, "no host");
    // A bare colon after the host, with no digits, counts as no port.
    if (!u.has_port() || u.port().empty()) {
        out.port = out.tls ? "443" : "80";
    } else {
        std::string_view port = u.port();  // digits only, as Boost.URL parsed it
        // Five digits at most keep std::stoi within int. Going through the number also drops
        // leading zeros: "00443" becomes "443", which host_header then recognises as the https
        // default.
        if (port.size() > 5) throw malformed(u, "bad port");
        int number = std::stoi(std::string(port));
        if (number < 1 || number > 65535) throw malformed(u, "port out of range");
        out.port = std::to_string(number);
    }

    // A URL with a query but no path yields "/?q=1". The fragment is left out, since it is not
    // sent to servers.
    out.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
    return out;
}

Async<HttpResponse> http_get(Clock& clock, std::string url, HttpOptions options) {
    HttpUrl parsed = parse_http_url(url);
    // Named in errors without the query, which may carry signed parameters.
    std::string where = std::string(parsed.tls ? "https://" : "http://") + host_header(parsed) +
                        parsed.target.substr(0, parsed.target.find('?'));
    auto connection = std::make_shared<Connection>(clock.executor(), parsed.tls);

    // Resolving, connecting and the TLS handshake share the single connect_timeout; the request
    // and response get read_timeout as a phase of their own.
    auto opening = open(connection, parsed);
    co_await io_phase(clock, std::move(opening), options.connect_timeout, options.virtual_grace,
                  connection, "GET " + where + ": connect");

    std::string reading = "GET " + where;
    HttpResponse response;
    // The two stream types need separate instantiations of exchange, hence the matching branches.
    if (connection->tls) {
        auto work = exchange(*connection->tls, connection, parsed, options.max_body);
        response = co_await io_phase(clock, std::move(work), options.read_timeout, options.virtual_grace,
                                 connection, reading);
    } else {
        auto work = exchange(connection->plain, connection, parsed, options.max_body);
        response = co_await io_phase(clock, std::move(work), options.read_timeout, options.virtual_grace,
                                 connection, reading);
    }
    connection->abort();  // one request per connection
    co_return response;
}

}  // namespace host
