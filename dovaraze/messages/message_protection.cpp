// The message listener: caching each message for replay, recording what each author sent, and
// scoring @everyone floods and mention raids.
#include "dovaraze/messages/message_protection.hpp"

#include "dovaraze/backup/message_cache.hpp"
#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/marks.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"
#include "host/snowflake.hpp"
#include "host/spawn.hpp"
#include "host/text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace dovaraze {

namespace {

// The message that reached a raid's limit, as what calls for the raider's punishment: counted as
// `action_type` for that message, at the moment Discord made it.
Enforcement::Cause raid_cause(const char* action_type, const host::Message& message) {
    // A snowflake carries its creation time, so the moment comes from the id and not from when the
    // bot handled the message. The conversion keeps fractions of a second.
    const double at = std::chrono::duration<double>(host::snowflake_time(message.id).time_since_epoch()).count();
    return Enforcement::Cause{action_type, Enforcement::CountedEntry{message.id, at}};
}

// This also sizes the array of kinds in _check_message_similarity, which relies on there being no
// more distinct texts than this.
constexpr std::size_t kTextsPerAuthor = 10;
// Counted in code points, so a stored text may take up to 400 bytes. Messages that differ only
// after their first hundred characters compare as the same.
constexpr std::size_t kStoredCharacters = 100;
constexpr double kEveryoneWindow = 120;
constexpr double kAutomatedWindow = 30;
constexpr double kPersonWindow = 120;
// The longest window anything reads these lists in: the ping punishment weighs @everyone pings
// of the last five minutes; the other message lists are read within two minutes at most.
constexpr double kEveryoneKeptFor = 300;
// Must be no shorter than the windows the mention lists are counted over, or append_recent would
// drop entries that count_within still has to count.
constexpr double kMentionsKeptFor = kPersonWindow;

// The first `limit` code points of UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t limit) {
    std::size_t counted = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls in
        // front of a character's first byte and splits none. For "aéb" and a limit of 2, it comes
        // at byte 3 and returns "aé". The view points into the caller's text.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (counted == limit) return text.substr(0, i);
        ++counted;
    }
    return text;
}

// The fallback stands in for a missing key alone; a stored 0 is used as it is.
std::int64_t threshold_or(const DovaRazeConfig& config, const char* key, std::int64_t fallback) {
    const std::int64_t* value = config.thresholds.get(key);
    return value ? *value : fallback;
}

// An entry exactly `window` seconds old is already out. With a window of 120 and now at 500, 381
// counts and 380 does not.
std::size_t count_within(const TimestampList& list, double now, double window) {
    return static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(), [&](double t) { return now - t < window; }));
}

// Appends now, first dropping what no reader will look at again, so a chatty author's lists stay
// as short as the window that reads them.
void append_recent(TimestampList& list, double now, double kept_for) {
    // The search stops at the first fresh entry, so this relies on the list being oldest first. At
    // 500 with 120 seconds kept, 370, 381 and 450 become 381, 450 and 500.
    auto stale = std::find_if(list.begin(), list.end(), [&](double t) { return now - t < kept_for; });
    list.erase(list.begin(), stale);
    list.push_back(now);
}

// The top bit of each of eight bytes, which is clear in ASCII.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t word_at(const char* p) {
    std::uint64_t w;
    // Copying avoids an unaligned read through a cast pointer. The byte order does not matter, as
    // the callers treat the eight bytes alike.
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Gathers the bits of the whole text and tests them once at the end. The last bytes, fewer than
// eight, go into the lowest byte, which the mask covers too. An empty text counts as ASCII.
bool is_ascii(const std::string& text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    std::uint64_t high = 0;
    for (; i + 8 <= n; i += 8) high |= word_at(p + i);
    for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
    return (high & kHighBits) == 0;
}

