#include "emulator/rate_limits.hpp"

#include "emulator/rest/routes.hpp"
#include "host/clock.hpp"

#include <cmath>
#include <fmt/format.h>

namespace emulator {

host::RestResponse too_many(double retry_after, bool with_retry, bool global, const std::string& scope) {
    host::RestResponse r;
    r.status = 429;
    r.body = {{"message", "You are being rate limited."}};
    if (with_retry) {
        double rounded = std::ceil(retry_after * 1000.0) / 1000.0;
        r.body["retry_after"] = rounded;
        r.headers["Retry-After"] = std::to_string(static_cast<long long>(std::ceil(retry_after)));
    }
    r.body["global"] = global;
    r.body["code"] = 0;
    if (global) r.headers["X-RateLimit-Global"] = "true";
    r.headers["X-RateLimit-Scope"] = scope;
    return r;
}

std::optional<host::RestResponse> RateLimiter::rate_limited(Snowflake account, const host::RestRequest& request,
                                                            host::RestResponse* ok_headers) {
    if (!limits_.enabled) return std::nullopt;
    double now = clock_.monotonic();
    auto& global = global_hits_[account];
    while (!global.empty() && global.front() <= now - 1.0) global.pop_front();
    if (static_cast<int>(global.size()) >= limits_.global_per_second)
        return too_many(global.front() + 1.0 - now, true, true, "global");
    // The bucket: the route with its major parameter (guild, channel or webhook) filled in.
    std::string route = rest::route_of(request.method, request.path);
    auto rs = rest::split_path(route), ps = rest::split_path(request.path);
    std::string bucket = request.method + " " + std::to_string(account);
    for (std::size_t i = 0; i < rs.size(); ++i) {
        bool major = rs[i] == "{guild_id}" || rs[i] == "{channel_id}" || rs[i] == "{webhook_id}";
        bucket += "/" + (major && i < ps.size() ? ps[i] : rs[i]);
    }
    auto& hits = bucket_hits_[bucket];
    while (!hits.empty() && hits.front() <= now - limits_.route_window) hits.pop_front();
    if (static_cast<int>(hits.size()) >= limits_.per_route)
        return too_many(hits.front() + limits_.route_window - now, true, false, "user");
    global.push_back(now);
    hits.push_back(now);
    ok_headers->headers["X-RateLimit-Limit"] = std::to_string(limits_.per_route);
    ok_headers->headers["X-RateLimit-Remaining"] = std::to_string(limits_.per_route - static_cast<int>(hits.size()));
    ok_headers->headers["X-RateLimit-Reset-After"] = fmt::format("{:.3f}", hits.front() + limits_.route_window - now);
    ok_headers->headers["X-RateLimit-Bucket"] = fmt::format("{:016x}", std::hash<std::string>{}(route));
    return std::nullopt;
}

}  // namespace emulator
