// `dovaraze thresholds`: a chat dialog that sets the guild's action thresholds one reply at a
// time, each change live and saved at once. It closes ten minutes after it opened however many
// replies come, and each reply is taken only while its author may still change settings.
#include "dovaraze/commands/answers.hpp"
#include "dovaraze/commands/commands.hpp"
#include "dovaraze/core/config_store.hpp"
#include "host/models.hpp"
#include "host/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <limits>

namespace dovaraze {

namespace {

using namespace answers;

// Each reply is waited for this long, anew after every reply, until the dialog closes.
constexpr host::Duration kThresholdReplyTimeout = std::chrono::seconds(120);

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

host::Embed thresholds_embed(const Thresholds& thresholds) {
    host::Embed embed(std::string(kTitle) + "DovaRaze Threshold Configuration",
                      "Set thresholds for how many actions trigger DovaRaze protection\n\n"
                      "**Instructions:**\n"
                      "Reply with `action_name number` to set a threshold\n"
                      "Example: `channel_delete 5`\n\n"
                      "Type `done` when finished or `cancel` to abort",
                      host::Color::blue());
    std::string lines;
    for (const auto& [key, value] : thresholds) {
        if (!lines.empty()) lines += '\n';
        lines += fmt::format("• {}: {}", host::title_case(key), value);
    }
    embed.add_field("Current Thresholds", lines, false);
    return embed;
}

// The name and the rest after the first run of white space; none unless there are both.
std::optional<std::pair<std::string, std::string>> split_reply(const std::string& content) {
    std::size_t start = 0;
    while (start < content.size() && is_space(content[start])) ++start;
    std::size_t end = start;
    while (end < content.size() && !is_space(content[end])) ++end;
    std::size_t rest = end;
    while (rest < content.size() && is_space(content[rest])) ++rest;
    if (start == end || rest == content.size()) return std::nullopt;
    return std::make_pair(content.substr(start, end - start), content.substr(rest));
}

enum class Reading { number, not_a_number, too_large };

// A decimal whole number with an optional sign, white space around it allowed. A number past
// what a threshold can hold is refused rather than wrapped.
Reading read_threshold(std::string_view text, std::int64_t& value) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return Reading::not_a_number;
    for (char c : text)
        if (c < '0' || c > '9') return Reading::not_a_number;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // Any negative number is below the minimum however long it is.
        if (negative) {
            value = std::numeric_limits<std::int64_t>::min();
            return Reading::number;
        }
        return Reading::too_large;
    }
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return Reading::number;
}

}  // namespace

host::Async<void> Commands::dovaraze_thresholds(host::ContextPtr ctx) {
    const Snowflake guild_id = ctx->guild->id;
    DovaRazeConfig& config = configs_.get_guild_config(guild_id);
    host::MessagePtr threshold_msg = co_await ctx->send(thresholds_embed(config.thresholds));

    TypedDialog editor = dialog(ctx);
    bool waiting = true;
    while (waiting) {
        const TypedDialog::Reply reply = co_await editor.next(kThresholdReplyTimeout);
        if (reply.refused) break;
        if (!reply.message) {
            waiting = false;
            co_await ctx->send(std::string(kTimedOut) + "Threshold configuration timed out.");
            break;
        }
        const std::string content = host::lower(reply.message->content);
        if (content == "done") {
            waiting = false;
            co_await ctx->send(std::string(kSuccess) + "Threshold configuration saved.");
            break;
        }
        if (content == "cancel") {
            waiting = false;
            co_await ctx->send(std::string(kSuccess) + "Threshold configuration cancelled.");
            break;
        }
        const auto parts = split_reply(content);
        if (!parts) {
            co_await ctx->send(std::string(kWarning) +
                               "Invalid format. Use `action_name number` (e.g., `channel_delete 5`).");
            continue;
        }
        const std::string& action_name = parts->first;
        if (!config.thresholds.contains(action_name)) {
            std::string valid;
            for (const auto& [key, value] : config.thresholds) {
                if (!valid.empty()) valid += ", ";
                valid += "`" + key + "`";
            }
            co_await ctx->send(std::string(kWarning) + "Invalid action name. Valid actions are: " + valid);
            continue;
        }
        std::int64_t value = 0;
        const Reading reading = read_threshold(parts->second, value);
        if (reading == Reading::not_a_number) {
            co_await ctx->send(std::string(kWarning) + "Threshold must be a number.");
            continue;
        }
        if (reading == Reading::too_large) {
            co_await ctx->send(std::string(kWarning) + fmt::format("Threshold must be at most {}.",
                                                                   std::numeric_limits<std::int64_t>::max()));
            continue;
        }
        if (value < 1) {
            co_await ctx->send(std::string(kWarning) + "Threshold must be at least 1.");
            continue;
        }
        config.thresholds.insert_or_assign(action_name, value);
        const bool saved = co_await configs_.save_config(guild_id);
        co_await ctx->send(confirm_saved(fmt::format("Set threshold for `{}` to **{}**", action_name, value), saved));
        host::MessageEdit edit;
        edit.embeds = std::vector<host::Embed>{thresholds_embed(config.thresholds)};
        co_await threshold_msg->edit(std::move(edit));
    }
}

}  // namespace dovaraze
