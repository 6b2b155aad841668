#include "host/transport/rate_limit_buckets.hpp"

#include "host/rest_client.hpp"
#include "host/text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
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
    // The requests waiting on it, in turn.
    Line line;
    // The first of the line, once looked at: waiting for the bucket, or let into the line for the
    // global limit. Whoever stands there is the one a change of the bucket concerns.
    Waiter* first = nullptr;
};

struct RateLimitBuckets::Waiter {
    enum class Stand {
        queued,   // behind the first of its bucket's line: nothing to look at before its turn
        heading,  // first of its line, waiting for its bucket (or a block) until look_at
        ready,    // first of its line with room there, in a line for the global limit
    };

    Waiter(Clock& clock, const RouteKey& key, Priority priority, std::uint64_t turn, double since)
        : key(key), priority(priority), turn(turn), since(since), wake(clock) {}

    const RouteKey& key;
    Priority priority;
    std::uint64_t turn;
    double since;
    // Whose line it stands in; held, so that a sweep keeps what it waits on.
    std::shared_ptr<Bucket> bucket;
    // The route filings it has seen (hash_changes_).
    std::uint64_t filed = 0;
    Stand stand = Stand::queued;
    // When it is to look again (never while nothing it can do comes before its turn), and when
    // its current wait ends.
    double look_at = kNever;
    double sleeping_until = kNever;
    // Set once it is admitted (the ticket) or refused (the ticket's wait_left).
    bool decided = false;
    Ticket ticket;
    Wakeup wake;
};

bool RateLimitBuckets::InTurn::operator()(const Waiter* a, const Waiter* b) const {
    if (a->priority != b->priority) return a->priority < b->priority;
    if (a->turn != b->turn) return a->turn < b->turn;
    return std::less<const Waiter*>()(a, b);
}

RateLimitBuckets::Ticket::Ticket(RateLimitBuckets* owner, std::shared_ptr<Bucket> bucket)
    : owner_(owner), bucket_(std::move(bucket)) {}
RateLimitBuckets::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(other.owner_), bucket_(std::move(other.bucket_)), wait_left_(other.wait_left_), place_(other.place_) {}
RateLimitBuckets::Ticket& RateLimitBuckets::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = other.owner_;
        bucket_ = std::move(other.bucket_);
        wait_left_ = other.wait_left_;
        place_ = other.place_;
    }
    return *this;
}
RateLimitBuckets::Ticket::~Ticket() { release(); }

// The loop and its clock may be going while a ticket is dropped: nothing here reads the clock.
// The first of the bucket's line looks again on its own turn.
void RateLimitBuckets::Ticket::release() {
    if (!bucket_) return;
    // Whether Discord counted it is unknown: its place stays spent until the window resets. A
    // window it opened, though, would never learn its reset.
    auto bucket = std::move(bucket_);
    --bucket->in_flight;
    owner_->settle(*bucket);
    if (!bucket->line.empty()) (*bucket->line.begin())->wake.notify_all();
}

