// Reports to a guild's log channel, and what becomes of one the channel cannot take: it is logged
// as an error, and an alert about an attack goes to the guild's owner by direct message instead,
// so an attacker who deletes the log channel silences nothing.
#include "dovaraze/enforcement/enforcement.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/enforcement/report_nonce.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {


host::Async<void> Enforcement::log_action(host::GuildPtr guild, std::string title, std::string description,
                                       host::Color color, std::vector<host::EmbedField> fields, host::AccountPtr user,
                                       Report kind) {
    co_await log_report(std::move(guild), std::move(title), std::move(description), color, std::move(fields),
                        std::move(user), kind);
}

host::Async<Snowflake> Enforcement::log_report(host::GuildPtr guild, std::string title, std::string description,
                                               host::Color color, std::vector<host::EmbedField> fields,
                                               host::AccountPtr user, Report kind, std::optional<std::string> nonce) {
    host::Embed embed(std::move(title), std::move(description), color, context_.clock().now());
    if (user) embed.set_author(fmt::format("{} ({})", user->to_string(), user->id), user->display_avatar().url());
    for (auto& field : fields) embed.add_field(std::move(field.name), std::move(field.value), field.inline_);
    const Posted posted = co_await host::with_priority(
        kReporting,
        post_report(std::move(guild), std::move(embed), kind, "Failed to send log message: ", std::move(nonce)));
    co_return posted.message_id;
}

host::Async<bool> Enforcement::send_notification(host::GuildPtr guild, host::Embed embed,
                                                 std::optional<std::string> nonce) {
    const Posted posted = co_await host::with_priority(
        kReporting, post_report(std::move(guild), std::move(embed), Report::attack,
                                "Failed to send DovaRaze notification: ", std::move(nonce)));
    co_return posted.reached;
}

host::Async<Enforcement::Posted> Enforcement::post_report(host::GuildPtr guild, host::Embed embed, Report kind,
                                                          std::string_view failure_record,
                                                          std::optional<std::string> nonce) {
    // No log channel set is the administrators' choice: nothing is posted and nothing is lost.
    const std::optional<Snowflake> log_channel_id = configs_.get_guild_config(guild->id).log_channel_id;
    if (!log_channel_id || *log_channel_id == 0) co_return Posted{};
    const std::string title = embed.title.value_or("");
    if (host::ChannelPtr channel = guild->get_channel(*log_channel_id)) {
        std::string error;
        try {
            const host::MessagePtr message = co_await channel->send(nonced_send(embed, nonce));
            co_return Posted{message ? message->id : 0, true};
        } catch (const std::exception& e) {
            error = e.what();
        }
        // The error alone does not say which report was lost: one kept back by the rate limits
        // under a raid is one of many.
        context_.log->error("{}{} (report \"{}\" to channel {})", failure_record, error, title, *log_channel_id);
    } else {
        context_.log->error("DovaRaze: Log channel {} of guild {} is gone; report \"{}\" not posted", *log_channel_id,
                            guild->id, title);
    }
    if (kind != Report::attack) co_return Posted{};
    co_return Posted{0, co_await report_to_owner(guild, std::move(embed), std::move(nonce))};
}

host::Async<void> Enforcement::send_to_owner(host::GuildPtr guild, std::string content, host::Embed embed,
                                             std::optional<std::string> nonce) {
    host::MemberPtr owner = guild->owner();
    if (!owner) owner = co_await guild->fetch_member(guild->owner_id);
    host::MessageSend message = nonced_send(std::move(embed), nonce);
    message.content = std::move(content);
    message.allowed_mentions = host::json{{"parse", host::json::array()}};
    co_await owner->send(std::move(message));
}

host::Async<bool> Enforcement::report_to_owner(host::GuildPtr guild, host::Embed embed,
                                               std::optional<std::string> nonce) {
    const std::string title = embed.title.value_or("");
    std::string error;
    std::string content = fmt::format("The log channel of **{}** could not take this report:", guild->name);
    try {
        co_await send_to_owner(guild, std::move(content), std::move(embed), std::move(nonce));
        context_.log->info("DovaRaze: Sent the report \"{}\" to the owner of guild {} by direct message", title,
                           guild->id);
        co_return true;
    } catch (const std::exception& e) {
        error = e.what();
    }
    context_.log->error("DovaRaze: Could not send the report \"{}\" to the owner of guild {}: {}", title, guild->id,
                        error);
    co_return false;
}

host::Async<void> Enforcement::follow_log_channel(host::GuildPtr guild, Snowflake deleted_id, Snowflake recreated_id) {
    DovaRazeConfig& config = configs_.get_guild_config(guild->id);
    if (config.log_channel_id != deleted_id) co_return;
    // An attacker who deletes the log channel must not silence the reports that follow: they go
    // to the channel made in its place, from now on and after a restart.
    config.log_channel_id = recreated_id;
    context_.log->info("DovaRaze: The log channel of guild {} was recreated; reports now go to channel {}", guild->id,
                       recreated_id);
    co_await configs_.save_config(guild->id);
}

}  // namespace dovaraze

namespace dovaraze {

namespace {

// The first of these messages that is the bot's, with an embed of one of the titles that names the
// attacker; 0 when none is.
Snowflake report_among(const std::vector<host::MessagePtr>& messages, Snowflake bot_id,
                       const Enforcement::SoughtReport& sought) {
    const std::string named = fmt::format("<@{}>", sought.attacker);
    const std::string by_id = fmt::format("({})", sought.attacker);
    for (const host::MessagePtr& message : messages) {
        if (!message || !message->author || message->author->id != bot_id) continue;
        for (const host::Embed& embed : message->embeds) {
            const std::string title = embed.title.value_or("");
            if (std::find(sought.titles.begin(), sought.titles.end(), title) == sought.titles.end()) continue;
            bool names = embed.description.value_or("").find(named) != std::string::npos;
            for (const host::EmbedField& field : embed.fields)
                names = names || (!sought.attacker_field.empty() && field.name == sought.attacker_field &&
                                  field.value.find(by_id) != std::string::npos);
            if (names) return message->id;
        }
    }
    return 0;
}

}  // namespace

host::Async<Snowflake> Enforcement::find_report(host::GuildPtr guild, Place place, SoughtReport sought) {
    const host::UserPtr me = context_.bot.user();
    if (!me) co_return 0;
    // Every message since: a busy channel buries a report under however many others.
    host::HistoryQuery query;
    query.limit = std::nullopt;
    query.after = sought.after;
    if (place == Place::owner) {
        host::MemberPtr owner = guild->owner();
        if (!owner) owner = co_await guild->fetch_member(guild->owner_id);
        co_return report_among(co_await host::direct_history(*owner->user(), query), me->id, sought);
    }
    const std::optional<Snowflake> log_channel_id = configs_.get_guild_config(guild->id).log_channel_id;
    host::ChannelPtr channel = log_channel_id ? guild->get_channel(*log_channel_id) : nullptr;
    if (!channel) co_return 0;
    co_return report_among(co_await channel->history(query), me->id, sought);
}

}  // namespace dovaraze
