#include "host/transport/rate_limit_buckets.hpp"

#include "host/rest_client.hpp"
#include "host/text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

namespace host::transport {

namespace {

bool is_snowflake(std::string_view text) {
    return !text.empty() && text.size() <= 20 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> path_segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

const std::string* header_of(const RestResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
        if (iequals(key, name)) return &value;
    return nullptr;
}

std::optional<double> number_header(const RestResponse& response, std::string_view name) {
    const std::string* text = header_of(response, name);
    if (!text) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size() || !(value >= 0) || value > 1e9)
        return std::nullopt;
    return value;
}

// Reads the body's "global" flag of a 429 without parsing more than needed.
bool body_says_global(const RestResponse& response) {
    json body = json::parse(response.body, nullptr, false);
    if (!body.is_object()) return false;
    auto it = body.find("global");
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

// Readings within this much of each other are the same moment: a wait computed as a difference
// of clock readings may land an ulp short of its target.
constexpr double kSlack = 1e-6;
// How long a request waits for an answer to tell what its bucket allows, before it looks again.
constexpr double kAnswerWait = 1.0;
constexpr double kGlobalWindow = 1.0;

}  // namespace

RouteKey route_key(const std::string& method, const std::string& path) {
    RouteKey key;
    key.route = method + " ";
    bool have_major = false;
    auto segments = path_segments(path);
    if (segments.empty()) key.route += "/";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string_view segment = segments[i];
        const std::string_view previous = i > 0 ? segments[i - 1] : std::string_view();
        const std::string_view before = i > 1 ? segments[i - 2] : std::string_view();
        std::string_view placeholder;
        bool secret = false;
        if ((previous == "guilds" || previous == "channels") && is_snowflake(segment)) {
            placeholder = previous == "guilds" ? "{guild_id}" : "{channel_id}";
            if (!have_major) key.major = std::string(segment);
            have_major = true;
        } else if (previous == "webhooks" && is_snowflake(segment)) {
            placeholder = "{webhook_id}";
            if (!have_major) key.major = std::string(segment);
            have_major = true;
        } else if (before == "webhooks" && is_snowflake(previous)) {
            placeholder = "{webhook_token}";
            secret = true;
            key.token_in_path = true;
            key.major += "/" + std::string(segment);
        } else if (previous == "interactions" && is_snowflake(segment)) {
            placeholder = "{interaction_id}";
            key.global = false;
        } else if (before == "interactions" && is_snowflake(previous)) {
            placeholder = "{interaction_token}";
            secret = true;
            key.token_in_path = true;
        } else if (previous == "reactions") {
            placeholder = "{emoji}";
        } else if (previous == "invites" || previous == "templates") {
            placeholder = "{code}";
        } else if (is_snowflake(segment)) {
            placeholder = "{id}";
        }
        key.route += "/";
        key.route += placeholder.empty() ? segment : placeholder;
        key.shown += "/";
        key.shown += secret ? placeholder : segment;
    }
    if (key.shown.empty()) key.shown = "/";
    return key;
}

struct RateLimitBuckets::Bucket {
    explicit Bucket(Clock& clock) : changed(clock) {}

    // Whether an answer has told what the bucket allows; until then one request at a time goes,
    // and the others wait for its answer.
    bool known = false;
    // Known, and limited: the answer carried rate-limit headers.
    bool limited = false;
    int limit = 1;
    int remaining = 0;
    // When the window resets, as a monotonic reading; infinity while a new window's first
    // answers are still on their way.
    double reset_at = 0;
    int in_flight = 0;
    // Woken by every answer, so that waiters look again.
    Wakeup changed;
};

RateLimitBuckets::Ticket::Ticket(std::shared_ptr<Bucket> bucket) : bucket_(std::move(bucket)) {}
RateLimitBuckets::Ticket::Ticket(Ticket&& other) noexcept : bucket_(std::move(other.bucket_)) {}
RateLimitBuckets::Ticket& RateLimitBuckets::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        release();
        bucket_ = std::move(other.bucket_);
    }
    return *this;
}
RateLimitBuckets::Ticket::~Ticket() { release(); }

void RateLimitBuckets::Ticket::release() {
    if (!bucket_) return;
    // Whether Discord counted it is unknown: its place stays spent until the window resets.
    --bucket_->in_flight;
    bucket_->changed.notify_all();
    bucket_.reset();
}

RateLimitBuckets::RateLimitBuckets(Clock& clock, RateLimitOptions options, std::shared_ptr<spdlog::logger> log)
    : clock_(clock), options_(options), log_(std::move(log)) {}

RateLimitBuckets::~RateLimitBuckets() = default;

std::shared_ptr<RateLimitBuckets::Bucket> RateLimitBuckets::bucket_for(const RouteKey& key) {
    auto hash = hashes_.find(key.route);
    std::string name = (hash != hashes_.end() ? hash->second : key.route) + " " + key.major;
    auto [it, fresh] = buckets_.try_emplace(std::move(name));
    if (fresh) {
        it->second = std::make_shared<Bucket>(clock_);
        if (buckets_.size() >= sweep_at_) {
            auto keep = it->second;
            sweep(clock_.monotonic());
            return keep;
        }
    }
    return it->second;
}

