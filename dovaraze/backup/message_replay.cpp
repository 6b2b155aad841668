// Posting a deleted channel's cached messages into the channel recreated in its place, through a
// webhook that lives only for the replay.
#include "dovaraze/backup/message_cache.hpp"

#include "dovaraze/enforcement/rate_limiter.hpp"
#include "dovaraze/enforcement/redis_cache.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/text.hpp"

#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>

namespace dovaraze {

using host::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWebhookName = "DovaRaze Message Recovery";
constexpr const char* kSystemName = "DovaRaze System";
constexpr const char* kStartNotice =
    "<:synchronize:1413693633646825482> **DovaRaze Recovery**: Restoring recent messages from this channel...";
constexpr std::size_t kMaxContent = 2000;
constexpr host::Duration kPause = 1500ms;

// A replay must never ping anyone: the cached messages may be the raid's own @everyone and role
// pings, and the notices mention nobody.
json no_mentions() { return json{{"parse", json::array()}}; }

// Discord's limit counts characters: a longer text keeps its first 1997 and ends in "...".
std::string fit_content(const std::string& text) { return host::shorten(text, kMaxContent); }

// Empty, or nothing but white space (ASCII or Unicode spaces).
bool blank(const std::string& text) {
    static constexpr std::string_view kSpaces[] = {
        " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\x1c",   "\x1d",   "\x1e",   "\x1f",
        "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
        "\xe3\x80\x80"};
    std::string_view rest(text);
    while (!rest.empty()) {
        bool matched = false;
        for (std::string_view space : kSpaces)
            if (rest.substr(0, space.size()) == space) {
                rest.remove_prefix(space.size());
                matched = true;
                break;
            }
        // U+2000 to U+200A
        if (!matched && rest.size() >= 3 && rest[0] == '\xe2' && rest[1] == '\x80' &&
            static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8a) {
            rest.remove_prefix(3);
            matched = true;
        }
        if (!matched) return false;
    }
    return true;
}

// The author id a cached record names; none when it names none that can be read.
std::optional<Snowflake> author_of(const json& record) {
    auto id = record.find("author_id");
    if (id == record.end()) return std::nullopt;
    if (id->is_number_unsigned()) return id->get<Snowflake>();
    if (id->is_string()) {
        const std::string& text = id->get_ref<const std::string&>();
        Snowflake value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size()) return value;
    }
    return std::nullopt;
}

// "; left out 2 of the attacker's" after the count of what was posted, when any were left out.
std::string left_out_text(std::size_t left_out) {
    return left_out > 0 ? fmt::format("; left out {} of the attacker's", left_out) : std::string();
}

host::WebhookSend system_post(std::string content, const std::optional<std::string>& avatar_url) {
    host::WebhookSend post;
    post.content = std::move(content);
    post.username = kSystemName;
    post.avatar_url = avatar_url;
    post.allowed_mentions = no_mentions();
    post.wait = true;
    return post;
}

// Removes the replay's webhook; a failure is logged, never raised, so it cannot hide what the
// replay itself did.
host::Async<void> delete_webhook(host::WebhookPtr webhook, Logger log, std::string channel_name) {
    std::string error;
    try {
        co_await webhook->delete_();
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    log->error("Failed to delete message recovery webhook in {}: {}", channel_name, error);
}

}  // namespace

host::Async<void> MessageCache::remove_left_behind() {
    while (!left_behind_.empty()) {
        std::pair<host::WebhookPtr, std::string> left = std::move(left_behind_.back());
        left_behind_.pop_back();
        try {
            co_await delete_webhook(left.first, context_.log, left.second);
        } catch (...) {
            // Cut short itself (it fails no other way): the unload removes it instead.
            left_behind_.push_back(std::move(left));
            throw;
        }
    }
}

