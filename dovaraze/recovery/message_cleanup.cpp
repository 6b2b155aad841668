// Deleting what an attacker wrote in the guild's text channels during the last day: one attacker's
// for their recovery, or a raid's senders' all at once.
#include "dovaraze/recovery/message_cleanup.hpp"

#include "dovaraze/enforcement/rate_limiter.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/snowflake.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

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
// The most one bulk deletion takes.
constexpr std::size_t kBulkMost = 100;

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

host::Async<int> MessageCleanup::cleanup_malicious_messages(host::GuildPtr guild, host::AccountPtr member) {
    std::string failure;
    try {
        const std::set<Snowflake> authors{member->id};
        const std::string whose = std::to_string(member->id);
        const std::function<host::Async<void>()> before_read = [this] { return rate_limiter_.acquire(); };
        const std::function<host::Async<void>()> before_delete;
        const int cleaned_count = co_await delete_recent_messages(guild, authors, whose, before_read, before_delete);
        context_.log->info("Cleaned up {} malicious messages from {} in guild {}", cleaned_count, member->id,
                           guild->id);
        co_return cleaned_count;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    context_.log->error("Error during message cleanup: {}", failure);
    co_return 0;
}

host::Async<int> MessageCleanup::delete_recent_messages(host::GuildPtr guild, const std::set<Snowflake>& authors,
                                                        const std::string& whose,
                                                        const std::function<host::Async<void>()>& before_read,
                                                        const std::function<host::Async<void>()>& before_delete) {
    host::Clock& clock = context_.clock();
    int cleaned_count = 0;
    for (const auto& channel : guild->text_channels()) {
        std::string error;
        try {
            host::MemberPtr me = guild->me();
            if (!me) throw host::MissingObject("the bot's own member is not cached");
            if (!channel->permissions_for(*me).manage_messages()) continue;

            // From the newest back to the start of the window, a page at a time: however busy
            // the channel, the authors' latest messages are the first found.
            const Snowflake floor = host::time_snowflake(clock.now() - kScanWindow, true);
            host::HistoryQuery query;
            query.limit = kScanLength;
            query.oldest_first = false;
            std::vector<host::MessagePtr> messages_to_delete;
            std::map<Snowflake, std::size_t> found;  // by author
            std::size_t authors_done = 0;
            bool scan_done = false;
            int scanned = 0;
            for (int page = 0; page < kMaxScanPages && !scan_done; ++page) {
                co_await before_read();
                std::vector<host::MessagePtr> history = co_await channel->history(query);  // newest first
                for (const auto& message : history) {
                    if (message->id <= floor) {
                        scan_done = true;
                        break;
                    }
                    ++scanned;
                    if (!message->author || !authors.count(message->author->id)) continue;
                    std::size_t& theirs = found[message->author->id];
                    if (theirs >= kCollectionCap) continue;
                    messages_to_delete.push_back(message);
                    if (++theirs == kCollectionCap) ++authors_done;
                    if (authors_done == authors.size()) break;
                }
                if (authors_done == authors.size() || static_cast<int>(history.size()) < kScanLength)
                    scan_done = true;
                if (!history.empty()) query.before = history.back()->id;
            }
            if (!scan_done)
                context_.log->warn("DovaRaze: Looked through {} messages of the last day in channel {} without "
                                   "reaching its start; older messages of {} there are not looked at",
                                   scanned, channel->name, whose);
            if (messages_to_delete.empty()) continue;

            std::vector<host::MessagePtr> recent_messages;
            std::vector<host::MessagePtr> singly;
            for (const auto& message : messages_to_delete) {
                if (clock.now() - message->created_at() < kBulkAgeLimit)
                    recent_messages.push_back(message);
                else
                    singly.push_back(message);
            }
            // Discord deletes at most a hundred in one bulk request; once it refuses one, what is
            // left goes one by one.
            std::size_t bulked = 0;
            bool bulk_refused = false;
            try {
                while (bulked < recent_messages.size()) {
                    const std::size_t count = std::min(kBulkMost, recent_messages.size() - bulked);
                    std::vector<Snowflake> chunk;
                    for (std::size_t i = bulked; i < bulked + count; ++i) chunk.push_back(recent_messages[i]->id);
                    if (before_delete) co_await before_delete();
                    co_await channel->delete_messages(std::move(chunk));
                    bulked += count;
                    cleaned_count += static_cast<int>(count);
                }
            } catch (const host::Forbidden&) {
                bulk_refused = true;
            }
            if (bulk_refused)
                singly.insert(singly.begin(), recent_messages.begin() + static_cast<std::ptrdiff_t>(bulked),
                              recent_messages.end());
            for (const auto& message : singly) {
                if (before_delete) co_await before_delete();
                if (co_await delete_singly(clock, message)) ++cleaned_count;
            }
            continue;
        } catch (const std::exception& e) {
            error = e.what();
        }
        context_.log->error("Error cleaning messages in channel {}: {}", channel->name, error);
    }
    co_return cleaned_count;
}

}  // namespace dovaraze