// Eight ASCII bytes with their capitals made small: a byte from 'A' to 'Z' gains 0x20.
std::uint64_t fold_ascii_word(std::uint64_t w) {
    // The bytes must be ASCII: the largest sum is then 0x7F + 0x3F = 0xBE, so no byte carries into
    // its neighbour. 'A' (0x41) reaches exactly 0x80, and below, 'Z' (0x5A) stops at 0x7F while
    // the next character reaches 0x80.
    const std::uint64_t from_a = w + 0x3F3F3F3F3F3F3F3FULL;     // high bit set from 'A' on
    const std::uint64_t past_z = w + 0x2525252525252525ULL;     // high bit set past 'Z'
    // What is left is 0x80 in the capital letters' bytes, and shifting it by two gives 0x20.
    // Capitals have that bit clear, so the OR adds it: 0x41 becomes 0x61.
    return w | (((from_a & ~past_z) & kHighBits) >> 2);
}

// Whether two ASCII texts are the same once folded, eight bytes at a time.
bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
    // Both texts must be plain ASCII, as fold_ascii_word requires. Folding keeps the length, so
    // texts of different lengths cannot match.
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* pa = a.data();
    const char* pb = b.data();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t wa = word_at(pa + i), wb = word_at(pb + i);
        // Words already equal skip the folding, which makes exact repeats the cheapest case.
        if (wa != wb && fold_ascii_word(wa) != fold_ascii_word(wb)) return false;
    }
    for (; i < n; ++i) {
        char ca = pa[i], cb = pb[i];
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca + 0x20);
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb + 0x20);
        if (ca != cb) return false;
    }
    return true;
}

const char* kind_word(bool is_bot, bool is_webhook) { return is_bot ? "Bot" : is_webhook ? "Webhook" : "User"; }

// Whether the channel is a text channel of the guild (threads, voice and forum channels are not).
bool is_text_channel(const host::Guild& guild, Snowflake channel_id) {
    // A channel the guild does not know gives a null pointer, and dynamic_cast turns that into
    // null, so it counts as no text channel.
    host::ChannelPtr channel = guild.get_channel_or_thread(channel_id);
    return dynamic_cast<const host::TextChannel*>(channel.get()) != nullptr;
}

}  // namespace

MessageProtection::MessageProtection(const Context& context, ConfigStore& configs, Enforcement& enforcement,
                                     Recovery& recovery, MessageCache& message_cache)
    : context_(context),
      configs_(configs),
      enforcement_(enforcement),
      recovery_(recovery),
      message_cache_(message_cache) {}

