// The emulator's REST routes served over HTTPS on 127.0.0.1, as Discord's HTTP front serves its
// API: "/api/v10" paths, the bot named by the request's "Authorization: Bot <token>" (a token no
// bot holds is answered 401; webhook and interaction token routes need none), JSON or
// multipart/form-data bodies, X-Audit-Log-Reason
// percent-decoded, keep-alive connections, and Discord's answer as the emulator gives it:
// status, JSON error body, rate-limit headers, and "Via: 1.1 google" as every answer of
// Discord's API carries it (a client tells a ban at the edge by its absence). A request runs through the emulator's faults,
// rate limits, router and journal exactly as an in-process bot's does; a fault that drops the
// connection closes it unanswered. The in-process latency knob does not apply: the socket is the
// latency here.
#pragma once
#include "host/async.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emulator {
class Discord;
}

namespace emulator::wire {

struct TestCertificate;

// An answer the front gives in place of the emulator's, before the request reaches it (not
// journaled), as Discord's edge answers when it sheds load.
struct EdgeAnswer {
    std::string method = "*";  // "*" for any
    // As emulator::Fault's: an exact path ("/guilds/1/roles") or a pattern whose "*" / "{name}"
    // segments match any one segment; empty matches every path. Paths without "/api/v10".
    std::string path;
    int status = 429;  // 429 or a 5xx; 0 closes the connection without answering
    double retry_after = 1.0;    // 429: in the body and, rounded up, as Retry-After
    bool global = false;         // 429: "global": true and X-RateLimit-Global
    std::string scope = "user";  // 429: X-RateLimit-Scope
    // 429: the bucket's headers too (X-RateLimit-Limit, Remaining 0, Reset, Reset-After, Bucket).
    std::optional<std::string> bucket;
    int limit = 5;
    int times = 1;  // how many requests it answers; -1 for every one
    // 429: the answer of the Cloudflare edge in front of Discord to an address it banned (too
    // many invalid requests) instead of Discord's: an HTML page, no Via and none of Discord's
    // headers, Retry-After (whole seconds) only when retry_after is above zero.
    bool address_banned = false;
};

// A request as it reached the front, for tests that look at the wire itself.
struct ReceivedRequest {
    std::string method;
    std::string target;                          // as sent: "/api/v10/...", still encoded
    std::map<std::string, std::string> headers;  // lower-case names
    std::size_t connection = 0;                  // the connection that carried it, from 1 in accept order
};

class RestFront {
public:
    RestFront(Discord& discord, host::Executor executor, const TestCertificate& certificate);
    // Closes the listener and every connection.
    ~RestFront();
    RestFront(const RestFront&) = delete;
    RestFront& operator=(const RestFront&) = delete;

    // Listens on an ephemeral port of 127.0.0.1. A second call does nothing.
    void start();
    // "https://127.0.0.1:PORT/api/v10"; throws std::logic_error before start().
    std::string api_base() const;
    unsigned short port() const;

    // --- knobs ---
    void answer_at_edge(EdgeAnswer answer);
    void clear_edge_answers();
    // The token of the bot whose request is the `request`th the front reads (from 1, as
    // requests() counts) is reset as that request arrives, as its owner resetting it on the
    // application's page would: that request and every later one carrying it are answered 401.
    void reset_token_at(std::size_t request);
    // Closes every connection waiting for its next request, as a server ends idle keep-alive
    // connections.
    void close_idle_connections();
    // Off: every answer says "Connection: close" and its connection is closed after it, as a
    // server that keeps no connection alive.
    void keep_alive(bool on);
    // The next `times` requests read (-1: every one) reach Discord `seconds` after they arrive,
    // as over a path to it that is slow for a while; their answers come that much later too. On
    // virtual time each such wait holds the clock for the client's grace first (see
    // host/socket_deadline.hpp): keep them few.
    void delay_requests(double seconds, int times = -1);
    // Called for each request Discord has carried out, before its answer is written, with the
    // request and the answer's status; what it returns is how many seconds the answer then waits
    // (none: it goes at once). A test stops the bot here to lose an answer to the stop.
    void before_answering(std::function<double(const ReceivedRequest& request, int status)> hook);

    // --- what happened ---
    std::size_t connections() const;       // accepted, in all
    std::size_t open_connections() const;  // open now
    std::size_t requests() const;          // read, in all
    // The latest requests read (up to 1,000), oldest first.
    std::vector<ReceivedRequest> received() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace emulator::wire
