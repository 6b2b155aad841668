/*
 * Estimates how long the per-route limits alone hold back the bot's requests in a journal. One
 * pass over the entries picks out the answered ones and tallies them per bucket; a second adds up
 * the buckets' waits, as if they were served one after another.
 */
#include "bench/request_figures.hpp"

#include <map>
#include <string>
#include <utility>

namespace bench_support {
namespace {

// GET /guilds/7/audit-logs gives "GET /guilds/{guild_id}/audit-logs 7", so two guilds never share
// a count. Paths outside the three prefixes keep an empty last part.
std::string bucket_of(const emulator::JournalEntry& entry) {
    std::string major;
    for (const char* prefix : {"/channels/", "/guilds/", "/webhooks/"})
        if (entry.path.rfind(prefix, 0) == 0) {
            auto rest = entry.path.substr(std::string(prefix).size());
            major = rest.substr(0, rest.find('/'));
        }
    return entry.method + " " + entry.route + " " + major;
}

emulator::RouteLimit limit_of(const emulator::RateLimits& limits, const emulator::JournalEntry& entry) {
    // Tested first, so an emoji route ignores any entry of its own in the routes table.
    if (entry.route.find("/emojis") != std::string::npos) return limits.emoji_per_guild;
    auto own = limits.routes.find(entry.method + " " + entry.route);
    return own != limits.routes.end() ? own->second : emulator::RouteLimit{limits.per_route, limits.route_window};
}

}  // namespace

BotRequests bot_requests(const std::vector<emulator::JournalEntry>& entries, std::size_t first,
                         emulator::Snowflake bot, const emulator::RateLimits& limits) {
    BotRequests out;
    std::map<std::string, std::pair<emulator::RouteLimit, int>> buckets;
    for (std::size_t i = first; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        if (entry.status == 429) {
            ++out.rate_limited;
            continue;
        }
        if (entry.account != bot && entry.account != 0) continue;
        // Points into the caller's vector, which must outlive the result unchanged.
        out.answered.push_back(&entry);
        auto& bucket = buckets[bucket_of(entry)];
        bucket.first = limit_of(limits, entry);
        ++bucket.second;
    }
    for (const auto& item : buckets) {
        const auto& [limit, count] = item.second;
        // Pro rata, not rounded up to whole windows: 12 requests at 5 per 5 s add 7 * 5 / 5 = 7 s.
        if (count > limit.limit) out.route_wait_seconds += static_cast<double>(count - limit.limit) * limit.window / limit.limit;
    }
    return out;
}

}  // namespace bench_support
