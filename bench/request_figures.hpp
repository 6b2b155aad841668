// What Discord's rate limits impose on the bot's requests in a journal: how many were answered,
// how many were turned away with a 429, and what the per-route buckets alone cost. For each bucket
// (method, route and major parameter) the first `limit` requests go at once and every further
// `limit` wait one window.
#pragma once
#include "emulator/journal.hpp"
#include "emulator/rate_limits.hpp"

#include <cstddef>
#include <vector>

namespace bench_support {

struct BotRequests {
    std::vector<const emulator::JournalEntry*> answered;  // the bot's requests Discord did not refuse with 429
    std::size_t rate_limited = 0;
    double route_wait_seconds = 0;
};

// The bot's requests from `first` on (the account 0 of a webhook token counts as the bot's).
BotRequests bot_requests(const std::vector<emulator::JournalEntry>& entries, std::size_t first,
                         emulator::Snowflake bot, const emulator::RateLimits& limits);

}  // namespace bench_support
