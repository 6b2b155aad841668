// The message cache, and its refresh from a channel's history as each server backup does.
#include "dovaraze/backup/message_cache.hpp"

#include "dovaraze/enforcement/redis_cache.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/time_text.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <optional>
#include <stdexcept>

namespace dovaraze {

// Copies what the record needs out of a live message, so the cache doesn't hold on to the message
// itself; JSON is built only when to_json is asked for it. A message without an author throws
// before any field is filled, and both callers that cache single messages build the record inside
// their try block, so it ends as a logged error.
CachedMessage::CachedMessage(const host::Message& message) : form_(std::in_place_type<PostedMessage>) {
    if (!message.author) throw host::MissingObject("message " + std::to_string(message.id) + " has no author");
    const host::Account& author = *message.author;
    PostedMessage& posted = *std::get_if<PostedMessage>(&form_);
    posted.id = message.id;
    posted.author_id = author.id;
    posted.author_name = author.display_name();
    posted.author_avatar = author.display_avatar_source();
    posted.content = message.content;
    posted.attachments.reserve(message.attachments.size());
    for (const auto& attachment : message.attachments) posted.attachments.push_back(attachment.url);
    posted.embeds = message.embeds;
    posted.is_bot = author.is_bot();
}

// Wraps a record that is already JSON, such as one read back from Redis, without looking into it:
// to_json returns it unchanged.
CachedMessage::CachedMessage(host::json stored) : form_(std::move(stored)) {}

// Both forms come out as JSON here: a stored record is copied as it is, a posted one is built
// field by field. Redis and the readers of the cache are given this form.
host::json CachedMessage::to_json() const {
    if (const auto* stored = std::get_if<host::json>(&form_)) return *stored;
    const PostedMessage& posted = std::get<PostedMessage>(form_);
    host::json attachments = host::json::array();
    for (const auto& url : posted.attachments) attachments.push_back(url);
    host::json embeds = host::json::array();
    for (const auto& embed : posted.embeds) embeds.push_back(embed.to_json());

    host::json record = host::json::object();
    // Nine keys are set below; a key added there should raise this number too.
    record.get_ref<host::json::object_t&>().reserve(9);
    record["id"] = posted.id;
    record["author_id"] = posted.author_id;
    record["author_name"] = posted.author_name;
    record["author_avatar"] = posted.author_avatar.asset().url();
    record["content"] = posted.content;
    // The time comes from the id, which carries the moment of creation, so the posted form needs
    // no time field of its own.
    record["timestamp"] = host::format_iso8601(host::snowflake_time(posted.id));
    record["attachments"] = std::move(attachments);
    record["embeds"] = std::move(embeds);
    record["is_bot"] = posted.is_bot;
    return record;
}

std::vector<host::json> stored_forms(const std::vector<CachedMessage>& messages) {
    std::vector<host::json> out;
    out.reserve(messages.size());
    for (const auto& message : messages) out.push_back(message.to_json());
    return out;
}

MessageCache::MessageCache(const Context& context, RedisCache& redis_cache, RateLimiter& rate_limiter)
    : context_(context), redis_cache_(redis_cache), rate_limiter_(rate_limiter),
      message_cache_locks_(context.bot.executor()) {}

MessageCache::~MessageCache() = default;

// Replaces the channel's whole list in one place: Redis if the write succeeds, otherwise memory. A
// list in memory therefore means the last store did not reach Redis, which is why the readers look
// in memory first.
host::Async<void> MessageCache::store(Snowflake channel_id, const std::vector<CachedMessage>& messages) {
    bool in_redis = false;
    if (co_await redis_cache_.available())
        in_redis = co_await redis_cache_.cache_channel_messages(channel_id, stored_forms(messages));
    // What Redis holds is then newer than any list kept here during an outage.
    if (in_redis)
        message_cache_.erase(channel_id);
    else
        message_cache_[channel_id] = messages;
}

// Memory goes first because a list there is newer than the one in Redis; with neither at hand the
// result is empty.
host::Async<std::vector<host::json>> MessageCache::cached_messages(Snowflake channel_id) {
    if (const auto* kept = message_cache_.get(channel_id)) co_return stored_forms(*kept);
    if (co_await redis_cache_.available()) co_return co_await redis_cache_.get_cached_messages(channel_id);
    co_return std::vector<host::json>{};
}

// Reads the channel's latest messages and replaces its cached list with them. Only a 429 answer is
// tried again, up to three attempts in all; any other failure is logged and gives an empty list,
// which the caller cannot tell from a channel without messages.
host::Async<std::vector<CachedMessage>> MessageCache::backup_channel_messages(host::TextChannelPtr channel) {
    const int max_retries = 3;
    int retry_count = 0;
    const Snowflake channel_id = channel->id;
    while (retry_count < max_retries) {
        // Declared outside the try block because the wait happens after the handlers: co_await is
        // not allowed inside a catch block.
        double retry_after = 0;
        try {
            std::vector<CachedMessage> messages;
            host::HistoryQuery query;
            // The same number as kKept, so a refreshed list is no longer than one built message by
            // message.
            query.limit = 3;
            std::vector<host::MessagePtr> history = co_await channel->history(query);
            messages.reserve(history.size());
            for (const auto& message : history) messages.emplace_back(*message);
            // Stored only once the whole read succeeded, so a failed attempt leaves the cache alone.
            co_await store(channel_id, messages);
            co_return messages;
        } catch (const host::HTTPException& e) {
            if (e.status() != 429) {
                context_.log->error("HTTP error backing up messages for channel {}: {}", channel_id, e.what());
                co_return std::vector<CachedMessage>{};
            }
            // Without a wait named by the server, the wait doubles with each attempt: 1, 2, then 4
            // seconds for retry_count 0, 1 and 2.
            retry_after = e.retry_after() ? *e.retry_after() : std::pow(2.0, retry_count);
        } catch (const std::exception& e) {
            context_.log->error("Error backing up messages for channel {}: {}", channel_id, e.what());
            co_return std::vector<CachedMessage>{};
        }
        context_.log->warn("Rate limited on channel {}, waiting {:.2f}s (attempt {}/{})", channel_id, retry_after,
                       retry_count + 1, max_retries);
        co_await context_.clock().sleep(host::Duration(retry_after));
        ++retry_count;
    }
    // Reached only when every attempt was rate limited; the other outcomes return from inside the
    // loop.
    context_.log->error("Failed to backup messages for channel {} after {} retries", channel_id, max_retries);
    co_return std::vector<CachedMessage>{};
}

namespace {
constexpr std::size_t kKept = 3;
}

// Puts the record at the front, so the list runs from newest to oldest and trimming the tail drops
// the oldest: d added to [c, b, a] leaves [d, c, b]. A channel not seen before starts with an
// empty list.
void MessageCache::store_in_memory(Snowflake channel_id, CachedMessage record) {
    auto& messages = message_cache_[channel_id];
    messages.insert(messages.begin(), std::move(record));
    if (messages.size() > kKept) messages.erase(messages.begin() + kKept, messages.end());
}

// Caches the message without suspending, when memory alone is enough. False means nothing was done
// and the caller has to go through cache_message; true means the message is dealt with, even if
// caching it failed and was logged.
bool MessageCache::cache_message_now(const host::Message& message) {
    // Redis in use, or due another try after an outage: the update goes through cache_message.
    if (redis_cache_.may_be_available()) return false;
    const Snowflake channel_id = message.channel_id;
    // A cache_message holding this lock may already have copied the list and would overwrite a
    // record inserted now.
    if (message_cache_locks_.locked(channel_id)) return false;
    try {
        store_in_memory(channel_id, CachedMessage(message));
    } catch (const std::exception& e) {
        context_.log->error("Error caching message for backup in channel {}: {}", channel_id, e.what());
    }
    return true;
}

// Adds one message to the channel's list wherever that list lives. The channel's lock is held from
// the read to the store, since each co_await between them lets other work run: two messages could
// otherwise start from the same list, and the later store would lose the other's message.
host::Async<void> MessageCache::cache_message(host::MessagePtr message) {
    const Snowflake channel_id = message->channel_id;
    KeyedLocks::Hold guard = co_await message_cache_locks_.lock(channel_id);
    try {
        CachedMessage record(*message);
        if (!co_await redis_cache_.available()) {
            store_in_memory(channel_id, std::move(record));
            co_return;
        }
        // A list kept here through an outage is newer than what Redis holds.
        std::vector<CachedMessage> messages;
        if (const auto* kept = message_cache_.get(channel_id)) {
            // Worked on as a copy, because store erases or replaces the channel's entry in memory.
            messages = *kept;
        } else {
            std::optional<std::vector<host::json>> stored = co_await redis_cache_.read_cached_messages(channel_id);
            // A read that failed says nothing of what is stored: writing now would replace the
            // channel's last messages with this one alone. When it failed because Redis went
            // away, the message is kept in memory like every other until Redis is back.
            if (!stored) {
                // With the connection still up, this message is left out and the stored list stays
                // as it was.
                if (!redis_cache_.connected) store_in_memory(channel_id, std::move(record));
                co_return;
            }
            messages.reserve(stored->size() + 1);
            for (auto& item : *stored) messages.emplace_back(std::move(item));
        }
        messages.insert(messages.begin(), std::move(record));
        if (messages.size() > kKept) messages.erase(messages.begin() + kKept, messages.end());
        // After an outage this moves the list from memory to Redis and clears the entry in memory;
        // if the write fails, the merged list is kept in memory instead.
        co_await store(channel_id, messages);
    } catch (const std::exception& e) {
        context_.log->error("Error caching message for backup in channel {}: {}", channel_id, e.what());
    }
}

}  // namespace dovaraze
