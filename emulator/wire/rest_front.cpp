/*
 * Serves the emulator's REST API over TLS on a loopback port, using Asio coroutines. An accept
 * loop starts one serve coroutine per socket, which reads a request, records it, may delay it,
 * asks answer for a response and writes it, until the connection ends. answer checks the target,
 * the authorisation and the scripted edge answers, in that order, before it hands the request to
 * Discord. The RestFront methods and the coroutines share one State through a shared_ptr, so State
 * outlives the front while coroutines unwind. State has no lock, so the callers and the executor
 * must not run at the same time.
 */
#include "emulator/wire/rest_front.hpp"

#include "emulator/discord.hpp"
#include "emulator/loopback.hpp"
#include "emulator/rate_limits.hpp"
#include "emulator/rest/routes.hpp"
#include "emulator/wire/form_data.hpp"
#include "emulator/wire/test_certificate.hpp"
#include "host/clock.hpp"
#include "host/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include <cmath>
#include <deque>
#include <functional>
#include <stdexcept>

namespace emulator::wire {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::string_view kApiPrefix = "/api/v10";
// Caps the received log only; the requests counter keeps growing past it.
constexpr std::size_t kKeptRequests = 1000;
// Discord takes uploads up to 25 MiB; a little more for the form around them.
constexpr std::uint64_t kMaxBody = 26u * 1024u * 1024u;

// Shared by the serve coroutine and State::live, so that the front can close a socket while its
// coroutine is suspended on it.
struct FrontConnection {
    FrontConnection(tcp::socket socket, ssl::context& context) : stream(std::move(socket), context) {}
    void close() {
        boost::system::error_code ignored;
        // Closes the TCP socket beneath the TLS layer, with no TLS shutdown exchange. A pending
        // read or write then completes with an error, which wakes serve and ends it. The error is
        // dropped, so closing a second time does no harm.
        stream.next_layer().close(ignored);
    }
    ssl::stream<tcp::socket> stream;
    // Set from the start of a read until the whole request has been parsed; false during the
    // handshake, a delay or a write.
    bool waiting = false;  // for its next request
};

using Response = http::response<http::string_body>;

}  // namespace

// Holds Discord by reference without owning it. A coroutine may still hold State after the front
// is destroyed, so it must check stopped after each wait before it touches discord.
struct RestFront::State {
    State(Discord& discord, host::Executor executor, const TestCertificate& certificate)
        : discord(discord), executor(executor), context(server_context(certificate)), acceptor(executor) {}

    Discord& discord;
    host::Executor executor;
    ssl::context context;
    tcp::acceptor acceptor;
    unsigned short port = 0;
    bool started = false;
    bool stopped = false;
    bool keep_alive = true;
    double delay = 0;
    int delayed = 0;  // requests still to delay; -1: every one
    // Searched in insertion order, and the first match wins.
    std::vector<EdgeAnswer> edge;
    // Compared with requests, which record has already raised for the current request, so 1 means
    // the first one.
    std::optional<std::size_t> reset_token_at;
    std::function<double(const ReceivedRequest&, int)> before_answering;
    std::size_t accepted = 0;
    std::size_t requests = 0;
    std::deque<ReceivedRequest> received;
    // Keyed by accept number; serve adds its entry when it starts and removes it when it ends.
    std::map<std::size_t, std::shared_ptr<FrontConnection>> live;
};

