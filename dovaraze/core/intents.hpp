// The gateway intents the extension needs its host to identify with: what its listeners hear and
// what its caches follow. Without one of them the matching protection hears nothing.
#pragma once
#include "host/intents.hpp"

namespace dovaraze {

namespace intents = host::intents;

inline constexpr intents::Intents kRequiredIntents =
    intents::guilds | intents::guild_members | intents::guild_moderation | intents::guild_emojis_and_stickers |
    intents::guild_integrations | intents::guild_webhooks | intents::guild_invites | intents::guild_messages |
    intents::message_content;

// Why, in one line for the host's console.
inline constexpr const char* kRequiredIntentsWhy =
    "channels, roles and guild settings; member joins, leaves and edits; bans and audit entries; the "
    "emojis and stickers backups keep; integrations, webhooks and invites; and messages with their "
    "content, which message-raid scoring reads";

}  // namespace dovaraze