// Judges a message in two passes: @everyone pings against a limit of their own, then other
// mentions through signals that add up to a confidence. Both passes may end in
// _handle_ping_punishment, after is_authorized has said no. The early returns matter in their
// order, since each step above one of them still happens for the messages it turns away.
host::Async<void> MessageProtection::on_message(host::MessagePtr message) {
    // Direct messages have no guild id and leave here. The author is checked because it is
    // dereferenced next.
    if (!message->author || !message->guild_id) co_return;
    const host::Account& author = *message->author;
    // The bot's own alerts mention users and would otherwise be scored.
    if (const auto& me = context_.bot.user(); me && author.id == me->id) co_return;
    // The replay's own webhook posts the messages of a recreated channel; they are no raid.
    if (message->webhook_id && message_cache_.is_own_webhook(*message->webhook_id)) co_return;
    host::GuildPtr guild = message->guild();
    if (!guild) co_return;

    const Snowflake guild_id = guild->id;
    const Snowflake user_id = author.id;
    const DovaRazeConfig& config = configs_.get_guild_config(guild_id);
    if (!config.enabled) co_return;

    // In memory the update never waits, so it is done on the spot rather than as a task of its own.
    if (config.backups_enabled && is_text_channel(*guild, message->channel_id) &&
        !message_cache_.cache_message_now(*message))
        context_.start(message_cache_.cache_message(message), "message cache update");
    // Comes after the caching, so a guild that has turned mention monitoring off still has its
    // messages cached for backups.
    if (!config.monitor_mentions) co_return;

    const bool is_bot = author.is_bot();
    const bool is_webhook = message->webhook_id.has_value();
    const bool is_automated = is_bot || is_webhook;
    const bool is_reply = message->reference.has_value();
    const Snowflake channel_id = message->channel_id;
    const double now = context_.clock().time();

    // Texts are recorded before the mentions are looked at, so messages that ping nobody also take
    // part in the similarity measured later.
    auto& texts = recent_message_contents_[guild_id][user_id];
    if (!message->content.empty()) {
        RecentMessageEntry entry;
        entry.content = std::string(first_characters(message->content, kStoredCharacters));
        entry.timestamp = now;
        entry.channel_id = channel_id;
        entry.is_reply = is_reply;
        entry.is_bot = is_bot;
        entry.is_webhook = is_webhook;
        texts.push_back(std::move(entry));
        // The eleventh text pushes out the oldest.
        if (texts.size() > kTextsPerAuthor) texts.erase(texts.begin());
    }

    const bool contains_everyone = message->mention_everyone;
    // A person's reply with three user mentions counts as two. The test against 1 keeps the
    // unsigned subtraction from wrapping when a reply mentions nobody. Role mentions are added
    // afterwards and are not reduced.
    std::size_t user_mentions = message->mentions.size();
    // A reply pings the author it answers; that one is not counted against a person.
    if (is_reply && !is_automated) user_mentions = user_mentions > 1 ? user_mentions - 1 : 0;
    const std::size_t mention_count = user_mentions + message->role_mentions.size();
    // A person's reply that pings just the author it answers has a count of 0 and leaves here, so
    // it does not enter `reply_mentions` below.
    if (mention_count == 0 && !contains_everyone && !is_automated) co_return;

    ActionHistory& history = enforcement_.recent_actions()[guild_id][user_id];
    timestamps(history, "mentions");
    TimestampList& everyone_pings = timestamps(history, "everyone_pings");
    timestamps(history, "channels_pinged");
    TimestampList& reply_mentions = timestamps(history, "reply_mentions");
    // A status already noted for this author is left as it is.
    history.try_emplace(kBotStatusKey, BotStatus{is_bot, is_webhook});
    if (is_reply) append_recent(reply_mentions, now, kMentionsKeptFor);

    if (contains_everyone) {
        append_recent(everyone_pings, now, kEveryoneKeptFor);
        // One @everyone is enough for a bot or webhook. A person reaches the default limit with
        // the second ping inside 120 seconds.
        const std::int64_t everyone_threshold = is_automated ? 1 : threshold_or(config, "everyone_ping", 2);
        const auto count = static_cast<std::int64_t>(count_within(everyone_pings, now, kEveryoneWindow));
        if (count >= everyone_threshold) {
            raid_lines_.warn(guild_id, user_id, "DovaRaze: {} {} in guild {} exceeded @everyone ping threshold ({}/{})",
                             kind_word(is_bot, is_webhook), user_id, guild_id, count, everyone_threshold);
            // Authorization is asked about once the limit is reached, not for every ping. An
            // authorized author is not let go here, but goes on to the mention checks.
            if (!co_await enforcement_.is_authorized(message->author, guild)) {
                co_await host::with_priority(
                    kRaidCleanup, _handle_ping_punishment(guild, message->author, "mass @everyone/@here pings",
                                                          is_webhook, raid_cause("everyone_pings", *message)));
                // Returning here keeps the same message from being punished a second time for its
                // other mentions.
                co_return;
            }
        }
    }
    if (mention_count == 0) co_return;

    // `history` may have moved while the listener waited above; look it up again.
    ActionHistory& current = enforcement_.recent_actions()[guild_id][user_id];
    TimestampList& recent_list = timestamps(current, "mentions");
    // One entry a message, however many users or roles it mentions; `mention_count` weighs the
    // number within a single message.
    append_recent(recent_list, now, kMentionsKeptFor);
    std::get<ChannelIdSet>(current.try_emplace(kChannelIdsKey, ChannelIdSet{}).first->second).insert(channel_id);
    TimestampList& pinged = timestamps(current, "channels_pinged");
    append_recent(pinged, now, kMentionsKeptFor);

    // Bots and webhooks are counted over 30 seconds and people over 120. The same window is used
    // for the messages, the channels and the replies.
    const double recent_window = is_automated ? kAutomatedWindow : kPersonWindow;
    const std::size_t recent_mentions = count_within(recent_list, now, recent_window);
    const std::size_t recent_channels = count_within(pinged, now, recent_window);

    int reply_adjustment = 0;
    double reply_percentage = 0;
    if (!is_automated) {
        const std::size_t recent_replies = count_within(timestamps(current, "reply_mentions"), now, recent_window);
        // The share of the author's recent pinging messages that are replies, with 0 where there
        // are none to divide by.
        reply_percentage =
            recent_mentions ? static_cast<double>(recent_replies) / static_cast<double>(recent_mentions) : 0.0;
        // One point off for each full tenth of replies, five at most. One reply in four pinging
        // messages gives 2.5, so 2 points; half or more gives the full 5.
        reply_adjustment = static_cast<int>(std::min(5.0, std::floor(reply_percentage * 10)));
    }

    // Distinct channels pinged inside the window: a bot that once pinged in two channels long ago
    // is not a cross-channel raider now.
    MentionChannels& channels = recent_mention_channels_[guild_id][user_id];
    // Trimmed to the longer window, while the loop below applies the sender's own, so a bot's
    // older channels may still be listed without being counted.
    std::erase_if(channels, [&](const auto& mention) { return now - mention.first >= kMentionsKeptFor; });
    channels.emplace_back(now, channel_id);
    std::vector<Snowflake> distinct;
    for (const auto& [when, id] : channels)
        if (now - when < recent_window && std::find(distinct.begin(), distinct.end(), id) == distinct.end())
            distinct.push_back(id);
    const std::size_t unique_channels = distinct.size();
    // This message's text is already among the stored ones, so it is part of what is compared.
    const double message_similarity = _check_message_similarity(guild_id, user_id);

    const std::int64_t mass_mentions = threshold_or(config, "mass_mentions", 5);
    // Automated senders get half the limit, rounded down, but not less than 2: a setting of 5
    // gives 2, 9 gives 4 and 1 gives 2. People get the setting itself.
    const std::int64_t mentions_threshold = is_automated ? std::max<std::int64_t>(2, mass_mentions / 2) : mass_mentions;
    const std::size_t channels_threshold = is_automated ? 2 : 3;
    const char* kind = kind_word(is_bot, is_webhook);

    bool is_raid = false;
    // The signals below are independent and their points add up, while any one of them sets
    // `is_raid`. A person with five pinging messages across three channels in two minutes gets 4 +
    // 3 = 7 at the default limits. That is enough to be punished, but two points off for replies
    // bring it to 5, which leads to an alert instead.
    int raid_confidence = 0;
    std::vector<std::string> raid_reason;
    if (recent_channels >= channels_threshold && unique_channels >= channels_threshold) {
        is_raid = true;
        raid_confidence += 4;
        raid_reason.push_back(fmt::format("pings in {} different channels", unique_channels));
        raid_lines_.warn(guild_id, user_id, "DovaRaze: {} {} pinging across {} channels in guild {}", kind, user_id,
                         unique_channels, guild_id);
    }
    if (static_cast<std::int64_t>(recent_mentions) >= mentions_threshold) {
        is_raid = true;
        raid_confidence += 3;
        raid_reason.push_back(fmt::format("{} total mentions", recent_mentions));
        raid_lines_.warn(guild_id, user_id, "DovaRaze: {} {} made {} mentions in guild {}", kind, user_id, recent_mentions,
                         guild_id);
    }
    if (static_cast<std::int64_t>(mention_count) >= mentions_threshold) {
        is_raid = true;
        raid_confidence += 2;
        raid_reason.push_back(fmt::format("{} mentions in a single message", mention_count));
        raid_lines_.warn(guild_id, user_id, "DovaRaze: {} {} mentioned {} users/roles in a single message in guild {}",
                         kind, user_id, mention_count, guild_id);
    }
    // At least three texts must be stored, replies included. The share must exceed 0.8, so four
    // alike out of five are not enough, while five out of five are.
    if (message_similarity > 0.8 && recent_message_contents_[guild_id][user_id].size() >= 3) {
        is_raid = true;
        raid_confidence += 3;
        raid_reason.push_back("identical/similar messages");
        raid_lines_.warn(guild_id, user_id, "DovaRaze: {} {} sending similar messages with pings ({:.2f} similarity)",
                         kind, user_id, message_similarity);
    }

    // These points raise the confidence but do not make a raid by themselves. With the weakest
    // signal a bot reaches 2 + 2 = 4 and a webhook 5, both past the automated threshold of 3, so
    // one signal decides for them.
    if (is_webhook)
        raid_confidence += 3;
    else if (is_bot)
        raid_confidence += 2;
    if (!is_automated) {
        // Held at 0, so the points taken off for replies cannot make the confidence negative.
        raid_confidence = std::max(0, raid_confidence - reply_adjustment);
        if (reply_adjustment > 0)
            raid_lines_.info(guild_id, user_id, "DovaRaze: Reducing raid confidence by {} due to {}% of messages being replies",
                             reply_adjustment, static_cast<int>(std::floor(reply_percentage * 100)));
    }

    if (!is_raid) co_return;
    // Asked after a signal has been found, so ordinary pinging messages do not wait for the
    // authorization check.
    if (co_await enforcement_.is_authorized(message->author, guild)) co_return;
    const int confidence_threshold = is_automated ? 3 : 6;
    std::string reasons;
    for (const auto& reason : raid_reason) reasons += (reasons.empty() ? "" : ", ") + reason;
    // A person needs 6 points, which no single signal gives.
    if (raid_confidence >= confidence_threshold) {
        const char* sender = is_webhook ? "webhook" : is_bot ? "bot" : "user";
        std::string reason_detail = fmt::format("suspected {} raid: {}", sender, reasons);
        co_await host::with_priority(kRaidCleanup,
                                     _handle_ping_punishment(guild, message->author, std::move(reason_detail),
                                                             is_webhook, raid_cause("mentions", *message)));
        co_return;
    }
    // People who score 3 to 5 are reported and not punished. Below 3, nothing follows but the
    // lines already logged.
    if (raid_confidence >= 3 && !is_automated)
        co_await send_monitoring_alert(guild, message->author, raid_confidence, std::move(reasons));
}

