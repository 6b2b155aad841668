// Discord's rate limits as a client keeps them: buckets learned from X-RateLimit-Bucket and
// counted per major parameter, a request held back while its bucket has nothing left until the
// bucket resets, the bot's global limit of requests per second, and 429 answers that block their
// bucket (or, when global, every request) for their retry_after.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/transport.hpp"

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

namespace spdlog {
class logger;
}

namespace host::transport {

// Where a request stands for the rate limits.
struct RouteKey {
    // Method and route template: "GET /guilds/{guild_id}/roles". Ids other than the major
    // parameter become placeholders, so every ban of a guild shares one bucket.
    std::string route;
    // The major parameter's value: the guild or channel id, or the webhook id with its token.
    // Two guilds never share a bucket.
    std::string major;
    // The path with its tokens replaced by their placeholders, for error texts and logs.
    std::string shown;
    // Interaction answers are outside the bot's global limit.
    bool global = true;
    // Webhook and interaction routes carry their own token in the path: a 401 there says that
    // token is bad, not the bot's.
    bool token_in_path = false;
};

RouteKey route_key(const std::string& method, const std::string& path);

struct RateLimitOptions {
    int global_per_second = 50;
    // Added to every bucket reset Discord announces: Reset-After comes rounded to the
    // millisecond, and a request sent on the very edge of the window would be refused.
    Duration reset_margin = std::chrono::milliseconds{50};
};

class RateLimitBuckets {
public:
    struct Bucket;

    // A request cleared to go. Hand it back through answered(); one dropped unanswered (the
    // connection broke, the caller was cancelled) frees its place in the bucket.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();

    private:
        friend class RateLimitBuckets;
        explicit Ticket(std::shared_ptr<Bucket> bucket);
        void release();
        std::shared_ptr<Bucket> bucket_;
    };

    RateLimitBuckets(Clock& clock, RateLimitOptions options, std::shared_ptr<spdlog::logger> log);
    ~RateLimitBuckets();
    RateLimitBuckets(const RateLimitBuckets&) = delete;
    RateLimitBuckets& operator=(const RateLimitBuckets&) = delete;

    // Waits until the request may be sent: no global block, room in its bucket, and room in the
    // global limit. Throws Cancelled when the caller is cancelled.
    Async<Ticket> acquire(const RouteKey& key);
    // Learns what the answer says of the bucket (and of the global limit, for a 429).
    void answered(const RouteKey& key, Ticket ticket, const RestResponse& response);

    // Buckets held now (learned or being learned), for tests.
    std::size_t bucket_count() const { return buckets_.size(); }

private:
    std::shared_ptr<Bucket> bucket_for(const RouteKey& key);
    // Files the bucket under the hash Discord named; returns the state kept under that name.
    std::shared_ptr<Bucket> learn_hash(const RouteKey& key, const std::string& hash,
                                       const std::shared_ptr<Bucket>& bucket);
    void sweep(double now);

    Clock& clock_;
    RateLimitOptions options_;
    std::shared_ptr<spdlog::logger> log_;
    // Route template -> the bucket hash Discord named for it.
    std::unordered_map<std::string, std::string> hashes_;
    // "<hash or route> <major>" -> the bucket's state.
    std::unordered_map<std::string, std::shared_ptr<Bucket>> buckets_;
    std::size_t sweep_at_ = 1024;
    // Send times of the requests that count towards the global limit, within the last second.
    std::deque<double> global_sent_;
    double global_blocked_until_ = 0;
};

}  // namespace host::transport
