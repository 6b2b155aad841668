// The last messages of each text channel, kept so that a channel recreated after an attack can
// have them posted again (in Redis while the cache store is connected, and in memory otherwise,
// also while a connected store's server cannot be reached, so an outage loses nothing), and their
// replay into such a channel.
#pragma once
#include "dovaraze/backup/cached_message.hpp"
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/keyed_locks.hpp"
#include "dovaraze/core/ordered_map.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace dovaraze {

class RateLimiter;
class RedisCache;

class MessageCache {
public:
    // `rate_limiter` paces the replays, shared with the backups and the message clean-up.
    MessageCache(const Context& context, RedisCache& redis_cache, RateLimiter& rate_limiter);
    ~MessageCache();

    // Refreshes the channel's cached last messages from its history and returns them (empty on
    // failure, when the cache is left as it was).
    host::Async<std::vector<CachedMessage>> backup_channel_messages(host::TextChannelPtr channel);

    // Posts the messages cached for the deleted channel `original_channel_id` into `channel`,
    // which was recreated in its place: oldest first, each under its author's name and avatar,
    // through a webhook made for the replay and deleted whatever happens, between a start and an
    // end notice. No post can ping anyone. Messages of `left_out_author` (the attacker whose
    // deletion is being undone) are not posted, and the end notice says how many were left out.
    // Catches its own errors; cancellation passes through.
    host::Async<void> restore_channel_messages(host::TextChannelPtr channel, Snowflake original_channel_id,
                                               std::optional<Snowflake> left_out_author = std::nullopt);

    // The channel's cached last messages in their stored form, newest first: those kept in memory
    // when the last store could not go to Redis, else those in Redis while it is in use; empty
    // when there are none.
    host::Async<std::vector<host::json>> cached_messages(Snowflake channel_id);

    // Puts the message at the front of its channel's cached list, keeping the newest three; the
    // channel's updates run one at a time. A failure is logged and leaves the list as it was.
    host::Async<void> cache_message(host::MessagePtr message);
    // The same update done at once when it needs no wait (the list is in memory and no update of
    // the channel is under way): true when done, false when the caller must start cache_message.
    bool cache_message_now(const host::Message& message);

    // Removes the webhooks of replays cut short (by the unload, whose task it is then), each
    // failure logged.
    host::Async<void> remove_left_behind();

    // Whether the webhook is one a replay made (its posts are the channel's old messages).
    bool is_own_webhook(Snowflake webhook_id) const { return own_webhooks_.count(webhook_id) != 0; }

    // channel id -> its last (at most 3) messages, newest first, for the channels whose last
    // store did not reach Redis (Redis not in use, or unreachable).
    OrderedMap<Snowflake, std::vector<CachedMessage>>& message_cache() noexcept { return message_cache_; }

private:
    // Stores the list in Redis when it is in use and answers, else in memory.
    host::Async<void> store(Snowflake channel_id, const std::vector<CachedMessage>& messages);
    // Puts the record at the front of the in-memory list, keeping the newest three.
    void store_in_memory(Snowflake channel_id, CachedMessage record);

    const Context& context_;
    RedisCache& redis_cache_;
    RateLimiter& rate_limiter_;
    OrderedMap<Snowflake, std::vector<CachedMessage>> message_cache_;
    // Serialise the read-modify-write updates of each channel's list.
    KeyedLocks message_cache_locks_;
    // The replays' webhooks while they live.
    std::set<Snowflake> own_webhooks_;
    // Those of replays cut short, with their channel's name, still to be removed.
    std::vector<std::pair<host::WebhookPtr, std::string>> left_behind_;
};

}  // namespace dovaraze
