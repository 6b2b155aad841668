#include "host/transport/rate_limit_buckets.hpp"

#include "host/rest_client.hpp"
#include "host/text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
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
    if (error != std::errc() || end != text->data() + text->size() || std::isnan(value)) return std::nullopt;
    return value;
}

// A count from a header (X-RateLimit-Limit, -Remaining): a whole number within an int.
std::optional<int> count_header(const RestResponse& response, std::string_view name) {
    auto value = number_header(response, name);
    if (!value || !(*value >= 0) || *value > 1e9) return std::nullopt;
    return static_cast<int>(*value);
}

// Discord's API answers 429 with its own JSON (retry_after, global) and Via: 1.1 google, as it
// answers everything; a 429 without them comes from the edge in front of it (Cloudflare), which
// turns away an address that made too many bad requests, whatever the route.
bool from_discord_api(const RestResponse& response, const json& body) {
    if (!header_of(response, "Via")) return false;
    if (!body.is_object()) return false;
    auto it = body.find("retry_after");
    return it != body.end() && it->is_number();
}

// Readings within this much of each other are the same moment: a wait computed as a difference
// of clock readings may land an ulp short of its target.
constexpr double kSlack = 1e-6;
// How long a request waits for an answer to tell what its bucket allows, before it looks again.
constexpr double kAnswerWait = 1.0;
constexpr double kGlobalWindow = 1.0;
constexpr double kNever = std::numeric_limits<double>::infinity();
// A wait longer than this is worth a line in the log.
constexpr double kLongWait = 60.0;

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
    // Whether an answer has told what the bucket allows; until then one request at a time goes,
    // and the others wait for its answer.
    bool known = false;
    // Known, and limited: the answer carried rate-limit headers.
    bool limited = false;
    int limit = 1;
    int remaining = 0;
    // When the window resets, as a monotonic reading; kNever while a new window's first answers
    // are still on their way.
    double reset_at = 0;
    int in_flight = 0;
};

struct RateLimitBuckets::Waiter {
    Waiter(Clock& clock, const RouteKey& key, Priority priority, std::uint64_t turn, double since)
        : key(key), priority(priority), turn(turn), since(since), wake(clock) {}

    const RouteKey& key;
    Priority priority;
    std::uint64_t turn;
    double since;
    // Held while it waits, so that a sweep keeps what it waits on.
    std::shared_ptr<Bucket> bucket;
    // When it is to look again, and when its current wait ends.
    double look_at = 0;
    double sleeping_until = kNever;
    // Set by serve(): admitted (the ticket) or refused (the ticket's wait_left).
    bool decided = false;
    Ticket ticket;
    Wakeup wake;
};

bool RateLimitBuckets::InTurn::operator()(const Waiter* a, const Waiter* b) const {
    return a->priority != b->priority ? a->priority < b->priority : a->turn < b->turn;
}

RateLimitBuckets::Ticket::Ticket(RateLimitBuckets* owner, std::shared_ptr<Bucket> bucket)
    : owner_(owner), bucket_(std::move(bucket)) {}
RateLimitBuckets::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(other.owner_), bucket_(std::move(other.bucket_)), wait_left_(other.wait_left_) {}
RateLimitBuckets::Ticket& RateLimitBuckets::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = other.owner_;
        bucket_ = std::move(other.bucket_);
        wait_left_ = other.wait_left_;
    }
    return *this;
}
RateLimitBuckets::Ticket::~Ticket() { release(); }

void RateLimitBuckets::Ticket::release() {
    if (!bucket_) return;
    // Whether Discord counted it is unknown: its place stays spent until the window resets. A
    // window it opened, though, would never learn its reset.
    auto bucket = std::move(bucket_);
    --bucket->in_flight;
    owner_->settle(*bucket);
    owner_->changed();
}

RateLimitBuckets::RateLimitBuckets(Clock& clock, RateLimitOptions options, std::shared_ptr<spdlog::logger> log)
    : clock_(clock), options_(options), log_(std::move(log)) {
    options_.global_per_second = std::max(1, options_.global_per_second);
}

RateLimitBuckets::~RateLimitBuckets() = default;

