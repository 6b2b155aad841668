// Discord's REST API over HTTPS: the RestTransport a bot uses against the real Discord.
//
// Requests go over kept-alive HTTP/1.1 connections (a small pool, grown while every connection
// is busy, idle ones closed), with "Authorization: Bot <token>", the User-Agent Discord requires
// of bots, JSON or multipart/form-data bodies and the audit-log reason percent-encoded. The
// server's certificate is verified, and its name against the host's.
//
// Rate limits are kept as Discord documents them: a request waits while its bucket (learned from
// X-RateLimit-Bucket, counted per guild, channel or webhook) has nothing left, until the bucket
// resets; no more than 50 requests go out in any second, with a margin (each counts for a little
// over a second: 48 a second when many wait) so that uneven arrival at Discord never makes 51;
// a 429 blocks its bucket, or every request when it is global, for its retry_after, and comes back
// to the caller, whose RestClient waits it out and tries again. A 429 of Discord's edge (no Via
// header: the address is banned for a while) holds every request back for its Retry-After, and a
// request that would wait longer than max_rate_limit_wait is not sent (its caller's retry keeps
// its place in line). A request of work marked to step aside while its requests wait
// (host/request_priority.hpp) has the work leave what it holds as it starts to wait, and take it
// back before it goes, or withdraw it. A 401 (the token was reset or revoked) is logged once and
// told to the program (on_token_refused), and from then on nothing is sent: every request is
// answered 401 at once, so a bot with a dead token does not run into Discord's ban on clients that
// keep failing.
//
// Waits and time-outs run on the host clock; see host/socket_deadline.hpp for how real sockets
// and a virtual-time loop get along. The token is never logged and never part of an error text.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/transport.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace spdlog {
class logger;
}

namespace host::transport {

struct RateLimitOptions;

// The User-Agent form Discord requires of bots: "DiscordBot ($url, $versionNumber)". The project
// publishes no address of its own, so its name stands in the first place; a bot that has a page
// sets its own.
inline constexpr char kDefaultUserAgent[] = "DiscordBot (dovaraze, 1.0)";

struct HttpsRestOptions {
    std::string token;  // the bot's token, without the "Bot " prefix
    std::string api_base = "https://discord.com/api/v10";
    // When set, the server's certificate must chain to this PEM certificate alone, in place of
    // the system's trust store. Verification itself is never switched off.
    std::optional<std::string> trusted_certificate_pem;
    std::string user_agent = kDefaultUserAgent;

    std::size_t max_connections = 8;
    Duration connect_timeout = std::chrono::seconds{10};  // resolving and connecting
    Duration tls_timeout = std::chrono::seconds{10};      // the TLS handshake
    Duration read_timeout = std::chrono::seconds{60};     // sending a request and reading its answer
    Duration idle_timeout = std::chrono::seconds{15};     // an unused connection is closed after this
    std::size_t max_body = 32u * 1024u * 1024u;            // a larger answer fails with HttpError
    // Discord's global limit, and how much longer than its second each request counts towards it
    // here (RateLimitOptions::global_margin): 50 in any 25/24 s, 48 a second when many wait.
    int global_per_second = 50;
    Duration global_margin = Duration(1.0 / 24);
    // Added to each bucket reset Discord announces (Reset-After is rounded to the millisecond).
    Duration reset_margin = std::chrono::milliseconds{50};
    // A request that would wait longer than this for the rate limits is not sent: it is answered
    // at once with a 429 of the transport's own (RestResponse::kept_back set), its retry_after how
    // long the block still lasts.
    Duration max_rate_limit_wait = std::chrono::minutes{10};
    // How long every request waits after a 429 of Discord's edge that names no Retry-After.
    Duration edge_wait = std::chrono::minutes{1};
    // Virtual-time loops only: see host/socket_deadline.hpp.
    Duration virtual_grace = std::chrono::milliseconds{250};
    // Called once, on the loop, when Discord first refuses the token on a bot route: a program
    // that can do nothing more without it ends there.
    std::function<void()> on_token_refused;
};

// The rate limits the transport keeps with these options.
RateLimitOptions rate_limit_options(const HttpsRestOptions& options);

class HttpsRest final : public RestTransport {
public:
    // Throws std::invalid_argument for an empty token or one with bytes a header cannot carry, an
    // API base that is not https://, or a trusted certificate that does not load. The texts never
    // quote the token. Rate-limit warnings and the refused token go to `log`; without one, to the
    // logger of the loop the clock runs on.
    HttpsRest(Clock& clock, HttpsRestOptions options, std::shared_ptr<spdlog::logger> log = nullptr);
    // Closes every connection; requests still on their way end with Cancelled.
    ~HttpsRest() override;
    HttpsRest(const HttpsRest&) = delete;
    HttpsRest& operator=(const HttpsRest&) = delete;

    // Discord's answer as it is, any status. Throws HttpError when the connection fails or a
    // time-out passes, std::invalid_argument for a method other than GET, POST, PATCH, PUT and
    // DELETE or a path with a "." or ".." segment, Cancelled when the caller is cancelled,
    // RequestWithdrawn when the work that made it withdrew it after its wait.
    Async<RestResponse> send(RestRequest request) override;

    // Whether Discord refused the token: nothing is sent any more.
    bool token_refused() const;
    std::size_t connections_opened() const;  // in all, since the start
    std::size_t connections_open() const;    // now, busy or idle

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace host::transport
