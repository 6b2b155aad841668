/*
 * Runs each exchange on a connection that take() either picks from the idle list or opens. When
 * the exchange ends, a reusable connection goes back through release() and any other is dropped;
 * both wake callers waiting for room. One reaper coroutine closes connections that stay idle too
 * long and ends when the list is empty. The coroutines share ownership of the pool's state, so it
 * outlives the pool object while they run, and they check its closed flag to notice a shutdown.
 */
#include "host/transport/connection_pool.hpp"

#include "host/http.hpp"
#include "host/socket_deadline.hpp"
#include "host/transport/tls_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <unordered_set>
#include <vector>

namespace host::transport {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The coroutines working on a connection hold shared pointers to it, so its socket and buffer
// outlast an operation still unwinding after abort().
struct PooledConnection final : AbortableIo {
    PooledConnection(Executor executor, std::shared_ptr<ssl::context> tls)
        : context(std::move(tls)), resolver(executor), stream(executor, *context) {}
    void abort() override {
        // A name lookup in progress does not use the socket, so closing the socket alone would
        // leave it running.
        resolver.cancel();
        close();
    }
    void close() {
        boost::system::error_code ignored;
        stream.next_layer().close(ignored);
    }

    std::shared_ptr<ssl::context> context;  // outlives the stream that uses it
    tcp::resolver resolver;
    ssl::stream<tcp::socket> stream;
    // Kept with the connection because a read may take in bytes beyond the answer; any left over
    // rule out reuse.
    beast::flat_buffer buffer;
    double idle_since = 0;
};

// An idle connection is usable when the server has neither closed it nor written to it (a TLS
// close_notify is the usual unasked write): nothing to read, no end of stream.
bool peer_silent(PooledConnection& c) {
    auto& socket = c.stream.next_layer();
    if (!socket.is_open() || c.buffer.size() != 0 || SSL_pending(c.stream.native_handle()) > 0) return false;
    char byte = 0;
    // Peeks without consuming or blocking: 0 means the server ended the stream, 1 means unread
    // bytes, and only "would block" means the connection is open and quiet.
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Async<bool> connect_socket(std::shared_ptr<PooledConnection> c, std::string host, std::string port) {
    auto endpoints = co_await c->resolver.async_resolve(host, port, asio::use_awaitable);
    co_await asio::async_connect(c->stream.next_layer(), endpoints, asio::use_awaitable);
    // Sends small writes at once instead of holding them back for an acknowledgement.
    c->stream.next_layer().set_option(tcp::no_delay(true));
    co_return true;
}

Async<bool> tls_handshake(std::shared_ptr<PooledConnection> c, std::string host) {
    // Must come before the handshake, whose first message carries the server name.
    if (!expect_peer(c->stream.native_handle(), host)) throw HttpError("cannot send the TLS server name " + host);
    co_await c->stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_return true;
}

struct Exchanged {
    RestResponse response;
    bool reusable = false;
};

Async<Exchanged> round_trip(std::shared_ptr<PooledConnection> c, WireRequest request, std::size_t max_body) {
    co_await http::async_write(c->stream, request, asio::use_awaitable);
    http::response_parser<http::string_body> parser;
    // The read fails once the body passes this limit, so the connection is then dropped, not
    // reused.
    parser.body_limit(static_cast<std::uint64_t>(max_body));
    co_await http::async_read(c->stream, c->buffer, parser, asio::use_awaitable);
    auto message = parser.release();
    Exchanged out;
    out.response.status = static_cast<int>(message.result_int());
    for (const auto& field : message) {
        auto [it, fresh] = out.response.headers.emplace(std::string(field.name_string()), std::string(field.value()));
        // A repeated header is joined in order: values "a" and "b" under one name become "a, b".
        if (!fresh) it->second += ", " + std::string(field.value());
    }
    out.response.body = std::move(message.body());
    // Bytes beyond this answer would be taken for the start of the next one, so they bar reuse
    // even when the server keeps the connection alive.
    out.reusable = message.keep_alive() && c->buffer.size() == 0;
    co_return out;
}

}  // namespace

struct ConnectionPool::State {
    State(Clock& clock, std::shared_ptr<ssl::context> tls, std::string host, std::string port, PoolOptions options)
        : clock(clock), tls(std::move(tls)), host(std::move(host)), port(std::move(port)), options(options), freed(clock) {}

    Clock& clock;
    std::shared_ptr<ssl::context> tls;
    std::string host;
    std::string port;
    PoolOptions options;
    // Idle connections, the longest idle first.
    std::vector<std::shared_ptr<PooledConnection>> idle;
    // Every connection open or opening, busy or idle.
    std::unordered_set<PooledConnection*> live;
    std::size_t opening = 0;
    std::size_t opened = 0;
    Wakeup freed;
    bool closed = false;
    bool reaping = false;
    asio::cancellation_signal stop_reaping;

    // Connections still being opened count towards the limit: with 6 live and 2 opening, a pool of
    // 8 starts no more.
    std::size_t open() const { return live.size() + opening; }