host::Async<void> MessageCache::restore_channel_messages(host::TextChannelPtr channel, Snowflake original_channel_id,
                                                         std::optional<Snowflake> left_out_author) {
    host::Clock& clock = context_.clock();
    const std::string channel_name = channel->name;
    host::WebhookPtr webhook;
    bool webhook_gone = false;
    // A replay cancelled between the webhook's creation and its deletion still removes it: from a
    // task of its own since this one can no longer wait, or, when the unload cancelled it, by the
    // unload itself.
    struct Leftover {
        MessageCache& cache;
        host::WebhookPtr& webhook;
        bool& gone;
        std::string channel_name;
        ~Leftover() {
            if (!webhook || gone) return;
            try {
                cache.left_behind_.emplace_back(webhook, channel_name);
                cache.context_.start(cache.remove_left_behind(), "message recovery webhook clean-up");
            } catch (...) {
            }
        }
    } leftover{*this, webhook, webhook_gone, channel_name};

    bool refused = false;
    std::string error;
    try {
        std::vector<json> messages = co_await cached_messages(original_channel_id);
        if (messages.empty()) {
            context_.log->debug("No cached messages found for channel {}", original_channel_id);
            co_return;
        }
        // The attacker's own last words are not theirs to have posted again.
        std::size_t left_out = 0;
        if (left_out_author)
            left_out = std::erase_if(messages, [&](const json& record) { return author_of(record) == left_out_author; });
        if (messages.empty()) {
            context_.log->info("Restored 0 messages to channel {}{}", channel_name, left_out_text(left_out));
            co_return;
        }

        std::optional<std::string> bot_avatar_url;
        std::optional<std::string> bot_avatar;
        if (host::UserPtr me = context_.bot.user()) {
            host::Asset avatar = me->display_avatar();
            bot_avatar_url = avatar.url();
            bot_avatar = co_await avatar.read(clock);
        }
        webhook = co_await channel->create_webhook(kWebhookName, bot_avatar);
        own_webhooks_.insert(webhook->id);

        int restored_count = 0;
        co_await webhook->send(system_post(kStartNotice, bot_avatar_url));

        // The cache keeps the newest first: walking it backwards posts the oldest first.
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            const json& message_data = *it;
            bool failed = false;
            std::string item_error;
            try {
                co_await rate_limiter_.acquire();
                std::string content = fit_content(message_data.value("content", std::string()));
                if (blank(content)) continue;
                std::string author_name = message_data.value("author_name", std::string("Unknown User"));
                if (message_data.value("is_bot", false)) author_name += " [BOT]";
                std::optional<std::string> avatar_url = bot_avatar_url;
                if (auto a = message_data.find("author_avatar");
                    a != message_data.end() && a->is_string() && !a->get<std::string>().empty())
                    avatar_url = a->get<std::string>();

                host::WebhookSend post;
                post.content = std::move(content);
                post.username = std::move(author_name);
                post.avatar_url = std::move(avatar_url);
                post.allowed_mentions = no_mentions();
                post.wait = false;
                co_await webhook->send(std::move(post));
                ++restored_count;
                co_await clock.sleep(kPause);
            } catch (const std::exception& e) {
                failed = true;
                item_error = e.what();
            }
            if (failed) context_.log->error("Error restoring individual message: {}", item_error);
        }

        if (restored_count > 0)
            co_await webhook->send(system_post(fmt::format("<:check:1328304584464273449> **DovaRaze Recovery Complete**: "
                                                           "Restored {} messages{}",
                                                           restored_count, left_out_text(left_out)),
                                               bot_avatar_url));
        webhook_gone = true;
        co_await delete_webhook(webhook, context_.log, channel_name);
        context_.log->info("Restored {} messages to channel {}{}", restored_count, channel_name, left_out_text(left_out));
        co_return;
    } catch (const host::Forbidden&) {
        refused = true;
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (refused)
        context_.log->warn("No permission to create webhook in {} for message restoration", channel_name);
    else
        context_.log->error("Error restoring messages to channel {}: {}", channel->id, error);
    if (webhook && !webhook_gone) {
        webhook_gone = true;
        co_await delete_webhook(webhook, context_.log, channel_name);
    }
}

}  // namespace dovaraze
