/*
 * Deletes raiders' recent messages in batches, with at most one sweep task running per guild. The
 * guild's entry in the shared table is both the mark that a sweep runs and the queue it takes
 * raiders from. clean_up either adds to that queue or claims the entry and starts the task, which
 * empties the queue batch by batch and ends when it finds nothing waiting.
 */
#include "dovaraze/recovery/raid_cleanup.hpp"

#include "dovaraze/core/priorities.hpp"
#include "dovaraze/core/repair_turns.hpp"
#include "dovaraze/core/scoped_key.hpp"
#include "dovaraze/enforcement/rate_limiter.hpp"
#include "dovaraze/recovery/message_cleanup.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <utility>

namespace dovaraze {

namespace {

using namespace std::chrono_literals;

// How long a clean-up gathers the raiders punished after the first before it looks: a raid's
// senders reach the threshold within moments of each other.
constexpr host::Duration kGatherRaiders = 2s;

}  // namespace

RaidCleanup::RaidCleanup(const Context& context, RepairTurns& turns, MessageCleanup& messages,
                         RateLimiter& rate_limiter)
    : context_(context),
      turns_(turns),
      messages_(messages),
      rate_limiter_(rate_limiter),
      sweeps_(std::make_shared<Sweeps>()) {}

void RaidCleanup::clean_up(host::GuildPtr guild, host::AccountPtr attacker) {
    std::optional<ScopedKey<Sweeps>> sweep_under_way = ScopedKey<Sweeps>::claim(sweeps_, guild->id);
    if (!sweep_under_way) {
        // A failed claim means the guild's entry exists, which at() relies on, as it throws for a
        // missing key.
        sweeps_->at(guild->id).insert(attacker->id);
        return;
    }
    sweep_under_way->entry().insert(attacker->id);
    // The guild leaves the table with the task, however it ends: the next raider punished then
    // starts another.
    context_.start(host::with_priority(kRaidCleanup, sweep(std::move(guild), std::move(*sweep_under_way))),
                   "a raid's message clean-up");
}

host::Async<void> RaidCleanup::sweep(host::GuildPtr guild, ScopedKey<Sweeps> raiders_waiting) {
    const Snowflake guild_id = guild->id;
    // Reads wait for the quiet turn and then for the rate limiter; deletes wait for the turn only.
    const std::function<host::Async<void>()> before_read = [this, guild_id]() -> host::Async<void> {
        co_await turns_.quiet(guild_id);
        co_await rate_limiter_.acquire();
    };
    const std::function<host::Async<void>()> before_delete = [this, guild_id]() -> host::Async<void> {
        co_await turns_.quiet(guild_id);
    };
    for (;;) {
        co_await context_.clock().sleep(kGatherRaiders);
        co_await turns_.quiet(guild_id);
        // Nothing is awaited between this check and the end, so no raider can be queued in between
        // by other work on the same loop.
        if (raiders_waiting.entry().empty()) co_return;
        // Takes the batch and leaves an empty set in place, so the guild stays claimed. If A and B
        // are taken here and C is punished during the deletion, C waits in the entry and forms the
        // next batch.
        const std::set<Snowflake> raiders = std::exchange(raiders_waiting.entry(), {});
        const std::string whose = raiders.size() == 1 ? std::to_string(*raiders.begin())
                                                      : fmt::format("{} raiders", raiders.size());
        const int cleaned = co_await messages_.delete_recent_messages(guild, raiders, whose, before_read, before_delete);
        context_.log->info("DovaRaze: Cleaned up {} messages of {} punished raiders in guild {}", cleaned,
                           raiders.size(), guild_id);
    }
}

}  // namespace dovaraze