host::Async<void> MessageProtection::send_monitoring_alert(host::GuildPtr guild, host::AccountPtr author,
                                                           int raid_confidence, std::string details) {
    // Logged before the channel is looked up, so the finding is on record even in a guild with no
    // log channel.
    raid_lines_.info(guild->id, author->id, "DovaRaze: Monitoring user {} in guild {} for suspicious pings (confidence: {}/10)",
                     author->id, guild->id, raid_confidence);
    const DovaRazeConfig& config = configs_.get_guild_config(guild->id);
    // A stored channel id of 0 counts as no channel, like an unset one.
    if (!config.log_channel_id || *config.log_channel_id == 0) co_return;
    // A failed send is logged and goes no further, so it does not disturb the message handler
    // waiting on this.
    try {
        host::ChannelPtr log_channel = guild->get_channel(*config.log_channel_id);
        if (!log_channel) co_return;
        host::Embed embed(fmt::format("{} DovaRaze: Monitoring Suspicious Activity", kWarningMark),
                          fmt::format("User {} is showing some unusual ping behavior.", author->mention()),
                          host::Color::gold(), context_.clock().now());
        embed.add_field("Details", std::move(details), false);
        co_await host::with_priority(kReporting, log_channel->send(host::MessageSend(std::move(embed))));
    } catch (const std::exception& e) {
        context_.log->error("Failed to send monitoring alert: {}", e.what());
    }
}

