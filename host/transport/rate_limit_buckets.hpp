// Discord's rate limits as a client keeps them: buckets learned from X-RateLimit-Bucket and
// counted per major parameter, a request held back while its bucket has nothing left until the
// bucket resets, the bot's global limit of requests per second, and 429 answers that block their
// bucket (or, when global, every request) for their retry_after. A 429 from Discord's edge rather
// than its API (no Via header: the bot's address is banned for a while) holds every request back.
// Every wait an answer names is bounded (bounded_wait), and so is a request's whole wait
// (max_wait).
//
// Admission costs the same with ten requests waiting or ten thousand: the waiting requests are
// kept in line per bucket, and the first of each line whose bucket has room in a line of their
// own for the global limit, both in turn. A release, an answer or a reset looks at the lines it
// touches, and wakes only the requests it lets through and the one next in turn; no request that
// cannot go yet is woken, and nothing walks every waiting request.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/request_priority.hpp"
#include "host/transport.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
    // Each request counts towards the global limit this much longer than the second Discord
    // counts over. Requests do not reach Discord as evenly as they leave: one that opened
    // Discord's second late (a slower path, a busy connection) would otherwise share that second
    // with the next second's first requests, and be one too many.
    Duration global_margin = Duration::zero();
    // Added to every bucket reset Discord announces: Reset-After comes rounded to the
    // millisecond, and a request sent on the very edge of the window would be refused.
    Duration reset_margin = std::chrono::milliseconds{50};
    // The longest a request waits, in all, behind a global block or its bucket. One that would
    // wait longer is not sent: acquire() hands back a ticket that is not admitted, saying how long
    // the block still lasts, and the caller decides (a punishment tries again, a report gives up)
    // instead of stalling behind a block it cannot see the end of.
    Duration max_wait = std::chrono::minutes{10};
    // How long every request waits after a 429 from Discord's edge that names no Retry-After.
    Duration edge_wait = std::chrono::minutes{1};
};

class RateLimitBuckets {
public:
    struct Bucket;

    // A request cleared to go. Hand it back through answered(); one dropped unanswered (the
    // connection broke, the caller was cancelled) gives its place back. A ticket must not outlive
    // the RateLimitBuckets that gave it.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();

        // False when the request is not to be sent: it would have waited longer than max_wait.
        bool admitted() const { return bucket_ != nullptr; }
        // Not admitted: how long the block that held it still lasts, in seconds.
        double wait_left() const { return wait_left_; }
        // Its place in line: asked again with it (acquire's `place`), a request not admitted
        // waits where it stood, not behind everything asked since.
        std::uint64_t place() const { return place_; }

    private:
        friend class RateLimitBuckets;
        Ticket(RateLimitBuckets* owner, std::shared_ptr<Bucket> bucket);
        void release();
        RateLimitBuckets* owner_ = nullptr;
        std::shared_ptr<Bucket> bucket_;
        double wait_left_ = 0;
        std::uint64_t place_ = 0;
    };

    RateLimitBuckets(Clock& clock, RateLimitOptions options, std::shared_ptr<spdlog::logger> log);
    ~RateLimitBuckets();
    RateLimitBuckets(const RateLimitBuckets&) = delete;
    RateLimitBuckets& operator=(const RateLimitBuckets&) = delete;

    // Waits until the request may be sent: no global block, room in its bucket, and room in the
    // global limit. Requests waiting for the same budget are let through by their priority, and
    // among equals in the order they asked: a punishment never waits behind a report. A request
    // asked again with the place of a ticket that was not admitted takes that place back. `key`
    // must outlive the wait. `before_waiting`, when given, is called once as the request starts to
    // wait, and not at all when it is admitted or refused at once. Throws Cancelled when the
    // caller is cancelled.
    Async<Ticket> acquire(const RouteKey& key, Priority priority = Priority::normal,
                          std::optional<std::uint64_t> place = std::nullopt,
                          std::function<void()> before_waiting = nullptr);
    // Learns what the answer says of the bucket (and of every request, for a global 429 or a 429
    // of Discord's edge).
    void answered(const RouteKey& key, Ticket ticket, const RestResponse& response);

    const RateLimitOptions& options() const { return options_; }
    // Buckets held now (learned or being learned), for tests.
    std::size_t bucket_count() const { return buckets_.size(); }
    // Requests waiting in acquire() now.
    std::size_t waiting() const { return waiting_; }

    struct Waiter;
    struct InTurn {
        bool operator()(const Waiter* a, const Waiter* b) const;
    };
    using Line = std::set<Waiter*, InTurn>;

