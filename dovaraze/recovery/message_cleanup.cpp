// Deleting what the attacker wrote in the guild's text channels during the last day.
#include "dovaraze/recovery/recovery.hpp"

#include "dovaraze/enforcement/rate_limiter.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/snowflake.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

namespace dovaraze {

using namespace std::chrono_literals;

namespace {

// Messages per history page (Discord's largest), and how many pages one channel's scan may take.
constexpr int kScanLength = 100;
constexpr int kMaxScanPages = 10;
constexpr std::size_t kCollectionCap = 10;
constexpr auto kScanWindow = std::chrono::hours{24};
// Discord deletes in bulk only messages younger than two weeks.
constexpr auto kBulkAgeLimit = std::chrono::days{14};
constexpr host::Duration kPause = 500ms;

// One message deleted on its own, then the pause; a deletion that fails (the message is gone
// already, or refused) is passed over.
host::Async<bool> delete_singly(host::Clock& clock, host::MessagePtr message) {
    try {
        co_await message->delete_();
    } catch (const std::exception&) {
        co_return false;
    }
    co_await clock.sleep(kPause);
    co_return true;
}

}  // namespace

host::Async<int> Recovery::cleanup_malicious_messages(host::GuildPtr guild, host::AccountPtr member) {
    host::Clock& clock = context_.clock();
    int cleaned_count = 0;
    std::string failure;
    try {
        for (const auto& channel : guild->text_channels()) {
            std::string error;
            try {
                host::MemberPtr me = guild->me();
                if (!me) throw host::MissingObject("the bot's own member is not cached");
                if (!channel->permissions_for(*me).manage_messages()) continue;
                co_await rate_limiter_.acquire();

                // From the newest back to the start of the window, a page at a time: however busy
                // the channel, the attacker's latest messages are the first found.
                const Snowflake floor = host::time_snowflake(clock.now() - kScanWindow, true);
                host::HistoryQuery query;
                query.limit = kScanLength;
                query.oldest_first = false;
                std::vector<host::MessagePtr> messages_to_delete;
                bool scan_done = false;
                int scanned = 0;
                for (int page = 0; page < kMaxScanPages && !scan_done; ++page) {
                    if (page > 0) co_await rate_limiter_.acquire();
                    std::vector<host::MessagePtr> history = co_await channel->history(query);  // newest first
                    for (const auto& message : history) {
                        if (message->id <= floor) {
                            scan_done = true;
                            break;
                        }
                        ++scanned;
                        if (message->author && message->author->id == member->id) messages_to_delete.push_back(message);
                        if (messages_to_delete.size() >= kCollectionCap) break;
                    }
                    if (messages_to_delete.size() >= kCollectionCap || static_cast<int>(history.size()) < kScanLength)
                        scan_done = true;
                    if (!history.empty()) query.before = history.back()->id;
                }
                if (!scan_done)
                    context_.log->warn("DovaRaze: Looked through {} messages of the last day in channel {} without "
                                       "reaching its start; older messages of {} there are not looked at",
                                       scanned, channel->name, member->id);
                if (messages_to_delete.empty()) continue;

                bool bulk_refused = false;
                try {
                    std::vector<Snowflake> recent_messages;
                    std::vector<host::MessagePtr> old_messages;
                    for (const auto& message : messages_to_delete) {
                        if (clock.now() - message->created_at() < kBulkAgeLimit)
                            recent_messages.push_back(message->id);
                        else
                            old_messages.push_back(message);
                    }
                    if (!recent_messages.empty()) {
                        const int bulk = static_cast<int>(recent_messages.size());
                        co_await channel->delete_messages(std::move(recent_messages));
                        cleaned_count += bulk;
                    }
                    for (const auto& message : old_messages)
                        if (co_await delete_singly(clock, message)) ++cleaned_count;
                } catch (const host::Forbidden&) {
                    bulk_refused = true;
                }
                if (bulk_refused)
                    for (const auto& message : messages_to_delete)
                        if (co_await delete_singly(clock, message)) ++cleaned_count;
                continue;
            } catch (const std::exception& e) {
                error = e.what();
            }
            context_.log->error("Error cleaning messages in channel {}: {}", channel->name, error);
        }
        context_.log->info("Cleaned up {} malicious messages from {} in guild {}", cleaned_count, member->id, guild->id);
        co_return cleaned_count;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    context_.log->error("Error during message cleanup: {}", failure);
    co_return 0;
}

}  // namespace dovaraze