// Buckets nobody waits on, whose window has passed, tell nothing any more: a bot in many guilds
// would otherwise keep one per guild and route for good.
void RateLimitBuckets::sweep(double now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        const Bucket& b = *it->second;
        bool stale = it->second.use_count() == 1 && b.in_flight == 0 && (!b.limited || b.reset_at <= now);
        it = stale ? buckets_.erase(it) : std::next(it);
    }
    sweep_at_ = std::max<std::size_t>(1024, 2 * buckets_.size());
}

Async<RateLimitBuckets::Ticket> RateLimitBuckets::acquire(const RouteKey& key) {
    for (;;) {
        const double now = clock_.monotonic();
        if (global_blocked_until_ > now + kSlack) {
            co_await clock_.sleep(Duration(std::max(global_blocked_until_ - now, kSlack)));
            continue;
        }
        // Looked up afresh each time: an answer may have named the bucket a route draws on.
        auto bucket = bucket_for(key);
        if (!bucket->known) {
            if (bucket->in_flight > 0) {
                co_await bucket->changed.wait_for(Duration(kAnswerWait));
                continue;
            }
        } else if (bucket->limited) {
            if (bucket->reset_at <= now + kSlack) {
                // A new window: full again, its reset told by the next answer.
                bucket->remaining = bucket->limit;
                bucket->reset_at = std::numeric_limits<double>::infinity();
            }
            if (bucket->remaining <= 0) {
                if (bucket->reset_at == std::numeric_limits<double>::infinity())
                    co_await bucket->changed.wait_for(Duration(kAnswerWait));
                else
                    co_await clock_.sleep(Duration(std::max(bucket->reset_at - now, kSlack)));
                continue;
            }
        }
        if (key.global) {
            // The same reckoning as Discord's: a send a full second ago no longer counts.
            while (!global_sent_.empty() && global_sent_.front() <= now - kGlobalWindow) global_sent_.pop_front();
            if (static_cast<int>(global_sent_.size()) >= options_.global_per_second) {
                co_await clock_.sleep(Duration(std::max(global_sent_.front() + kGlobalWindow - now, kSlack)));
                continue;
            }
            global_sent_.push_back(now);
        }
        if (!bucket->known || bucket->limited) --bucket->remaining;
        ++bucket->in_flight;
        co_return Ticket(std::move(bucket));
    }
}

std::shared_ptr<RateLimitBuckets::Bucket> RateLimitBuckets::learn_hash(const RouteKey& key, const std::string& hash,
                                                                        const std::shared_ptr<Bucket>& bucket) {
    const std::string name = hash + " " + key.major;
    auto known = hashes_.find(key.route);
    if (known == hashes_.end() || known->second != hash) {
        const std::string old_name = (known != hashes_.end() ? known->second : key.route) + " " + key.major;
        hashes_[key.route] = hash;
        // What was learned so far moves under the bucket's name, unless another route of the
        // same bucket already keeps it there.
        buckets_.try_emplace(name, bucket);
        if (auto old = buckets_.find(old_name); old != buckets_.end() && old->second == bucket && old_name != name)
            buckets_.erase(old);
    }
    auto it = buckets_.find(name);
    return it != buckets_.end() ? it->second : bucket;
}

void RateLimitBuckets::answered(const RouteKey& key, Ticket ticket, const RestResponse& response) {
    std::shared_ptr<Bucket> sent_on = std::move(ticket.bucket_);
    if (!sent_on) return;
    --sent_on->in_flight;
    const double now = clock_.monotonic();

    const std::string* hash = header_of(response, "X-RateLimit-Bucket");
    std::shared_ptr<Bucket> bucket = hash && !hash->empty() ? learn_hash(key, *hash, sent_on) : sent_on;
    auto limit = number_header(response, "X-RateLimit-Limit");
    auto remaining = number_header(response, "X-RateLimit-Remaining");
    auto reset_after = number_header(response, "X-RateLimit-Reset-After");
    if (limit && remaining && reset_after && *limit >= 1) {
        bucket->known = bucket->limited = true;
        bucket->limit = static_cast<int>(*limit);
        // Requests still on their way may not be counted in this answer yet.
        bucket->remaining = std::max(0, static_cast<int>(*remaining) - bucket->in_flight);
        bucket->reset_at = now + *reset_after + options_.reset_margin.count();
    } else if (response.status != 429) {
        // A route without a limit of its own.
        bucket->known = true;
        bucket->limited = false;
    }

    if (response.status == 429) {
        const double wait = std::max(0.0, RestClient::retry_after_of(response).value_or(1.0));
        const std::string* scope = header_of(response, "X-RateLimit-Scope");
        const std::string* global_header = header_of(response, "X-RateLimit-Global");
        const bool global = (global_header && iequals(*global_header, "true")) || (scope && *scope == "global") ||
                            body_says_global(response);
        if (global) {
            global_blocked_until_ = std::max(global_blocked_until_, now + wait);
            log_->warn("Discord's global rate limit was hit ({}): every request waits {:.3f} seconds.", key.route, wait);
        } else {
            // A shared-scope limit (a resource every bot draws on) blocks the bucket the same
            // way; Discord does not count those 429s against the bot.
            bucket->known = bucket->limited = true;
            bucket->remaining = 0;
            if (bucket->reset_at == std::numeric_limits<double>::infinity() || bucket->reset_at < now + wait)
                bucket->reset_at = now + wait;
            log_->debug("{} answered 429 ({} scope): its bucket waits {:.3f} seconds.", key.route,
                        scope ? *scope : std::string("user"), wait);
        }
    }
    sent_on->changed.notify_all();
    if (bucket != sent_on) bucket->changed.notify_all();
}

}  // namespace host::transport
