// Reports to a guild's log channel.
#include "dovaraze/enforcement/enforcement.hpp"

#include "dovaraze/core/config_store.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

host::Async<void> Enforcement::log_action(host::GuildPtr guild, std::string title, std::string description,
                                       host::Color color, std::vector<host::EmbedField> fields, host::AccountPtr user) {
    const DovaRazeConfig& config = configs_.get_guild_config(guild->id);
    if (!config.log_channel_id || *config.log_channel_id == 0) co_return;
    host::ChannelPtr channel = guild->get_channel(*config.log_channel_id);
    if (!channel) co_return;

    host::Embed embed(std::move(title), std::move(description), color, context_.clock().now());
    if (user) embed.set_author(fmt::format("{} ({})", user->to_string(), user->id), user->display_avatar().url());
    for (auto& field : fields) embed.add_field(std::move(field.name), std::move(field.value), field.inline_);

    try {
        co_await channel->send(host::MessageSend(std::move(embed)));
    } catch (const std::exception& e) {
        context_.log->error("Failed to send log message: {}", e.what());
    }
}

}  // namespace dovaraze