std::shared_ptr<RateLimitBuckets::Bucket> RateLimitBuckets::bucket_for(const RouteKey& key) {
    auto hash = hashes_.find(key.route);
    std::string name = (hash != hashes_.end() ? hash->second : key.route) + " " + key.major;
    auto [it, fresh] = buckets_.try_emplace(std::move(name));
    if (fresh) {
        it->second = std::make_shared<Bucket>();
        if (buckets_.size() >= sweep_at_) {
            auto keep = it->second;
            sweep(clock_.monotonic());
            return keep;
        }
    }
    return it->second;
}

// Buckets nobody waits on, whose window has passed (or whose reset never came), tell nothing any
// more: a bot in many guilds would otherwise keep one per guild and route for good.
void RateLimitBuckets::sweep(double now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        const Bucket& b = *it->second;
        bool stale = it->second.use_count() == 1 && b.in_flight == 0 &&
                     (!b.limited || b.reset_at <= now || b.reset_at == kNever);
        it = stale ? buckets_.erase(it) : std::next(it);
    }
    sweep_at_ = std::max<std::size_t>(1024, 2 * buckets_.size());
}

// With nothing of its window on its way any more, a window whose reset no answer told never
// resets: the bucket goes back to unknown, one request at a time until an answer tells again.
void RateLimitBuckets::settle(Bucket& bucket) {
    if (bucket.in_flight > 0 || !bucket.limited || bucket.reset_at != kNever) return;
    bucket.known = bucket.limited = false;
    bucket.remaining = 0;
    bucket.reset_at = 0;
}

Async<RateLimitBuckets::Ticket> RateLimitBuckets::acquire(const RouteKey& key, Priority priority) {
    Waiter me(clock_, key, priority, asked_++, clock_.monotonic());
    waiting_.insert(&me);
    struct Leave {
        std::set<Waiter*, InTurn>& waiting;
        Waiter& me;
        ~Leave() { waiting.erase(&me); }
    } leave{waiting_, me};
    ++changes_;
    serve();
    while (!me.decided) {
        me.sleeping_until = me.look_at;
        co_await me.wake.wait_for(Duration(std::max(me.look_at - clock_.monotonic(), kSlack)));
        me.sleeping_until = kNever;
        // Many wake at the same moment (a window's reset, the global second): the first one's
        // pass has told every other where it stands.
        if (!me.decided && (served_at_ != clock_.monotonic() || served_changes_ != changes_)) serve();
    }
    co_return std::move(me.ticket);
}

// The waiters look again on their own turn: a ticket may be dropped while the loop and its clock
// are being torn down, when nothing may read the clock.
void RateLimitBuckets::changed() {
    ++changes_;
    for (Waiter* w : waiting_) w->wake.notify_all();
}

void RateLimitBuckets::serve() {
    const double now = clock_.monotonic();
    served_at_ = now;
    served_changes_ = changes_;
    while (!global_sent_.empty() && global_sent_.front() <= now - kGlobalWindow) global_sent_.pop_front();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        Waiter& w = **it;
        if (!admit(w, now) && w.look_at - w.since > options_.max_wait.count() + kSlack) {
            w.ticket.wait_left_ = w.look_at - now;
            w.decided = true;
        }
        if (w.decided) {
            it = waiting_.erase(it);
            w.wake.notify_all();
            continue;
        }
        if (w.look_at - now > kLongWait) log_long_wait(w, now);
        // It sleeps past the moment it may go: wake it to look again.
        if (w.look_at < w.sleeping_until - kSlack) w.wake.notify_all();
        ++it;
    }
}