// Returns the share of the author's stored texts that belong to the most frequent one, ignoring
// case and leaving replies out. "BUY", "buy", "hi" and a reply give 2 of 3, about 0.67. With fewer
// than two stored texts it is 0, as nothing can repeat.
double MessageProtection::_check_message_similarity(Snowflake guild_id, Snowflake user_id) const {
    // These lookups return null for an unknown guild or author and add nothing to the maps, as a
    // const method must not.
    const auto* users = recent_message_contents_.get(guild_id);
    const auto* messages = users ? users->get(user_id) : nullptr;
    if (!messages || messages->size() < 2) return 0.0;
    // Each text is set beside one of each kind met before it, in place: plain ASCII (almost every
    // chat line) eight bytes at a time, any other text character by character, folded as it goes.
    // Ten texts are kept at most, so ten kinds at most.
    struct Kind {
        // Points into the stored entry and copies nothing, so the list must not change while the
        // kinds are in use.
        const std::string* text = nullptr;
        bool plain = false;
        int count = 0;
    };
    std::array<Kind, kTextsPerAuthor> kinds{};
    std::size_t kinds_found = 0;
    int valid_messages = 0;
    int most_common = 0;
    for (const auto& entry : *messages) {
        if (entry.is_reply) continue;
        ++valid_messages;
        const bool plain = is_ascii(entry.content);
        std::size_t k = 0;
        for (; k < kinds_found; ++k) {
            const Kind& kind = kinds[k];
            // The fast comparison holds for ASCII on both sides; one text with any other character
            // sends the pair to the general one.
            if (plain && kind.plain ? equal_ignoring_ascii_case(*kind.text, entry.content)
                                    : host::equal_folded(*kind.text, entry.content))
                break;
        }
        if (k == kinds_found) {
            most_common = std::max(most_common, 1);
            if (kinds_found == kinds.size()) continue;
            // Starts at 0 because the increment below counts this text as well as later repeats.
            kinds[kinds_found++] = Kind{&entry.content, plain, 0};
        }
        most_common = std::max(most_common, ++kinds[k].count);
    }
    // Reached when all the stored texts are replies, and keeps the division below from dividing by
    // zero.
    if (valid_messages == 0) return 0.0;
    return static_cast<double>(most_common) / static_cast<double>(valid_messages);
}

