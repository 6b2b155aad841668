// A raid's clean-up: the newest messages of the senders punished with nothing for a recovery to
// give back, deleted for all of a guild's raiders at once. Raiders are punished by the dozen; one
// look through each channel for a batch of them costs what one look for each would cost once, and
// the clean-up keeps out of the way of a nuker's punishment and repair, which need the same
// channels' rate limits.
#include "dovaraze/recovery/recovery.hpp"

#include "dovaraze/core/priorities.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/enforcement/rate_limiter.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <utility>

namespace dovaraze {

namespace {

using namespace std::chrono_literals;

// How long a clean-up gathers the raiders punished after the first before it looks: a raid's
// senders reach the threshold within moments of each other.
constexpr host::Duration kGatherRaiders = 2s;
// How often a clean-up held back by a repair looks whether the repair is over.
constexpr host::Duration kRepairPoll = 1s;

}  // namespace

void Recovery::clean_up_messages(host::GuildPtr guild, host::AccountPtr attacker) {
    auto [sweep, fresh] = raid_sweeps_->try_emplace(guild->id);
    sweep->second.insert(attacker->id);
    if (!fresh) return;
    context_.start(host::with_priority(kRaidCleanup, sweep_raid(std::move(guild))), "a raid's message clean-up");
}

host::Async<void> Recovery::sweep_raid(host::GuildPtr guild) {
    const Snowflake guild_id = guild->id;
    // The guild leaves the table however the task ends: the next raider punished starts another.
    struct Forget {
        std::shared_ptr<RaidSweeps> sweeps;
        Snowflake guild_id;
        ~Forget() { sweeps->erase(guild_id); }
    } forget{raid_sweeps_, guild_id};
    const std::function<host::Async<void>()> before_read = [this, guild_id]() -> host::Async<void> {
        co_await repairs_done(guild_id);
        co_await rate_limiter_.acquire();
    };
    const std::function<host::Async<void>()> before_delete = [this, guild_id] { return repairs_done(guild_id); };
    for (;;) {
        co_await context_.clock().sleep(kGatherRaiders);
        co_await repairs_done(guild_id);
        auto waiting = forget.sweeps->find(guild_id);
        if (waiting == forget.sweeps->end() || waiting->second.empty()) co_return;
        const std::set<Snowflake> raiders = std::exchange(waiting->second, {});
        const std::string whose = raiders.size() == 1 ? std::to_string(*raiders.begin())
                                                      : fmt::format("{} raiders", raiders.size());
        const int cleaned = co_await delete_recent_messages(guild, raiders, whose, before_read, before_delete);
        context_.log->info("DovaRaze: Cleaned up {} messages of {} punished raiders in guild {}", cleaned,
                           raiders.size(), guild_id);
    }
}

host::Async<void> Recovery::repairs_done(Snowflake guild_id) {
    while (enforcement_.punishing_attacker(guild_id) || guild_runs_.locked(guild_id))
        co_await context_.clock().sleep(kRepairPoll);
}

}  // namespace dovaraze
