/*
 * Decides whether a request may go ahead and builds the 429 answer when it may not. rate_limited()
 * checks in order an account's ban, its global window and the bucket of the route, and counts the
 * request only when all three let it pass. answered() then takes the final response and tallies
 * the invalid ones, which can lead to the ban that the next rate_limited() call sees. Both share
 * banned_until_ and run on the monotonic clock.
 */
#include "emulator/rate_limits.hpp"

#include "emulator/rest/routes.hpp"
#include "host/clock.hpp"

#include <cmath>
#include <fmt/format.h>

namespace emulator {

namespace {

constexpr double global_window = 1.0;

// Needs the hits oldest first. A hit exactly one window old is dropped: at 700 with a window of
// 600, the hit from 100 goes.
void expire(std::deque<double>& hits, double now, double window) {
    while (!hits.empty() && hits.front() <= now - window) hits.pop_front();
}

// Routes an application answers interactions through: outside the global limit.
bool interaction_route(Snowflake account, const std::string& route, const std::vector<std::string>& segs) {
    if (route == "/interactions/{interaction_id}/{interaction_token}/callback") return true;
    // A prefix match, so the longer routes below it, such as those for a single message, are
    // covered too.
    if (route.rfind("/webhooks/{application_id}/{interaction_token}", 0) == 0) return true;
    // A follow-up travels on the execute-webhook route under the application's own id.
    return route == "/webhooks/{webhook_id}/{webhook_token}" && segs.size() > 1 && segs[1] == std::to_string(account);
}

}  // namespace

RateLimits RateLimits::discord_defaults() {
    RateLimits l;
    l.enabled = true;
    l.global_per_second = 50;
    l.per_route = 5;
    l.route_window = 5.0;
    l.routes = {
        {"POST /channels/{channel_id}/messages", {5, 5.0}},
        {"DELETE /channels/{channel_id}/messages/{message_id}", {5, 1.0}},
        {"PATCH /guilds/{guild_id}/members/{user_id}", {10, 10.0}},
        {"PATCH /guilds/{guild_id}/members/@me", {1, 1.0}},
        {"PUT /guilds/{guild_id}/members/{user_id}/roles/{role_id}", {10, 10.0}},
        {"DELETE /guilds/{guild_id}/members/{user_id}/roles/{role_id}", {10, 10.0}},
        {"POST /webhooks/{webhook_id}/{webhook_token}", {5, 2.0}},
    };
    // One allowance for all emoji routes of a guild, see bucket_of().
    l.emoji_per_guild = {30, 60.0};
    l.invalid_limit = 10000;
    l.invalid_window = 600.0;
    l.ban_duration = 3600.0;
    return l;
}

// Whole seconds, rounded up so that a client does not return early: 1.2 becomes "2". Infinite or
// huge waits skip the cast, which would be undefined for values outside long long.
std::string retry_after_header(double retry_after) {
    const double whole = std::ceil(retry_after);
    if (std::isfinite(whole) && std::abs(whole) < 1e15) return std::to_string(static_cast<long long>(whole));
    return fmt::format("{}", whole);
}

Answer too_many(double retry_after, bool with_retry, bool global, const std::string& scope) {
    Answer r;
    r.status = 429;
    r.body = {{"message", "You are being rate limited."}};
    if (with_retry) {
        // To the millisecond, as Discord sends it; a wait too large to round stays as it is.
        const double milliseconds = std::ceil(retry_after * 1000.0);
        // Rounded up as well: 0.0123 becomes 0.013.
        const double rounded = std::isfinite(milliseconds) ? milliseconds / 1000.0 : retry_after;
        r.body["retry_after"] = rounded;
        r.headers["Retry-After"] = retry_after_header(retry_after);
    }
    r.body["global"] = global;
    r.body["code"] = 0;
    if (global) r.headers["X-RateLimit-Global"] = "true";
    r.headers["X-RateLimit-Scope"] = scope;
    return r;
}

// `id` names the bucket to the client, while `key` picks the counter, so one id can stand for many
// counters.
RateLimiter::Bucket RateLimiter::bucket_of(Snowflake account, const Request& request,
                                           const std::string& route) const {
    auto rs = rest::split_path(route), ps = rest::split_path(request.path);
    Bucket b;
    if (route.find("/emojis") != std::string::npos && ps.size() > 1) {
        b.id = fmt::format("{:016x}", std::hash<std::string>{}("emojis"));
        // Without account or method in the key, all accounts draw on the same allowance for a
        // guild's emojis.
        b.key = "emojis " + ps[1];
        b.limit = limits_.emoji_per_guild;
        b.scope = "shared";
        return b;
    }
    std::string name = request.method + " " + route;
    auto own = limits_.routes.find(name);
    b.limit = own != limits_.routes.end() ? own->second : RouteLimit{limits_.per_route, limits_.route_window};
    b.id = fmt::format("{:016x}", std::hash<std::string>{}(name));
    // The bucket counts per major parameter: the guild, the channel, or the webhook with its token.
    b.key = b.id + " " + std::to_string(account);
    // For account 7, a DELETE of message 8 or 9 in channel 5 gives the id followed by " 7/5" both
    // times: the message id is left out, so both share one counter.
    for (std::size_t i = 0; i < rs.size() && i < ps.size(); ++i) {
        bool major = rs[i] == "{guild_id}" || rs[i] == "{channel_id}" || rs[i] == "{webhook_id}" ||
                     rs[i] == "{webhook_token}" || rs[i] == "{application_id}" || rs[i] == "{interaction_token}" ||
                     rs[i] == "{interaction_id}";
        if (major) b.key += "/" + ps[i];
    }
    b.scope = "user";
    return b;
}

// Returns the refusal, or none after writing the bucket headers into `ok_headers`, which must then
// not be null. With limits disabled it stays untouched and nothing is counted.
std::optional<Answer> RateLimiter::rate_limited(Snowflake account, const Request& request,
                                                            Answer* ok_headers) {
    if (!limits_.enabled) return std::nullopt;
    double now = clock_.monotonic();
    if (auto ban = banned_until_.find(account); ban != banned_until_.end()) {
        if (ban->second > now) {
            // Cloudflare turns the account away before Discord sees the request: no bucket.
            auto r = too_many(ban->second - now, true, true, "global");
            r.body["message"] = "You are being blocked from accessing our API temporarily due to exceeding our rate limits frequently.";
            return r;
        }
        banned_until_.erase(ban);
    }
    std::string route = rest::route_of(request.method, request.path);
    // Interaction routes skip only the global limit; their bucket still applies.
    bool counts_globally = !interaction_route(account, route, rest::split_path(request.path));
    Window& global = global_[account];
    global.roll(now);
    if (counts_globally && global.used >= limits_.global_per_second)
        return too_many(global.reset - now, true, true, "global");

    Bucket b = bucket_of(account, request, route);
    Window& bucket = buckets_[b.key];
    bucket.roll(now);
    auto fill = [&](Answer& r) {
        // With nothing used, the full window length is reported instead of the time left.
        double reset_after = bucket.used == 0 ? b.limit.window : bucket.reset - now;
        r.headers["X-RateLimit-Limit"] = std::to_string(b.limit.limit);
        r.headers["X-RateLimit-Remaining"] = std::to_string(std::max(0, b.limit.limit - bucket.used));
        // Reset is a point in machine time while the windows run on the monotonic clock, so the
        // remaining seconds are added to the current machine time.
        r.headers["X-RateLimit-Reset"] = fmt::format("{:.3f}", clock_.machine_time() + reset_after);
        r.headers["X-RateLimit-Reset-After"] = fmt::format("{:.3f}", reset_after);
        r.headers["X-RateLimit-Bucket"] = b.id;
    };
    if (bucket.used >= b.limit.limit) {
        auto r = too_many(bucket.reset - now, true, false, b.scope);
        fill(r);
        return r;
    }
    // Reached only when both limits have room, so a refused request uses up neither.
    if (counts_globally) global.take(now, global_window);
    bucket.take(now, b.limit.window);
    // Filled after take(), so the headers include this request.
    fill(*ok_headers);
    return std::nullopt;
}

void RateLimiter::answered(Snowflake account, const Answer& response) {
    if (!limits_.enabled) return;
    // A 429 with scope "shared" does not count, as other accounts may have used up that bucket.
    // The header is looked up first because at() throws when it is missing.
    bool invalid = response.status == 401 || response.status == 403 ||
                   (response.status == 429 && response.headers.count("X-RateLimit-Scope") &&
                    response.headers.at("X-RateLimit-Scope") != "shared");
    if (!invalid) return;
    double now = clock_.monotonic();
    // Answers during a ban are not tallied, so they cannot prolong it.
    if (auto ban = banned_until_.find(account); ban != banned_until_.end() && ban->second > now) return;
    auto& seen = invalid_[account];
    expire(seen, now, limits_.invalid_window);
    seen.push_back(now);
    // With the defaults, the 10000th invalid answer within 600 seconds bans the account for 3600.
    // Clearing the tally lets it start from zero afterwards.
    if (static_cast<int>(seen.size()) >= limits_.invalid_limit) {
        banned_until_[account] = now + limits_.ban_duration;
        seen.clear();
    }
}

}  // namespace emulator