// on_message trims the channels of the author who is writing, so the lists of those who went quiet
// are trimmed here. Authors left with no channels are removed, and then guilds left with no
// authors. Stepping with the iterator erase returns is what allows removal during the walk.
void MessageProtection::prune(double now) {
    for (auto guild = recent_mention_channels_.begin(); guild != recent_mention_channels_.end();) {
        auto& users = guild->second;
        for (auto user = users.begin(); user != users.end();) {
            std::erase_if(user->second, [&](const auto& mention) { return now - mention.first >= kMentionsKeptFor; });
            user = user->second.empty() ? users.erase(user) : std::next(user);
        }
        guild = users.empty() ? recent_mention_channels_.erase(guild) : std::next(guild);
    }
}

// Estimates the memory held for one author across the recent texts, the pinged channels and the
// enforcement history. Vectors are measured by capacity, not size, because reserved room takes
// memory too. Lookups that find nothing add 0 and create no entries.
std::size_t MessageProtection::bytes_for(Snowflake guild_id, Snowflake user_id) const {
    std::size_t bytes = 0;
    if (const auto* users = recent_message_contents_.get(guild_id))
        if (const auto* texts = users->get(user_id)) {
            bytes += sizeof(*texts) + texts->capacity() * sizeof(RecentMessageEntry);
            // A short string is stored inside its own object, up to 15 characters in libstdc++,
            // and is already counted with the entry. A longer one adds its heap block, with one
            // byte for the terminator.
            for (const auto& entry : *texts)
                if (entry.content.capacity() > 15) bytes += entry.content.capacity() + 1;
        }
    if (const auto* users = recent_mention_channels_.get(guild_id))
        if (const auto* channels = users->get(user_id))
            bytes += sizeof(*channels) + channels->capacity() * sizeof(MentionChannels::value_type);
    if (const auto* users = enforcement_.recent_actions().get(guild_id))
        if (const auto* history = users->get(user_id))
            for (const auto& [key, value] : *history) {
                // Counts the key and value objects, then below what the value holds outside
                // itself: the buffer of a timestamp list or the elements of a channel set. A bot
                // status adds nothing more.
                bytes += sizeof(key) + sizeof(value) + (key.capacity() > 15 ? key.capacity() + 1 : 0);
                if (const auto* list = std::get_if<TimestampList>(&value)) bytes += list->capacity() * sizeof(double);
                if (const auto* ids = std::get_if<ChannelIdSet>(&value)) bytes += ids->size() * (sizeof(Snowflake) + 32);
            }
    return bytes;
}

}  // namespace dovaraze