RateLimitBuckets::RateLimitBuckets(Clock& clock, RateLimitOptions options, std::shared_ptr<spdlog::logger> log)
    : clock_(clock), options_(options), log_(std::move(log)) {
    options_.global_per_second = std::max(1, options_.global_per_second);
    global_window_ = kGlobalWindow + std::max(0.0, options_.global_margin.count());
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

Async<RateLimitBuckets::Ticket> RateLimitBuckets::acquire(const RouteKey& key, Priority priority,
                                                          std::optional<std::uint64_t> place,
                                                          std::function<void()> before_waiting) {
    Waiter me(clock_, key, priority, place ? *place : asked_++, clock_.monotonic());
    me.bucket = bucket_for(key);
    me.filed = hash_changes_;
    me.bucket->line.insert(&me);
    ++waiting_;
    struct Leave {
        RateLimitBuckets& limits;
        Waiter& me;
        ~Leave() {
            if (!me.decided) limits.leave_undecided(me);
        }
    } leave{*this, me};

    const double now = clock_.monotonic();
    if (*me.bucket->line.begin() == &me) {
        look(*me.bucket, now);
        drain(now);
    } else {
        // Behind others in its bucket's line: its turn comes when theirs has. Only a block it
        // can see already, past its cap, decides it now.
        const double at = std::max(blocked_until_, room_at(*me.bucket, now));
        if (past_cap(me, at)) refuse(me, at - now);
    }
    if (!me.decided && before_waiting) before_waiting();
    while (!me.decided) {
        const double from = clock_.monotonic();
        // At most an hour at a time, whatever its cap: every timer stays within what an answer
        // may name.
        me.sleeping_until =
            std::min(me.look_at, std::min(me.since + options_.max_wait.count(), from + kLongestNamedWait.count()));
        co_await me.wake.wait_for(Duration(std::max(me.sleeping_until - from, kSlack)));
        me.sleeping_until = kNever;
        if (!me.decided) woke(me);
    }
    co_return std::move(me.ticket);
}

void RateLimitBuckets::woke(Waiter& w) {
    const double now = clock_.monotonic();
    Bucket& bucket = *w.bucket;
    // The first of a line looks at its bucket again: its time came, or a release or an answer
    // changed it. One waiting for the global limit has its bucket's room already.
    if (w.stand == Waiter::Stand::ready) {
        drain(now);
    } else if (*bucket.line.begin() == &w) {
        look(bucket, now);
        drain(now);
    }
    if (w.decided) return;
    if (now + kSlack >= w.since + options_.max_wait.count()) {
        const bool stood_first = bucket.first == &w;
        refuse(w, std::max(0.0, earliest(w, now) - now));
        if (stood_first) look(bucket, now);
        drain(now);
        return;
    }
    // Only the first of a line, or of the line for the global limit, has a time to look again.
    const bool first_for_global = w.stand == Waiter::Stand::ready && *ready_line(w).begin() == &w;
    if (w.stand != Waiter::Stand::heading && !first_for_global) w.look_at = kNever;
}

void RateLimitBuckets::leave_undecided(Waiter& w) {
    Bucket& bucket = *w.bucket;
    const bool was_first = !bucket.line.empty() && *bucket.line.begin() == &w;
    Line* global_line = w.stand == Waiter::Stand::ready ? &ready_line(w) : nullptr;
    const bool was_first_for_global = global_line && *global_line->begin() == &w;
    leave_lines(w);
    --waiting_;
    // Whoever stands first now finds out on its own turn.
    if (was_first && !bucket.line.empty()) (*bucket.line.begin())->wake.notify_all();
    if (was_first_for_global && !global_line->empty()) (*global_line->begin())->wake.notify_all();
}

RateLimitBuckets::Line& RateLimitBuckets::ready_line(const Waiter& w) { return w.key.global ? ready_ : ready_outside_; }

bool RateLimitBuckets::past_cap(const Waiter& w, double at) const {
    return at - w.since > options_.max_wait.count() + kSlack;
}

double RateLimitBuckets::room_at(const Bucket& bucket, double now) const {
    if (!bucket.known) return bucket.in_flight > 0 ? now + kAnswerWait : now;
    if (!bucket.limited) return now;
    // A new window: full again, its reset told by the next answer.
    const bool new_window = bucket.reset_at <= now + kSlack;
    if ((new_window ? bucket.limit : bucket.remaining) > 0) return now;
    return bucket.reset_at == kNever ? now + kAnswerWait : bucket.reset_at;
}

double RateLimitBuckets::global_room_at(const Waiter& w, double now) const {
    if (!w.key.global || static_cast<int>(global_sent_.size()) < options_.global_per_second) return now;
    return global_sent_.front() + global_window_;
}

double RateLimitBuckets::earliest(const Waiter& w, double now) {
    forget_old_sends(now);
    return std::max({now, blocked_until_, room_at(*w.bucket, now), global_room_at(w, now)});
}

// The same reckoning as Discord's: a send a full second ago no longer counts. Reckoned as the
// moment it stops counting, with the slack every such moment has: the loop wakes at exactly that
// moment, and a send left counting there would be passed over as already gone.
void RateLimitBuckets::forget_old_sends(double now) {
    while (!global_sent_.empty() && global_sent_.front() + global_window_ <= now + kSlack) global_sent_.pop_front();
}

void RateLimitBuckets::send_back_to_bucket_line(Waiter& w) {
    if (w.stand == Waiter::Stand::ready) ready_line(w).erase(&w);
    if (w.stand == Waiter::Stand::heading) due_.erase(std::make_pair(w.look_at, &w));
    w.stand = Waiter::Stand::queued;
}

void RateLimitBuckets::leave_lines(Waiter& w) {
    send_back_to_bucket_line(w);
    w.bucket->line.erase(&w);
    if (w.bucket->first == &w) w.bucket->first = nullptr;
}

// It waits for its turn and for its cap; whatever time it set itself to look again passes unheeded.
void RateLimitBuckets::demote_from_first(Waiter& w) {
    send_back_to_bucket_line(w);
    w.look_at = kNever;
}

void RateLimitBuckets::wake_at(Waiter& w, double at) {
    w.look_at = at;
    // It sleeps past the moment it is to look: wake it to sleep again until then.
    if (at < w.sleeping_until - kSlack) w.wake.notify_all();
}

void RateLimitBuckets::move_to(Waiter& w, std::shared_ptr<Bucket> bucket) {
    leave_lines(w);
    w.look_at = kNever;
    w.bucket = std::move(bucket);
    w.bucket->line.insert(&w);
}

bool RateLimitBuckets::follow(Waiter& w, double now) {
    if (w.filed == hash_changes_) return false;
    w.filed = hash_changes_;
    auto filed = bucket_for(w.key);
    if (filed == w.bucket) return false;
    Bucket& old = *w.bucket;
    const bool was_first = old.first == &w;
    move_to(w, std::move(filed));
    if (was_first) look(old, now);
    look(*w.bucket, now);
    return true;
}

void RateLimitBuckets::refile(Bucket& bucket, double now) {
    std::vector<std::pair<Waiter*, std::shared_ptr<Bucket>>> moving;
    for (Waiter* w : bucket.line) {
        if (w->filed == hash_changes_) continue;
        w->filed = hash_changes_;
        if (auto filed = bucket_for(w->key); filed != w->bucket) moving.emplace_back(w, std::move(filed));
    }
    for (auto& [w, filed] : moving) move_to(*w, std::move(filed));
    look(bucket, now);
    for (auto& [w, filed] : moving)
        if (!w->decided) look(*w->bucket, now);
}

void RateLimitBuckets::look(Bucket& bucket, double now) {
    while (!bucket.line.empty()) {
        Waiter& w = **bucket.line.begin();
        if (bucket.first && bucket.first != &w) demote_from_first(*bucket.first);
        bucket.first = nullptr;
        send_back_to_bucket_line(w);
        if (follow(w, now)) continue;
        const double room = room_at(bucket, now);
        if (room <= now + kSlack) {
            bucket.first = &w;
            w.stand = Waiter::Stand::ready;
            w.look_at = kNever;
            ready_line(w).insert(&w);
            return;
        }
        const double at = std::max(room, blocked_until_);
        if (past_cap(w, at)) {
            refuse(w, at - now);
            continue;
        }
        bucket.first = &w;
        w.stand = Waiter::Stand::heading;
        wake_at(w, at);
        due_.emplace(at, &w);
        if (at - now > kLongWait) log_long_wait(w, at, now);
        return;
    }
}

void RateLimitBuckets::drain(double now) {
    // Every first of a line whose time has come looks before anything is let through: when
    // several come at the same moment, the room goes by turn, not by which timer fired first.
    while (!due_.empty() && due_.begin()->first <= now + kSlack) {
        const auto due = *due_.begin();
        look(*due.second->bucket, now);
        due_.erase(due);
    }
    forget_old_sends(now);
    for (Line* line : {&ready_outside_, &ready_}) {
        while (!line->empty()) {
            Waiter& w = **line->begin();
            Bucket& bucket = *w.bucket;
            const double at = std::max(blocked_until_ > now + kSlack ? blocked_until_ : now, global_room_at(w, now));
            if (at > now + kSlack) {
                if (past_cap(w, at)) {
                    refuse(w, at - now);
                    look(bucket, now);
                    continue;
                }
                wake_at(w, at);
                if (at - now > kLongWait) log_long_wait(w, at, now);
                break;
            }
            if (follow(w, now)) continue;
            admit(w, now);
            look(bucket, now);
        }
    }
}

void RateLimitBuckets::admit(Waiter& w, double now) {
    Bucket& bucket = *w.bucket;
    leave_lines(w);
    if (w.key.global) global_sent_.push_back(now);
    if (bucket.known && bucket.limited && bucket.reset_at <= now + kSlack) {
        bucket.remaining = bucket.limit;
        bucket.reset_at = kNever;
    }
    if (!bucket.known || bucket.limited) --bucket.remaining;
    ++bucket.in_flight;
    w.ticket = Ticket(this, w.bucket);
    w.ticket.place_ = w.turn;
    w.decided = true;
    --waiting_;
    w.wake.notify_all();
}

void RateLimitBuckets::refuse(Waiter& w, double wait_left) {
    leave_lines(w);
    w.ticket.wait_left_ = wait_left;
    w.ticket.place_ = w.turn;
    w.decided = true;
    --waiting_;
    w.wake.notify_all();
}

void RateLimitBuckets::log_long_wait(const Waiter& w, double at, double now) {
    auto [it, fresh] = long_waits_.try_emplace(w.key.route, at);
    if (!fresh && it->second >= at - kSlack) return;
    it->second = at;
    const std::string method = w.key.route.substr(0, w.key.route.find(' '));
    log_->warn("{} {} waits {:.0f} seconds for Discord's rate limits.", method, w.key.shown, at - now);
}

std::shared_ptr<RateLimitBuckets::Bucket> RateLimitBuckets::learn_hash(const RouteKey& key, const std::string& hash,
                                                                        const std::shared_ptr<Bucket>& bucket) {
    const std::string name = hash + " " + key.major;
    auto known = hashes_.find(key.route);
    if (known == hashes_.end() || known->second != hash) {
        const bool first = known == hashes_.end();
        const std::string old_prefix = (first ? key.route : known->second) + " ";
        hashes_[key.route] = hash;
        ++hash_changes_;
        // A route learns its bucket rarely (once, as a rule), so the look through every bucket
        // kept is rare too. What the route learned so far, for every major parameter, is kept
        // under the bucket's name (requests on their way included), unless another route of the
        // same bucket already keeps it there; requests waiting under a name the route no longer
        // goes by move to their bucket's line once the answer is read.
        std::vector<std::pair<std::string, std::shared_ptr<Bucket>>> renamed;
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            if (it->first.compare(0, old_prefix.size(), old_prefix) != 0) {
                ++it;
                continue;
            }
            if (!it->second->line.empty()) refiling_.push_back(it->second);
            // An old hash may be another route's still: only the route's own names move.
            if (first) {
                renamed.emplace_back(hash + it->first.substr(old_prefix.size() - 1), it->second);
                it = buckets_.erase(it);
            } else {
                if (it->second == bucket && it->first != name) {
                    renamed.emplace_back(name, it->second);
                    it = buckets_.erase(it);
                    continue;
                }
                ++it;
            }
        }
        for (auto& [renamed_to, kept] : renamed) buckets_.try_emplace(std::move(renamed_to), std::move(kept));
    }
    return buckets_.try_emplace(name, bucket).first->second;
}

