// Refreshing a channel's cached last messages from its history, as each server backup does.
#include "dovaraze/core/dovaraze.hpp"
#include "dovaraze/core/logger.hpp"
#include "dovaraze/messages/cached_message.hpp"
#include "host/bot.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <stdexcept>

namespace dovaraze {

// Builds the flat record a message is cached as. The attachments are kept as their URLs and not
// their content, and the embeds as JSON.
CachedMessage cached_message(const host::Message& message) {
    // Checked before the author is dereferenced. In a channel read, one such message ends the loop
    // that builds the records, before anything is stored.
    if (!message.author) throw host::MissingObject("message " + std::to_string(message.id) + " has no author");
    const host::User& author = *message.author;
    host::json attachments = host::json::array();
    for (const auto& attachment : message.attachments) attachments.push_back(attachment.url);
    host::json embeds = host::json::array();
    for (const auto& embed : message.embeds) embeds.push_back(embed.to_json());

    CachedMessage record = host::json::object();
    record["id"] = message.id;
    record["author_id"] = author.id;
    record["author_name"] = author.display_name();
    record["author_avatar"] = author.display_avatar().url();
    record["content"] = message.content;
    record["timestamp"] = host::format_iso8601(message.created_at());
    record["attachments"] = std::move(attachments);
    record["embeds"] = std::move(embeds);
    record["is_bot"] = author.bot;
    return record;
}

// Reads the channel's last three messages in up to three attempts. A 429 answer leads to another
// attempt, while a different failure is logged and ends the read at once. Failures come back as an
// empty list, as a channel with no messages does, so the result alone does not tell the two apart.
host::Async<std::vector<host::json>> DovaRaze::backup_channel_messages(host::TextChannelPtr channel) {
    const int max_retries = 3;
    int retry_count = 0;
    const Snowflake channel_id = channel->id;
    while (retry_count < max_retries) {
        // Declared outside the try because a coroutine may not co_await inside a catch handler:
        // the handler notes the delay, and the sleep comes after it.
        double retry_after = 0;
        try {
            std::vector<host::json> messages;
            host::HistoryQuery query;
            query.limit = 3;
            std::vector<host::MessagePtr> history = co_await channel->history(query);
            for (const auto& message : history) messages.push_back(cached_message(*message));
            // Stored only once the whole read succeeded, so a failed attempt leaves the cache alone.
            if (redis_cache.connected)
                co_await redis_cache.cache_channel_messages(channel_id, messages);
            else
                message_cache[channel_id] = messages;
            co_return messages;
        } catch (const host::HTTPException& e) {
            if (e.status() != 429) {
                logger()->error("HTTP error backing up messages for channel {}: {}", channel_id, e.what());
                co_return std::vector<host::json>{};
            }
            // Discord's own delay is preferred. Without one the wait doubles: 1, 2 and 4 seconds
            // for a `retry_count` of 0, 1 and 2.
            retry_after = e.retry_after() ? *e.retry_after() : std::pow(2.0, retry_count);
        } catch (const std::exception& e) {
            logger()->error("Error backing up messages for channel {}: {}", channel_id, e.what());
            co_return std::vector<host::json>{};
        }
        logger()->warn("Rate limited on channel {}, waiting {:.2f}s (attempt {}/{})", channel_id, retry_after,
                       retry_count + 1, max_retries);
        co_await bot.clock().sleep(retry_after);
        ++retry_count;
    }
    logger()->error("Failed to backup messages for channel {} after {} retries", channel_id, max_retries);
    co_return std::vector<host::json>{};
}

}  // namespace dovaraze