namespace {

using FrontState = RestFront::State;

Response json_answer(const http::request<http::string_body>& request, int status, std::string body) {
    Response response;
    response.version(11);
    response.result(static_cast<unsigned>(status));
    // Follows what the client asked for; serve may still turn it off before writing.
    response.keep_alive(request.keep_alive());
    response.set(http::field::via, "1.1 google");
    if (!body.empty()) response.set(http::field::content_type, "application/json");
    response.body() = std::move(body);
    // Derives the length header from the body, so it has to run after the body is set.
    response.prepare_payload();
    return response;
}

Response error_answer(const http::request<http::string_body>& request, int status, int code, std::string_view message) {
    host::json body = {{"message", message}, {"code", code}};
    return json_answer(request, status, body.dump());
}

// The edge answer the request meets, using up one of its times; none when no edge answer matches.
std::optional<EdgeAnswer> take_edge_answer(FrontState& s, const std::string& method, const std::string& path) {
    for (auto it = s.edge.begin(); it != s.edge.end(); ++it) {
        // An entry added with zero times never matches and stays in the list.
        if (it->times == 0) continue;
        if (it->method != "*" && it->method != method) continue;
        if (!it->path.empty() && !rest::path_matches(it->path, path)) continue;
        // Copied first, because the erase below destroys the entry.
        EdgeAnswer hit = *it;
        // With times 2 the entry answers two requests and is erased at the second; a negative
        // count is never lowered, so the entry stays until cleared.
        if (it->times > 0 && --it->times == 0) s.edge.erase(it);
        return hit;
    }
    return std::nullopt;
}

// Cloudflare's page for a banned address, as it comes: HTML, none of Discord's headers.
Response banned_address(const http::request<http::string_body>& request, const EdgeAnswer& edge) {
    // Built by hand because json_answer would add the Via header and a JSON content type.
    Response response;
    response.version(11);
    response.result(http::status::too_many_requests);
    response.keep_alive(request.keep_alive());
    response.set(http::field::content_type, "text/html; charset=UTF-8");
    response.set(http::field::server, "cloudflare");
    if (edge.retry_after > 0)
        response.set(http::field::retry_after, retry_after_header(edge.retry_after));
    response.body() =
        "<!DOCTYPE html>\n<html><head><title>Access denied | discord.com used Cloudflare to restrict access</title>"
        "</head><body><h1>Error 1015</h1><p>You are being rate limited</p><p>The owner of this website (discord.com) "
        "has banned you temporarily from accessing this website.</p></body></html>\n";
    response.prepare_payload();
    return response;
}

Response edge_response(FrontState& s, const http::request<http::string_body>& request, const EdgeAnswer& edge) {
    if (edge.status == 429 && edge.address_banned) return banned_address(request, edge);
    // A 503, for example, gives the message "503: Service Unavailable" with code 0.
    if (edge.status != 429) {
        auto reason = http::obsolete_reason(static_cast<http::status>(edge.status));
        return error_answer(request, edge.status, 0, fmt::format("{}: {}", edge.status, std::string_view(reason)));
    }
    Answer limited = too_many(edge.retry_after, true, edge.global, edge.scope);
    if (edge.bucket) {
        limited.headers["X-RateLimit-Limit"] = std::to_string(edge.limit);
        limited.headers["X-RateLimit-Remaining"] = "0";
        // Reset is a point in time and Reset-After a span: at machine time 1000 with retry_after
        // 1.5 they read "1001.500" and "1.500".
        limited.headers["X-RateLimit-Reset"] = fmt::format("{:.3f}", s.discord.clock().machine_time() + edge.retry_after);
        limited.headers["X-RateLimit-Reset-After"] = fmt::format("{:.3f}", edge.retry_after);
        limited.headers["X-RateLimit-Bucket"] = *edge.bucket;
    }
    Response response = json_answer(request, 429, limited.body.dump());
    for (const auto& [name, value] : limited.headers) response.set(name, value);
    return response;
}

// Turns "a%20b" into "a b"; text with a malformed escape is returned unchanged instead of being
// refused.
std::string decoded(std::string_view text) {
    auto encoded = boost::urls::make_pct_string_view(text);
    return encoded ? encoded->decode() : std::string(text);
}

// Discord's answer to one request; none when the connection is to close unanswered.
std::optional<Response> answer(FrontState& s, const http::request<http::string_body>& request) {
    // Origin form is a path with an optional query, so a full URL as the target gets a 400.
    auto target = boost::urls::parse_origin_form(request.target());
    if (!target) return error_answer(request, 400, 0, "400: Bad Request");
    std::string path = target->path();
    // The character after the prefix must be a slash, so "/api/v100" is a 404 while a bare
    // "/api/v10" goes on as "/". A path shorter than the prefix already fails the compare.
    if (path.compare(0, kApiPrefix.size(), kApiPrefix) != 0 ||
        (path.size() > kApiPrefix.size() && path[kApiPrefix.size()] != '/'))
        return error_answer(request, 404, 0, "404: Not Found");
    path.erase(0, kApiPrefix.size());
    if (path.empty()) path = "/";

    const std::string method(request.method_string());
    // Webhook and interaction tokens authorise their own routes: those take no Authorization
    // header, and run as no account (0). A header that names no bot is refused everywhere.
    std::optional<Snowflake> account;
    // From here an empty account means refusal. Zero is a value of its own, so the tokenless
    // routes pass the 401 check below.
    if (auto it = request.find(http::field::authorization); it != request.end()) {
        std::string_view value = it->value();
        if (value.substr(0, 4) == "Bot ") account = s.discord.account_of_token(value.substr(4));
    } else if (!rest::needs_auth(method, path)) {
        account = 0;
    }
    if (account && s.reset_token_at && s.requests == *s.reset_token_at) {
        s.discord.reset_token(*account);
        // Clearing the account makes this very request fail too, although its token was good when
        // it was looked up.
        account.reset();
    }
    if (!account) return error_answer(request, 401, 0, "401: Unauthorized");

    // Comes after authorisation, so a refused request uses up no edge answer, and before the body
    // is parsed, so a malformed body can still meet one.
    if (auto edge = take_edge_answer(s, method, path)) {
        if (edge->status == 0) return std::nullopt;
        return edge_response(s, request, *edge);
    }

    Request r;
    r.method = method;
    r.path = std::move(path);
    // Assignment by key means that a repeated parameter keeps its last value.
    for (auto param : target->params()) r.query[param.key] = param.value;
    if (auto it = request.find("X-Audit-Log-Reason"); it != request.end()) r.reason = decoded(it->value());
    std::string_view content_type;
    if (auto it = request.find(http::field::content_type); it != request.end()) content_type = it->value();
    // Compares only the part before the first semicolon, since the boundary parameter follows it.
    // With no semicolon, find returns npos and the whole value is compared.
    if (host::iequals(content_type.substr(0, content_type.find(';')), "multipart/form-data")) {
        r.form = read_form_data(content_type, request.body());
        if (!r.form) return error_answer(request, 400, 50035, "Invalid Form Body");
    } else if (!request.body().empty()) {
        // The last argument turns exceptions off, so bad input yields a discarded value to test.
        // Any non-empty body that is not a form is read as JSON, whatever its content type says.
        host::json body = host::json::parse(request.body(), nullptr, false);
        if (body.is_discarded()) return error_answer(request, 400, 50109, "The request body contains invalid JSON.");
        r.body = std::move(body);
    }

    auto outcome = s.discord.execute_for_bot(*account, std::move(r));
    if (!outcome) return std::nullopt;
    Response response = json_answer(request, outcome->status, std::move(outcome->body));
    // Applied after json_answer, so a header from the emulator replaces one of the same name set
    // there.
    for (const auto& [name, value] : outcome->headers) response.set(name, value);
    return response;
}

// Counts and logs the request before it is answered. The reference returned points into the log
// and lasts only until that entry is dropped.
const ReceivedRequest& record(FrontState& s, const http::request<http::string_body>& request, std::size_t connection) {
    ++s.requests;
    ReceivedRequest r;
    r.method = std::string(request.method_string());
    r.target = std::string(request.target());
    // Names are lowered for lookup; a header sent twice keeps its last value.
    for (const auto& field : request) r.headers[host::lower(field.name_string())] = std::string(field.value());
    r.connection = connection;
    s.received.push_back(std::move(r));
    if (s.received.size() > kKeptRequests) s.received.pop_front();
    return s.received.back();
}

// Takes its shared_ptr by value, so State stays alive across every suspension.
host::Async<void> serve(std::shared_ptr<FrontState> s, tcp::socket socket, std::size_t number) {
    auto c = std::make_shared<FrontConnection>(std::move(socket), s->context);
    s->live.emplace(number, c);
    // Erases the live entry on every way out, exceptions included.
    struct Forget {
        FrontState& s;
        std::size_t number;
        ~Forget() { s.live.erase(number); }
    } forget{*s, number};

    boost::system::error_code ec;
    co_await c->stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    // Kept across requests, because a read may already have taken in the first bytes of the next
    // one.
    beast::flat_buffer buffer;
    while (!ec && !s->stopped) {
        // A parser handles one message, so each round needs a new one.
        http::request_parser<http::string_body> parser;
        // Raises Beast's 1 MiB default for requests. A larger body ends the read with an error,
        // and the connection closes unanswered.
        parser.body_limit(kMaxBody);
        c->waiting = true;
        co_await http::async_read(c->stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        c->waiting = false;
        // The front may have gone while the read completed; the emulator with it.
        if (ec || s->stopped) break;
        auto request = parser.release();
        // Copied, because other connections may push this entry out of the log while this
        // coroutine waits.
        const ReceivedRequest received = record(*s, request, number);
        if (s->delayed != 0 && s->delay > 0) {
            // Counted down before the sleep, so requests arriving meanwhile on other connections
            // see the new count.
            if (s->delayed > 0) --s->delayed;
            try {
                co_await s->discord.clock().sleep(host::Duration(s->delay));
            } catch (const host::Cancelled&) {
                break;
            }
            // The front may have gone during the sleep, and answer would use Discord.
            if (s->stopped) break;
        }
        auto response = answer(*s, request);
        if (!response) break;  // dropped: closed unanswered
        if (s->before_answering) {
            // Runs for refusals and edge answers as well; only a dropped request skips it.
            const double hold = s->before_answering(received, static_cast<int>(response->result_int()));
            if (hold > 0) {
                try {
                    co_await s->discord.clock().sleep(host::Duration(hold));
                } catch (const host::Cancelled&) {
                    break;
                }
                if (s->stopped) break;
            }
        }
        // Read just before the write, so a change made while the answer was held still applies to
        // it.
        if (!s->keep_alive) response->keep_alive(false);
        co_await http::async_write(c->stream, *response, asio::redirect_error(asio::use_awaitable, ec));
        if (!response->keep_alive()) break;
    }
    c->close();
}

host::Async<void> accept_connections(std::shared_ptr<FrontState> s) {
    for (;;) {
        tcp::socket socket(s->executor);
        boost::system::error_code ec;
        co_await s->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        // Closing the acceptor in the destructor completes the accept with an error, which ends
        // the loop here.
        if (ec || s->stopped) co_return;
        socket.set_option(tcp::no_delay(true), ec);
        // Numbers connections from 1. The handler swallows whatever escapes serve, so one failed
        // connection does not disturb the others.
        asio::co_spawn(s->executor, serve(s, std::move(socket), ++s->accepted), [](std::exception_ptr) {});
    }
}

}  // namespace

RestFront::RestFront(Discord& discord, host::Executor executor, const TestCertificate& certificate)
    : state_(std::make_shared<State>(discord, std::move(executor), certificate)) {}

RestFront::~RestFront() {
    // Set before anything is closed, so that each coroutine sees it when it wakes. The coroutines
    // finish later on the executor, keeping State alive until then.
    state_->stopped = true;
    boost::system::error_code ec;
    state_->acceptor.close(ec);
    for (auto& [number, c] : state_->live) c->close();
}

void RestFront::start() {
    if (state_->started) return;
    // If listening throws, started stays false.
    state_->port = listen_on_loopback(state_->acceptor);
    state_->started = true;
    asio::co_spawn(state_->executor, accept_connections(state_), [](std::exception_ptr) {});
}

std::string RestFront::api_base() const {
    if (!state_->started) throw std::logic_error("the REST front has not been started");
    return "https://127.0.0.1:" + std::to_string(state_->port) + std::string(kApiPrefix);
}

// Zero until start() has run.
unsigned short RestFront::port() const { return state_->port; }

void RestFront::answer_at_edge(EdgeAnswer answer) {
    // Accepts 0, 429 and 500 to 599; a 404, for example, throws.
    if (answer.status != 0 && answer.status != 429 && (answer.status < 500 || answer.status > 599))
        throw std::invalid_argument("an edge answer is 429, a 5xx, or 0 (a dropped connection)");
    state_->edge.push_back(std::move(answer));
}

void RestFront::clear_edge_answers() { state_->edge.clear(); }

void RestFront::reset_token_at(std::size_t request) { state_->reset_token_at = request; }

void RestFront::keep_alive(bool on) { state_->keep_alive = on; }

void RestFront::before_answering(std::function<double(const ReceivedRequest&, int)> hook) {
    state_->before_answering = std::move(hook);
}

// With seconds at zero or below no request waits, and times is not used up.
void RestFront::delay_requests(double seconds, int times) {
    state_->delay = seconds;
    state_->delayed = times;
}

// Entries leave live only when their coroutines resume, so open_connections() may drop a little
// later.
void RestFront::close_idle_connections() {
    for (auto& [number, c] : state_->live)
        if (c->waiting) c->close();
}

std::size_t RestFront::connections() const { return state_->accepted; }
// Includes connections still in their TLS handshake.
std::size_t RestFront::open_connections() const { return state_->live.size(); }
std::size_t RestFront::requests() const { return state_->requests; }

std::vector<ReceivedRequest> RestFront::received() const {
    return std::vector<ReceivedRequest>(state_->received.begin(), state_->received.end());
}

}  // namespace emulator::wire