void RateLimitBuckets::answered(const RouteKey& key, Ticket ticket, const RestResponse& response) {
    std::shared_ptr<Bucket> sent_on = std::move(ticket.bucket_);
    if (!sent_on) return;
    --sent_on->in_flight;
    const double now = clock_.monotonic();

    const std::string* hash = header_of(response, "X-RateLimit-Bucket");
    const std::uint64_t filings = hash_changes_;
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
    if (filings != hash_changes_) {
        refile(*sent_on, now);
        if (bucket != sent_on) refile(*bucket, now);
        auto refiling = std::move(refiling_);
        refiling_.clear();
        for (const auto& kept : refiling)
            if (kept != sent_on && kept != bucket) refile(*kept, now);
    } else {
        look(*sent_on, now);
        if (bucket != sent_on) look(*bucket, now);
    }
    drain(now);
}

void RateLimitBuckets::blocked_by(const RouteKey& key, Bucket& bucket, const RestResponse& response, double now) {
    const auto named = RestClient::retry_after_of(response);
    const std::string method = key.route.substr(0, key.route.find(' '));
    // Discord's API answers everything with Via: 1.1 google; a 429 without it comes from the edge
    // in front of it (Cloudflare), which turns away an address that made too many bad requests,
    // whatever the route.
    if (!header_of(response, "Via")) {
        const double wait = named ? *named : bounded_wait(options_.edge_wait.count()).count();
        if (now >= edge_until_)
            log_->error(
                "Discord's edge refused {} {} with a 429 that is not Discord's (no Via header): the bot's address is "
                "blocked for a while. Every request waits {:.0f} seconds.",
                method, key.shown, wait);
        edge_until_ = std::max(edge_until_, now + wait);
        blocked_until_ = std::max(blocked_until_, now + wait);
        return;
    }
    // Discord's own answer, whatever its body: a retry it names that cannot be read as a count of
    // seconds in range (Infinity, NaN, a negative one, a body that is not JSON) is this route's,
    // like any other, and holds it as the longest wait does: Discord always says how long to wait,
    // and asking before it is over would only be refused again.
    const double wait = named.value_or(kLongestNamedWait.count());
    const json body = json::parse(response.body, nullptr, false);
    const std::string* scope = header_of(response, "X-RateLimit-Scope");
    const std::string* global_header = header_of(response, "X-RateLimit-Global");
    bool global = (global_header && iequals(*global_header, "true")) || (scope && *scope == "global");
    if (body.is_object())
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
