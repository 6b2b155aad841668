/*
 * Carries one REST request from caller to Discord and back: send() answers locally once the token
 * is refused, otherwise builds the wire request, waits for a rate-limit ticket, exchanges it over
 * the pool and hands the answer back to the limits. The constructor checks the options before it
 * builds the State that holds pool, limits and the refused flag. Each running send() shares that
 * State, so it can outlive the HttpsRest that started it.
 */
#include "host/transport/https_rest.hpp"

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/loop.hpp"
#include "host/transport/connection_pool.hpp"
#include "host/transport/rate_limit_buckets.hpp"
#include "host/transport/request_builder.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <stdexcept>

namespace host::transport {

namespace {

namespace ssl = asio::ssl;

// A given PEM is loaded instead of the system's store, never beside it, so a chain ending at a
// public authority then fails. Text that does not parse throws here, while the transport is being
// constructed.
std::shared_ptr<ssl::context> client_context(const std::optional<std::string>& trusted_pem) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    // tls_client negotiates the version; with these ruled out, TLS 1.2 is the lowest it can settle
    // on.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (trusted_pem) {
        boost::system::error_code ec;
        context->add_certificate_authority(asio::buffer(*trusted_pem), ec);
        if (ec) throw std::invalid_argument("trusted certificate: " + ec.message());
    } else {
        context->set_default_verify_paths();
    }
    // Without this a client handshake succeeds whatever certificate the server shows. It covers
    // the chain only; the host name is not looked at here.
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

// Only what is copied here reaches the pool: a new pool setting in HttpsRestOptions has no effect
// until it has its line.
PoolOptions pool_options(const HttpsRestOptions& o) {
    PoolOptions p;
    p.max_connections = o.max_connections;
    p.connect_timeout = o.connect_timeout;
    p.tls_timeout = o.tls_timeout;
    p.read_timeout = o.read_timeout;
    p.idle_timeout = o.idle_timeout;
    p.max_body = o.max_body;
    p.virtual_grace = o.virtual_grace;
    return p;
}

// The answer to every request once the token was refused: nothing goes to Discord.
RestResponse refused_answer() {
    RestResponse r;
    r.status = 401;
    r.body = R"json({"message": "401: Unauthorized (the bot's token was refused earlier; the request was not sent)", "code": 0})json";
    return r;
}

// The answer to a request that would have waited longer than max_rate_limit_wait: nothing was
// sent; retry_after says how long the block that held it still lasts, and kept_back its place in
// line, which the caller's retry keeps.
RestResponse not_sent_answer(const std::string& what, const RateLimitBuckets::Ticket& ticket, Duration max_wait) {
    RestResponse r;
    r.status = 429;
    json body = {{"message", fmt::format("429: {} was not sent: Discord's rate limits would have held it more than "
                                         "{:.0f} seconds",
                                         what, max_wait.count())},
                 {"retry_after", ticket.wait_left()},
                 {"global", false},
                 {"code", 0}};
    r.body = body.dump();
    r.kept_back = ticket.place();
    return r;
}

}  // namespace

RateLimitOptions rate_limit_options(const HttpsRestOptions& o) {
    RateLimitOptions r;
    r.global_per_second = o.global_per_second;
    r.global_margin = o.global_margin;
    r.reset_margin = o.reset_margin;
    r.max_wait = o.max_rate_limit_wait;
    r.edge_wait = o.edge_wait;
    return r;
}

// Members are initialised in the order they are declared: pool reads base, and limits reads log,
// so both must stay declared before them.
struct HttpsRest::State {
    State(Clock& clock, const HttpsRestOptions& options, ApiBase api, std::shared_ptr<spdlog::logger> logger)
        : base(std::move(api)),
          authorization("Bot " + options.token),
          user_agent(options.user_agent),
          log(std::move(logger)),
          pool(clock, client_context(options.trusted_certificate_pem), base.host, base.port, pool_options(options)),
          limits(clock, rate_limit_options(options), log),
          on_token_refused(options.on_token_refused) {}