private:
    std::shared_ptr<Bucket> bucket_for(const RouteKey& key);
    // Files the bucket under the hash Discord named; returns the state kept under that name.
    std::shared_ptr<Bucket> learn_hash(const RouteKey& key, const std::string& hash,
                                       const std::shared_ptr<Bucket>& bucket);
    void sweep(double now);
    // A request left without an answer, or an answer that told nothing of its window.
    void settle(Bucket& bucket);

    // When the first of the bucket's line may go as far as the bucket is concerned.
    double room_at(const Bucket& bucket, double now) const;
    // Looks at the first of the bucket's line: lets it into the line for the global limit when
    // the bucket has room, else sets when it is to look again (or refuses it, past its cap).
    void look(Bucket& bucket, double now);
    // Lets through the first of the lines for the global limit while there is room, in turn.
    void drain(double now);
    void forget_old_sends(double now);
    // Moves the waiter into `bucket`'s line, in its turn there, with no time set to look again.
    void move_to(Waiter& waiter, std::shared_ptr<Bucket> bucket);
    // A waiter whose route an answer has since filed under another bucket moves to its line;
    // true when it moved.
    bool follow(Waiter& waiter, double now);
    // Every waiter of the bucket's line whose route is now filed elsewhere moves: an answer named
    // another bucket for a route, and the line holds requests of routes that no longer share it.
    void refile(Bucket& bucket, double now);
    void admit(Waiter& waiter, double now);
    void refuse(Waiter& waiter, double wait_left);
    // Takes the waiter off its bucket's line, and off the global limit's line or the timetable.
    void leave_lines(Waiter& waiter);
    // Takes it off the global limit's line or the timetable: it stands in its bucket's line alone.
    void send_back_to_bucket_line(Waiter& waiter);
    // Another now heads its bucket's line: it waits there, its time to look again dropped.
    void demote_from_first(Waiter& waiter);
    void wake_at(Waiter& waiter, double at);
    // A waiter woke (its time came, or it was told something changed).
    void woke(Waiter& waiter);
    // A waiter leaves without a decision (its caller was cancelled). No clock is read: the loop
    // and its clock may be going.
    void leave_undecided(Waiter& waiter);
    bool past_cap(const Waiter& waiter, double at) const;
    // When the global limit has room for the waiter (now for one outside it), once the sends
    // that no longer count are forgotten.
    double global_room_at(const Waiter& waiter, double now) const;
    // The earliest a waiter could go, as far as anything it waits on tells.
    double earliest(const Waiter& waiter, double now);
    Line& ready_line(const Waiter& waiter);
    // A 429: blocks its bucket, or every request when it is global or from Discord's edge.
    void blocked_by(const RouteKey& key, Bucket& bucket, const RestResponse& response, double now);
    void log_long_wait(const Waiter& waiter, double at, double now);

    Clock& clock_;
    RateLimitOptions options_;
    std::shared_ptr<spdlog::logger> log_;
    // Route template -> the bucket hash Discord named for it.
    std::unordered_map<std::string, std::string> hashes_;
    // How many times a route was filed under another bucket: a waiter that saw every one so far
    // need not look its bucket up again.
    std::uint64_t hash_changes_ = 0;
    // "<hash or route> <major>" -> the bucket's state.
    std::unordered_map<std::string, std::shared_ptr<Bucket>> buckets_;
    // Buckets whose waiting requests may be filed elsewhere since the answer being read.
    std::vector<std::shared_ptr<Bucket>> refiling_;
    std::size_t sweep_at_ = 1024;
    // Send times of the requests that count towards the global limit, within the last window.
    std::deque<double> global_sent_;
    double global_window_ = 1.0;
    // Nothing is sent before this (a global 429, or a 429 of Discord's edge).
    double blocked_until_ = 0;
    // The end of the edge's block: it is reported once, when it begins.
    double edge_until_ = 0;
    // The first of each bucket's line whose bucket has room, waiting for the global limit; and
    // those of routes outside it, which only a block holds.
    Line ready_;
    Line ready_outside_;
    // The firsts of the buckets' lines waiting for their bucket (or a block), by when they look
    // again.
    std::set<std::pair<double, Waiter*>> due_;
    std::size_t waiting_ = 0;
    std::uint64_t asked_ = 0;
    // Route template -> the end of the long wait last reported for it.
    std::unordered_map<std::string, double> long_waits_;
};

}  // namespace host::transport