bool RateLimitBuckets::admit(Waiter& w, double now) {
    if (blocked_until_ > now + kSlack) {
        w.look_at = blocked_until_;
        return false;
    }
    // Looked up afresh each time: an answer may have named the bucket a route draws on.
    w.bucket = bucket_for(w.key);
    Bucket& bucket = *w.bucket;
    bool new_window = false;
    if (!bucket.known) {
        if (bucket.in_flight > 0) {
            w.look_at = now + kAnswerWait;
            return false;
        }
    } else if (bucket.limited) {
        // A new window: full again, its reset told by the next answer.
        new_window = bucket.reset_at <= now + kSlack;
        if ((new_window ? bucket.limit : bucket.remaining) <= 0) {
            w.look_at = bucket.reset_at == kNever ? now + kAnswerWait : bucket.reset_at;
            return false;
        }
    }
    if (w.key.global) {
        // The same reckoning as Discord's: a send a full second ago no longer counts.
        if (static_cast<int>(global_sent_.size()) >= options_.global_per_second) {
            w.look_at = global_sent_.front() + kGlobalWindow;
            return false;
        }
        global_sent_.push_back(now);
    }
    if (new_window) {
        bucket.remaining = bucket.limit;
        bucket.reset_at = kNever;
    }
    if (!bucket.known || bucket.limited) --bucket.remaining;
    ++bucket.in_flight;
    w.ticket = Ticket(this, std::move(w.bucket));
    w.decided = true;
    return true;
}

void RateLimitBuckets::log_long_wait(const Waiter& w, double now) {
    auto [it, fresh] = long_waits_.try_emplace(w.key.route, w.look_at);
    if (!fresh && it->second >= w.look_at - kSlack) return;
    it->second = w.look_at;
    const std::string method = w.key.route.substr(0, w.key.route.find(' '));
    log_->warn("{} {} waits {:.0f} seconds for Discord's rate limits.", method, w.key.shown, w.look_at - now);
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
    auto limit = count_header(response, "X-RateLimit-Limit");
    auto remaining = count_header(response, "X-RateLimit-Remaining");
    auto reset_after = number_header(response, "X-RateLimit-Reset-After");
    if (limit && remaining && reset_after && *limit >= 1) {
        bucket->known = bucket->limited = true;
        bucket->limit = *limit;
        // Requests still on their way may not be counted in this answer yet.
        bucket->remaining = std::max(0, *remaining - bucket->in_flight);
        bucket->reset_at = now + bounded_wait(*reset_after).count() + options_.reset_margin.count();
    } else if (response.status != 429) {
        // A route without a limit of its own.
        bucket->known = true;
        bucket->limited = false;
    }
    if (response.status == 429) blocked_by(key, *bucket, response, now);
    settle(*sent_on);
    if (bucket != sent_on) settle(*bucket);
    ++changes_;
    serve();
}

void RateLimitBuckets::blocked_by(const RouteKey& key, Bucket& bucket, const RestResponse& response, double now) {
    const json body = json::parse(response.body, nullptr, false);
    const auto named = RestClient::retry_after_of(response);
    const std::string method = key.route.substr(0, key.route.find(' '));
    if (!from_discord_api(response, body)) {
        const double wait = named ? *named : bounded_wait(options_.edge_wait.count()).count();
        if (now >= edge_until_)
            log_->error(
                "Discord's edge refused {} {} with a 429 that is not Discord's (no Via header, or no rate-limit "
                "body): the bot's address is blocked for a while. Every request waits {:.0f} seconds.",
                method, key.shown, wait);
        edge_until_ = std::max(edge_until_, now + wait);
        blocked_until_ = std::max(blocked_until_, now + wait);
        return;
    }
    const double wait = named.value_or(1.0);
    const std::string* scope = header_of(response, "X-RateLimit-Scope");
    const std::string* global_header = header_of(response, "X-RateLimit-Global");
    bool global = (global_header && iequals(*global_header, "true")) || (scope && *scope == "global");
    if (auto it = body.find("global"); it != body.end() && it->is_boolean() && it->get<bool>()) global = true;
    if (global) {
        blocked_until_ = std::max(blocked_until_, now + wait);
        log_->warn("Discord's global rate limit was hit ({}): every request waits {:.3f} seconds.", key.route, wait);
        return;
    }
    // A shared-scope limit (a resource every bot draws on) blocks the bucket the same way;
    // Discord does not count those 429s against the bot.
    bucket.known = bucket.limited = true;
    bucket.remaining = 0;
    if (bucket.reset_at == kNever || bucket.reset_at < now + wait) bucket.reset_at = now + wait;
    log_->debug("{} answered 429 ({} scope): its bucket waits {:.3f} seconds.", key.route,
                scope ? *scope : std::string("user"), wait);
}

}  // namespace host::transport
