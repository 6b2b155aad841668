#include "dovaraze/commands/answers.hpp"

#include "host/bot.hpp"
#include "host/models.hpp"
#include "host/text.hpp"
#include "host/timeout.hpp"

#include <algorithm>

namespace dovaraze::answers {

std::string on_off(bool on) {
    return on ? std::string(kSuccess) + "Enabled" : std::string(kFailure) + "Disabled";
}

std::string command_hint(const host::Context& ctx, std::string_view command) {
    return "`" + ctx.prefix + std::string(command) + "`";
}

std::string command_line(const host::Context& ctx, std::string_view command, std::string_view description) {
    return command_hint(ctx, command) + " - " + std::string(description);
}

namespace {

// The next message of the invoking member in the invoking channel that `accept` takes, as typed.
host::Async<std::optional<std::string>> next_reply(host::ContextPtr ctx,
                                                  std::function<bool(const std::string&)> accept,
                                                  host::Duration timeout) {
    const host::Snowflake author = ctx->author ? ctx->author->id : 0;
    const host::Snowflake channel = ctx->channel_id;
    std::function<bool(const host::MessagePtr&)> check = [author, channel, accept](const host::MessagePtr& msg) {
        if (!msg || !msg->author || msg->author->id != author) return false;
        if (msg->channel_id != channel) return false;
        return accept(msg->content);
    };
    host::MessagePtr reply;
    try {
        reply = co_await ctx->bot->wait_for<host::MessagePtr>("message", std::move(check), timeout);
    } catch (const host::TimeoutError&) {
        co_return std::nullopt;
    }
    co_return reply->content;
}

}  // namespace

host::Async<std::optional<std::string>> await_reply(host::ContextPtr ctx, std::vector<std::string> words,
                                                    host::Duration timeout) {
    std::function<bool(const std::string&)> accept = [words](const std::string& content) {
        return std::find(words.begin(), words.end(), host::lower(content)) != words.end();
    };
    std::optional<std::string> reply = co_await next_reply(std::move(ctx), std::move(accept), timeout);
    if (reply) *reply = host::lower(*reply);
    co_return reply;
}

host::Async<std::optional<std::string>> await_any_reply(host::ContextPtr ctx, host::Duration timeout) {
    std::function<bool(const std::string&)> accept = [](const std::string&) { return true; };
    co_return co_await next_reply(std::move(ctx), std::move(accept), timeout);
}

}  // namespace dovaraze::answers
