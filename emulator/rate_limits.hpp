// Pacing for requests sent through a bot's connection, as Discord's rate limits pace them.
#pragma once
#include "emulator/world.hpp"
#include "host/transport.hpp"

#include <deque>
#include <map>
#include <optional>
#include <string>

namespace host {
class Clock;
}

namespace emulator {

// Discord-style rate limits, off unless enabled: a global limit per account per second and a
// per-route bucket (method + route with its major parameter) per account.
struct RateLimits {
    bool enabled = false;
    int global_per_second = 50;
    int per_route = 5;
    double route_window = 5.0;  // seconds
};

// Discord's 429 answer: retry_after in the body and Retry-After (when given), the global flag and
// the X-RateLimit-Scope header.
host::RestResponse too_many(double retry_after, bool with_retry, bool global, const std::string& scope);

class RateLimiter {
public:
    explicit RateLimiter(host::Clock& clock) : clock_(clock) {}
    RateLimits& limits() { return limits_; }
    // A 429 when the account's global or per-route budget is spent; otherwise counts the request
    // and puts its bucket's X-RateLimit-* headers in `ok_headers`.
    std::optional<host::RestResponse> rate_limited(Snowflake account, const host::RestRequest& request,
                                                   host::RestResponse* ok_headers);

private:
    host::Clock& clock_;
    RateLimits limits_;
    std::map<Snowflake, std::deque<double>> global_hits_;
    std::map<std::string, std::deque<double>> bucket_hits_;
};

}  // namespace emulator
