// The last messages of each text channel, kept so that a channel recreated after an attack can
// have them posted again: in memory, or in Redis while the cache store is connected.
#pragma once
#include "dovaraze/backup/cached_message.hpp"
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/ordered_map.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <memory>
#include <vector>

namespace host {
class AsyncLock;
}

namespace dovaraze {

class RedisCache;

class MessageCache {
public:
    MessageCache(const Context& context, RedisCache& redis_cache);
    ~MessageCache();

    // Refreshes the channel's cached last messages from its history and returns them (empty on
    // failure, when the cache is left as it was).
    host::Async<std::vector<CachedMessage>> backup_channel_messages(host::TextChannelPtr channel);

    // channel id -> its last (at most 3) messages, newest first, while Redis is not in use.
    OrderedMap<Snowflake, std::vector<CachedMessage>>& message_cache() noexcept { return message_cache_; }
    // The lock that serialises read-modify-write updates of one channel's list.
    std::shared_ptr<host::AsyncLock> lock_for(Snowflake channel_id);

private:
    const Context& context_;
    RedisCache& redis_cache_;
    OrderedMap<Snowflake, std::vector<CachedMessage>> message_cache_;
    OrderedMap<Snowflake, std::shared_ptr<host::AsyncLock>> message_cache_locks_;
};

}  // namespace dovaraze