    // The caller must own the connection and have taken it off the idle list, since live holds
    // only a raw pointer.
    void drop(PooledConnection& c) {
        c.close();
        live.erase(&c);
        freed.notify_all();
    }
};

namespace {

using State = ConnectionPool::State;

// Closes connections once they have been idle for the pool's idle time-out; ends when none is idle.
Async<void> reap_idle(std::shared_ptr<State> s) {
    // Clears the flag on every way out, cancellation included, so that a later release() can start
    // a new reaper.
    struct Done {
        State& s;
        ~Done() { s.reaping = false; }
    } done{*s};
    while (!s->closed && !s->idle.empty()) {
        const double now = s->clock.monotonic();
        // release() appends and take() removes from the back, so the front is due first. Idle
        // since 100 with a 15 s time-out, it is due at 115; at 103 the reaper sleeps 12 s, then
        // looks at the front afresh, as it may have changed.
        const double due = s->idle.front()->idle_since + s->options.idle_timeout.count();
        // Within a microsecond counts as due: a sleep may wake an ulp short of its target.
        if (due <= now + 1e-6) {
            auto c = std::move(s->idle.front());
            s->idle.erase(s->idle.begin());
            s->drop(*c);
            continue;
        }
        co_await s->clock.sleep(Duration(due - now));
    }
}

void release(const std::shared_ptr<State>& s, std::shared_ptr<PooledConnection> c) {
    if (s->closed) {
        s->drop(*c);
        return;
    }
    c->idle_since = s->clock.monotonic();
    s->idle.push_back(std::move(c));
    s->freed.notify_all();
    if (!s->reaping) {
        // Set before the spawn, so another release() cannot start a second reaper.
        s->reaping = true;
        asio::co_spawn(s->clock.executor(), reap_idle(s),
                       asio::bind_cancellation_slot(s->stop_reaping.slot(), [](std::exception_ptr) {}));
    }
}

// Returns a connection counted in live but absent from idle; the caller must end with release() or
// drop().
Async<std::shared_ptr<PooledConnection>> take(std::shared_ptr<State> s, std::string what) {
    for (;;) {
        if (s->closed) throw HttpError(what + ": the connection pool is closed");
        // The most recently used first: the others age out when traffic is light.
        while (!s->idle.empty()) {
            auto c = std::move(s->idle.back());
            s->idle.pop_back();
            if (peer_silent(*c)) co_return c;
            s->drop(*c);
        }
        if (s->open() < s->options.max_connections) {
            auto c = std::make_shared<PooledConnection>(s->clock.executor(), s->tls);
            ++s->opening;
            // Gives the reserved place back and wakes waiters even when connecting or the
            // handshake throws.
            struct Opening {
                State& s;
                ~Opening() {
                    --s.opening;
                    s.freed.notify_all();
                }
            } opening{*s};
            auto connecting = connect_socket(c, s->host, s->port);
            co_await io_phase(s->clock, std::move(connecting), s->options.connect_timeout, s->options.virtual_grace, c,
                              what + ": connect");
            auto handshake = tls_handshake(c, s->host);
            co_await io_phase(s->clock, std::move(handshake), s->options.tls_timeout, s->options.virtual_grace, c,
                              what + ": TLS handshake");
            // close() cannot abort a connection still opening, which is not in live yet, so a pool
            // closed meanwhile is noticed here.
            if (s->closed) {
                c->close();
                throw HttpError(what + ": the connection pool is closed");
            }
            s->live.insert(c.get());
            ++s->opened;
            co_return c;
        }
        // Waking promises nothing, as another waiter may have taken the connection, so the loop
        // starts over from the closed check.
        co_await s->freed.wait_for(std::chrono::seconds{60});
    }
}

}  // namespace

ConnectionPool::ConnectionPool(Clock& clock, std::shared_ptr<ssl::context> tls, std::string host, std::string port,
                               PoolOptions options)
    : state_(std::make_shared<State>(clock, std::move(tls), std::move(host), std::move(port), options)) {
    // With a limit of zero take() could never open a connection and would keep waiting.
    if (state_->options.max_connections == 0) state_->options.max_connections = 1;
}

ConnectionPool::~ConnectionPool() { close(); }

void ConnectionPool::close() {
    if (state_->closed) return;
    // Set first, so coroutines resumed by the steps below find the pool closed.
    state_->closed = true;
    state_->stop_reaping.emit(asio::cancellation_type::terminal);
    // Busy connections end their exchange with operation_aborted.
    for (PooledConnection* c : state_->live) c->abort();
    // Emptied before idle releases its connections, so live never holds pointers to destroyed
    // ones. A busy connection's later drop() finds nothing to erase.
    state_->live.clear();
    state_->idle.clear();
    state_->freed.notify_all();
}

Async<RestResponse> ConnectionPool::exchange(WireRequest request, std::string what) {
    // This copy keeps the state alive if the pool is destroyed while the exchange is suspended.
    auto s = state_;
    auto c = co_await take(s, what);
    // Settles the connection on every exit: reusable stays false if the exchange throws or is
    // cancelled, so a half-used connection is dropped.
    struct Settle {
        std::shared_ptr<State> s;
        std::shared_ptr<PooledConnection> c;
        bool reusable = false;
        ~Settle() {
            if (reusable)
                release(s, std::move(c));
            else
                s->drop(*c);
        }
    } settle{s, c};
    auto work = round_trip(c, std::move(request), s->options.max_body);
    Exchanged result = co_await io_phase(s->clock, std::move(work), s->options.read_timeout, s->options.virtual_grace, c,
                                         what);
    settle.reusable = result.reusable;
    co_return std::move(result.response);
}

std::size_t ConnectionPool::opened() const { return state_->opened; }
// Includes connections still connecting or in their handshake.
std::size_t ConnectionPool::open() const { return state_->open(); }
std::size_t ConnectionPool::idle() const { return state_->idle.size(); }

}  // namespace host::transport
