// `dovaraze config`: the overview of a guild's main settings, and the monitor and recovery panels.
#include "dovaraze/commands/commands.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/views/views.hpp"
#include "host/models.hpp"
#include "host/text.hpp"

namespace dovaraze {

host::Async<void> Commands::dovaraze_config(host::ContextPtr ctx) {
    // Leaves the answer to the subcommand's own handler when one was invoked, so that the overview
    // is sent only for the bare command.
    if (ctx->invoked_subcommand) co_return;
    const DovaRazeConfig& config = configs_.get_guild_config(ctx->guild->id);
    host::Embed embed(std::string(kFireball) + " DovaRaze Configuration",
                      "Use these commands to configure DovaRaze protection", host::Color::blue());
    embed.add_field("Status", config.enabled ? mark(true) + " Enabled" : mark(false) + " Disabled", true);
    embed.add_field("Punishment", host::title_case(config.punishment), true);
    embed.add_field("Monitoring", monitoring_lines(config), false);
    embed.add_field("Recovery", recovery_line(config), true);
    // The prefix the member typed, so the listed commands can be copied as they stand.
    const std::string& p = ctx->prefix;
    embed.add_field("Configuration Commands",
                    "`" + p + "dovaraze config monitors` - Configure what to monitor\n" +
                        "`" + p + "dovaraze config recovery` - Configure recovery options\n" +
                        "`" + p + "dovaraze thresholds` - Configure action thresholds\n" +
                        "`" + p + "dovaraze punishment <type>` - Set punishment type\n" +
                        "`" + p + "dovaraze log <channel>` - Set log channel",
                    false);
    co_await ctx->send(host::MessageSend(std::move(embed)));
}

// Sends the monitor panel: an embed drawn from the current settings with an interactive view
// attached. The view is given the ids of the guild and of the invoking member.
host::Async<void> Commands::config_monitors(host::ContextPtr ctx) {
    const DovaRazeConfig& config = configs_.get_guild_config(ctx->guild->id);
    auto view = std::make_shared<MonitorsConfigView>(views_, ctx->guild->id, ctx->author->id);
    host::MessageSend send(monitors_embed(config));
    // The message exists only once the send has finished, so the view learns of it afterwards. The
    // view is shared with the send, which is why it can still be reached here.
    view->message = co_await ctx->send(std::move(send), view);
}

// Works as config_monitors does, with the recovery embed and view; the message is likewise handed
// to the view after the send.
host::Async<void> Commands::config_recovery(host::ContextPtr ctx) {
    const DovaRazeConfig& config = configs_.get_guild_config(ctx->guild->id);
    auto view = std::make_shared<RecoveryConfigView>(views_, ctx->guild->id, ctx->author->id);
    host::MessageSend send(recovery_embed(config));
    view->message = co_await ctx->send(std::move(send), view);
}

}  // namespace dovaraze
