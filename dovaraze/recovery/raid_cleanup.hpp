// A raid's clean-up: the newest messages of the senders punished with nothing for a recovery to
// give back, deleted for all of a guild's raiders at once. Raiders are punished by the dozen; one
// look through each channel for a batch of them costs what one look for each would cost once, and
// the clean-up keeps out of the way of a nuker's punishment and repair, which need the same
// channels' rate limits: it goes on only while the guild's repair turn is quiet.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/scoped_key.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <map>
#include <memory>
#include <set>

namespace dovaraze {

class MessageCleanup;
class RateLimiter;
class RepairTurns;

class RaidCleanup {
public:
    RaidCleanup(const Context& context, RepairTurns& turns, MessageCleanup& messages, RateLimiter& rate_limiter);

    // Puts the attacker's newest messages in the guild's clean-up: one task per guild, at the raid
    // clean-up's priority, that gathers the raiders punished within a moment of each other and
    // looks through each text channel once for all of them (up to ten messages each of the last
    // day per channel, deleted in bulk). Never waits.
    void clean_up(host::GuildPtr guild, host::AccountPtr attacker);

private:
    // Per guild, the raiders whose messages wait for the guild's clean-up; a guild is there while
    // its clean-up task runs. Shared with that task, which may outlive this object.
    using Sweeps = std::map<Snowflake, std::set<Snowflake>>;

    // The guild's clean-up: batch after batch of the raiders waiting in its entry, until none waits.
    host::Async<void> sweep(host::GuildPtr guild, ScopedKey<Sweeps> raiders_waiting);

    const Context& context_;
    RepairTurns& turns_;
    MessageCleanup& messages_;
    RateLimiter& rate_limiter_;
    std::shared_ptr<Sweeps> sweeps_;
};

}  // namespace dovaraze