    ApiBase base;
    std::string authorization;  // "Bot <token>": sent, never shown
    std::string user_agent;
    std::shared_ptr<spdlog::logger> log;
    ConnectionPool pool;
    RateLimitBuckets limits;
    bool refused = false;
    std::function<void()> on_token_refused;
};

HttpsRest::HttpsRest(Clock& clock, HttpsRestOptions options, std::shared_ptr<spdlog::logger> log) {
    if (options.token.empty()) throw std::invalid_argument("no bot token");
    // The space is looked for separately because is_header_safe lets it through, as the default
    // user agent shows.
    if (!is_header_safe(options.token) || options.token.find(' ') != std::string::npos)
        throw std::invalid_argument("the bot token holds spaces or bytes a header cannot carry");
    if (!is_header_safe(options.user_agent)) throw std::invalid_argument("the user agent holds bytes a header cannot carry");
    ApiBase base = parse_api_base(options.api_base);
    state_ = std::make_shared<State>(clock, options, std::move(base), log ? std::move(log) : loop_logger(clock.executor()));
}

// Closed explicitly, since a suspended send() still holds the State and dropping state_ alone
// would leave the pool alive.
HttpsRest::~HttpsRest() { state_->pool.close(); }

Async<RestResponse> HttpsRest::send(RestRequest request) {
    // Held in the coroutine's frame: after a wait, this object may be gone, so nothing below
    // touches state_.
    auto s = state_;
    if (s->refused) co_return refused_answer();
    const RouteKey key = route_key(request.method, request.path);
    const std::string what = request.method + " " + key.shown;
    auto executor = co_await asio::this_coro::executor;
    const RequestMark mark = mark_of(executor);
    const Priority priority = request.priority.value_or(mark.priority);
    const std::optional<std::uint64_t> place = request.place;
    // The request is moved from here, so key, what, priority and place are read before it.
    // Whatever building throws comes before a ticket is taken.
    WireRequest wire = build_request(std::move(request), s->base, s->authorization, s->user_agent);
    // Work marked to step aside leaves what it holds while the request waits for its rate limits,
    // and takes it back before the request goes.
    bool left = false;
    std::function<void()> before_waiting;
    // The captured references point into this frame, which stays in place while acquire is awaited
    // below.
    if (mark.aside) before_waiting = [&mark, &left] {
        mark.aside->leave();
        left = true;
    };
    auto ticket = co_await s->limits.acquire(key, priority, place, before_waiting);
    // back() is awaited only if leave() ran, and before either early answer below, so the caller
    // holds again what it held.
    if (left) {
        const bool withdrawn = co_await mark.aside->back();
        // Not sent: its ticket is dropped unanswered, as a cancelled caller's is.
        if (withdrawn) throw RequestWithdrawn(what);
    }
    if (!ticket.admitted()) co_return not_sent_answer(what, ticket, s->limits.options().max_wait);
    // Checked again because the token may have been refused during the wait: of ten requests
    // queued when the first one's 401 arrives, the other nine end here.
    if (s->refused) co_return refused_answer();
    RestResponse response = co_await s->pool.exchange(std::move(wire), what);
    s->limits.answered(key, std::move(ticket), response);
    // A 401 on a route with its own token in the path says nothing about the bot's. Several
    // requests can be in flight at once, so the flag lets only the first 401 log and call the
    // hook; it is set beforehand, so a send() from the hook is already answered locally.
    if (response.status == 401 && !key.token_in_path && !s->refused) {
        s->refused = true;
        s->log->error(
            "Discord refused the bot's token (401 Unauthorized on {}): it was reset or revoked. No request is sent "
            "any more; start the bot again with a valid token.",
            what);
        if (s->on_token_refused) s->on_token_refused();
    }
    co_return response;
}

bool HttpsRest::token_refused() const { return state_->refused; }
std::size_t HttpsRest::connections_opened() const { return state_->pool.opened(); }
std::size_t HttpsRest::connections_open() const { return state_->pool.open(); }

}  // namespace host::transport
