// Deleting what attackers wrote in a guild's text channels during the last day: one attacker's for
// their recovery, or a raid's senders' all at once.
#pragma once
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <functional>
#include <set>
#include <string>

namespace dovaraze {

class RateLimiter;

class MessageCleanup {
public:
    MessageCleanup(const Context& context, RateLimiter& rate_limiter) : context_(context), rate_limiter_(rate_limiter) {}

    // Deletes the member's newest messages of the last day, up to ten, in each text channel where
    // the bot may manage messages, paced by the shared rate limiter; returns how many it deleted
    // (0 when it failed as a whole).
    host::Async<int> cleanup_malicious_messages(host::GuildPtr guild, host::AccountPtr member);
    // The newest messages of the last day of each of `authors`, up to ten each per text channel
    // where the bot may manage messages, deleted: in bulk where Discord allows it, else one by one.
    // `before_read` is awaited before each page of a channel's history, `before_delete` (when
    // given) before each deletion request. Returns how many went; a channel that fails is logged
    // and passed over. `whose` names the authors in the log.
    host::Async<int> delete_recent_messages(host::GuildPtr guild, const std::set<Snowflake>& authors,
                                            const std::string& whose,
                                            const std::function<host::Async<void>()>& before_read,
                                            const std::function<host::Async<void>()>& before_delete);

private:
    const Context& context_;
    RateLimiter& rate_limiter_;
};

}  // namespace dovaraze
