/*
 * Writes the first line of each guild, user and kind at once, then holds the repeats back and logs
 * a single summary per interval. Lines arriving and a background task share one map of records:
 * the writer adds and counts, the task sleeps until the earliest interval ends and sweeps. The
 * task starts with the first record and ends when a sweep leaves the map empty.
 */
#include "dovaraze/core/repeated_lines.hpp"

#include "host/clock.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

namespace dovaraze {

namespace {

constexpr std::string_view kPrefix = "DovaRaze: ";
// Slack for comparing elapsed times with the interval on a real clock.
constexpr double kSlack = 0.001;

}  // namespace

void RepeatedLines::write(spdlog::level::level_enum level, Snowflake guild_id, Snowflake user_id,
                          std::string_view kind, std::string text) {
    const double now = context_.clock().monotonic();
    auto [at, first] = lines_.try_emplace(Key{guild_id, user_id, kind});
    Repeats& repeats = at->second;
    if (first) {
        repeats.since = now;
        context_.log->log(level, text);
        if (!driving_) {
            driving_ = true;
            context_.start(drive(), "repeated log lines");
        }
        return;
    }
    ++repeats.count;
    repeats.level = level;
    repeats.latest = std::move(text);
    // Sums up here too when the interval is already over, without waiting for the sweep.
    if (now - repeats.since + kSlack >= kInterval) sum_up(at->first, repeats, now);
}

void RepeatedLines::sum_up(const Key& key, Repeats& repeats, double now) {
    std::string_view latest = repeats.latest;
    // The summary has the prefix itself, so the quoted line drops its own.
    if (latest.substr(0, kPrefix.size()) == kPrefix) latest.remove_prefix(kPrefix.size());
    context_.log->log(repeats.level, "DovaRaze: {} more like this in the last {:.0f} s for user {} in guild {}; the latest: {}",
                      repeats.count, now - repeats.since, std::get<1>(key), std::get<0>(key), latest);
    repeats.since = now;
    repeats.count = 0;
    // Swapping with a fresh string lets go of the old buffer, which clear() may keep. It comes
    // after the logging because `latest` views this text.
    std::string().swap(repeats.latest);
}

double RepeatedLines::sweep(double now) {
    double next = std::numeric_limits<double>::infinity();
    for (auto it = lines_.begin(); it != lines_.end();) {
        Repeats& repeats = it->second;
        if (now - repeats.since + kSlack >= kInterval) {
            // First line at 0 s, repeats at 10 and 20 s: the sweep at 60 s reports 2 more, and the
            // one at 120 s finds a count of 0 and forgets the record.
            if (repeats.count == 0) {
                it = lines_.erase(it);
                continue;
            }
            sum_up(it->first, repeats, now);
        }
        next = std::min(next, repeats.since + kInterval);
        ++it;
    }
    return next;
}

host::Async<void> RepeatedLines::drive() {
    // Resets the flag however the coroutine ends, cancellation included, so that a later first
    // line can start another task.
    struct Stop {
        bool& driving;
        ~Stop() { driving = false; }
    } stop{driving_};
    host::Clock& clock = context_.clock();
    // A record added during the sleep falls due a full interval after its arrival, so it cannot be
    // due before this wake.
    for (double next = sweep(clock.monotonic()); !lines_.empty(); next = sweep(clock.monotonic()))
        co_await clock.sleep(host::Duration(std::max(next - clock.monotonic(), 0.0)));
}

}  // namespace dovaraze
