// Where the reports go and what happens to an offender: the log channel and the punishment.
#include "dovaraze/commands/answers.hpp"
#include "dovaraze/commands/commands.hpp"
#include "dovaraze/core/config_store.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"
#include "host/text.hpp"

#include <algorithm>
#include <array>

namespace dovaraze {

namespace {

using namespace answers;

// Serves both the check and the list shown to members. Entries must be lower case, because the
// typed word is lower-cased before the search. A new entry also needs its own line in
// punishment_description.
constexpr std::array<const char*, 3> kValidTypes{"quarantine", "kick", "ban"};

// The separator closes one pair of backquotes and opens the next, while the callers add the
// outermost two: the result reads quarantine`, `kick`, `ban.
std::string valid_list() {
    std::string out;
    for (const char* type : kValidTypes) {
        if (!out.empty()) out += "`, `";
        out += type;
    }
    return out;
}

// Expects a type that has already been checked against kValidTypes; whatever is neither
// "quarantine" nor "kick" is described as a ban.
const char* punishment_description(const std::string& type) {
    if (type == "quarantine") return "Users will have their roles removed and a quarantine role applied";
    if (type == "kick") return "Users will be kicked from the server";
    return "Users will be banned from the server";
}

}  // namespace

// Without a channel it reports the current one. With a channel it checks the bot's own permissions
// there, stores and saves the id, confirms in the invoking channel, and finally posts a test alert
// in the chosen one.
host::Async<void> Commands::dovaraze_log(host::ContextPtr ctx, std::optional<host::TextChannelPtr> channel) {
    const Snowflake guild_id = ctx->guild->id;
    DovaRazeConfig& config = configs_.get_guild_config(guild_id);

    if (!channel) {
        // No id and an id of 0 both count as no channel set.
        if (config.log_channel_id && *config.log_channel_id != 0) {
            // An id can outlast its channel, so a failed lookup gets its own warning instead of
            // being reported as no channel set.
            if (auto current = ctx->guild->get_channel(*config.log_channel_id))
                co_await ctx->send(std::string(kShowing) + "Current log channel: " + current->mention());
            else
                co_await ctx->send(std::string(kWarning) + "Current log channel is invalid or deleted.");
            co_return;
        }
        co_await ctx->send(std::string(kShowing) + "No log channel set. Use `" + ctx->prefix +
                           "dovaraze log #channel` to set one.");
        co_return;
    }

    const host::TextChannelPtr& target = *channel;
    host::MemberPtr me = ctx->guild->me();
    // If the bot's own member is not available, no permission is assumed, and the check below
    // refuses the channel.
    const host::Permissions allowed = me ? target->permissions_for(*me) : host::Permissions::none();
    // Both are needed because the test alert sent further down is an embed. Refusing here leaves
    // the earlier log channel in the config.
    if (!allowed.send_messages() || !allowed.embed_links()) {
        co_await ctx->send(std::string(kWarning) + "I need permissions to send messages and embed links in " +
                           target->mention() + "!");
        co_return;
    }
    config.log_channel_id = target->id;
    const bool saved = co_await configs_.save_config(guild_id);

    host::Embed set(std::string(kTitle) + "DovaRaze Log Channel Set",
                    "DovaRaze alerts will now be sent to " + target->mention(), host::Color::blue());
    add_not_saved(set, saved);
    co_await ctx->send(std::move(set));

    host::Embed alert(std::string(kTitle) + "DovaRaze Test Alert",
                      "This is a test message to confirm DovaRaze alerts are properly configured.", host::Color::blue(),
                      context_.clock().now());
    alert.add_field("Status",
                    std::string(kSuccess) + "Logging configured successfully by " + ctx->author->mention(), false);
    // Sent last, after the id is stored and the reply given, so trouble with this send does not
    // undo the setting.
    co_await target->send(std::move(alert));
}

host::Async<void> Commands::dovaraze_punishment(host::ContextPtr ctx, std::optional<std::string> punishment_type) {
    const Snowflake guild_id = ctx->guild->id;
    DovaRazeConfig& config = configs_.get_guild_config(guild_id);
    if (!punishment_type) {
        co_await ctx->send(std::string(kShowing) + "Current punishment type: `" + config.punishment +
                           "`\nValid options: `" + valid_list() + "`");
        co_return;
    }
    // Only the lower-cased form is compared and stored, so "Kick" is saved as "kick".
    const std::string type = host::lower(*punishment_type);
    if (std::find(kValidTypes.begin(), kValidTypes.end(), type) == kValidTypes.end()) {
        co_await ctx->send(std::string(kWarning) + "Invalid punishment type. Please use one of: `" + valid_list() +
                           "`");
        co_return;
    }
    // Reached only with a word from kValidTypes, so this command stores no other value.
    config.punishment = type;
    const bool saved = co_await configs_.save_config(guild_id);

    host::Embed embed(std::string(kTitle) + "DovaRaze Punishment Updated", "Punishment type set to: **" + type + "**",
                      host::Color::blue());
    embed.add_field("Description", punishment_description(type), false);
    add_not_saved(embed, saved);
    co_await ctx->send(std::move(embed));
}

}  // namespace dovaraze
