// Pacing for requests sent through a bot's connection, as Discord's rate limits pace them.
#pragma once
#include "emulator/world.hpp"
#include "emulator/request.hpp"

#include <deque>
#include <map>
#include <optional>
#include <string>

namespace host {
class Clock;
}

namespace emulator {

// `limit` requests per `window` seconds: a bucket's window opens with its first request, and at
// its end (the reset its headers promise) the whole limit is back.
struct RouteLimit {
    int limit = 5;
    double window = 5.0;
};

// Discord-style rate limits, off unless enabled: a global limit per account per second (a window
// that opens with the first request and resets a second later, like a bucket's); a bucket
// per account, route and major parameter (guild, channel, or webhook and its token); one shared
// limit per guild for the emoji routes; and a temporary ban for an account whose requests keep
// failing (401, 403, 429 but those of shared scope).
struct RateLimits {
    bool enabled = false;
    int global_per_second = 50;
    int per_route = 5;          // routes without a limit of their own
    double route_window = 5.0;  // seconds
    // Routes with a limit of their own, by method and route template
    // ("POST /channels/{channel_id}/messages").
    std::map<std::string, RouteLimit> routes;
    // Every emoji route of a guild draws on this one limit, whoever calls.
    RouteLimit emoji_per_guild{30, 60.0};
    int invalid_limit = 10000;
    double invalid_window = 600.0;
    double ban_duration = 3600.0;

    // On, with the limits Discord publishes or bots commonly meet (Discord publishes few numbers:
    // clients are to read the headers), for tests and benchmarks of pacing and recovery.
    static RateLimits discord_defaults();
};

// Discord's 429 answer: retry_after in the body and Retry-After (when given), the global flag and
// the X-RateLimit-Scope header.
Answer too_many(double retry_after, bool with_retry, bool global, const std::string& scope);
// Retry-After as Discord writes it: the wait in whole seconds, rounded up. A wait out of any range
// (a fault a test asks for: NaN, infinity, 1e300) is written as the number it is.
std::string retry_after_header(double retry_after);

class RateLimiter {
public:
    explicit RateLimiter(host::Clock& clock) : clock_(clock) {}
    RateLimits& limits() { return limits_; }
    // A 429 when the account is banned or its global or bucket budget is spent; otherwise counts
    // the request and puts its bucket's X-RateLimit-* headers in `ok_headers`.
    std::optional<Answer> rate_limited(Snowflake account, const Request& request,
                                                   Answer* ok_headers);
    // Counts an answer towards the account's invalid requests; enough of them bring the ban.
    void answered(Snowflake account, const Answer& response);

private:
    struct Bucket {
        std::string id;     // X-RateLimit-Bucket
        std::string key;    // the bucket and its major parameter
        RouteLimit limit;
        std::string scope;  // of its 429s: "user" or "shared"
    };
    Bucket bucket_of(Snowflake account, const Request& request, const std::string& route) const;

    // The requests a budget has let through since its window opened.
    struct Window {
        double reset = 0;  // monotonic time the window ends
        int used = 0;
        // Opens a fresh window once the last one has reset.
        void roll(double now) {
            if (now >= reset) used = 0;
        }
        void take(double now, double length) {
            if (used++ == 0) reset = now + length;
        }
    };

    host::Clock& clock_;
    RateLimits limits_;
    std::map<Snowflake, Window> global_;
    std::map<std::string, Window> buckets_;
    std::map<Snowflake, std::deque<double>> invalid_;
    std::map<Snowflake, double> banned_until_;
};

}  // namespace emulator
