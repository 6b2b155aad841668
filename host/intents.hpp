// Gateway intents: the groups of events a session asks Discord for when it identifies, in
// Discord's bit values. The three privileged ones are refused (close code 4014) unless the
// application is approved for them.
#pragma once
#include <cstdint>
#include <string>

namespace host::intents {

using Intents = std::uint64_t;

inline constexpr Intents guilds = Intents{1} << 0;
inline constexpr Intents guild_members = Intents{1} << 1;  // privileged
inline constexpr Intents guild_moderation = Intents{1} << 2;
inline constexpr Intents guild_expressions = Intents{1} << 3;  // formerly GUILD_EMOJIS_AND_STICKERS
inline constexpr Intents guild_emojis_and_stickers = guild_expressions;
inline constexpr Intents guild_integrations = Intents{1} << 4;
inline constexpr Intents guild_webhooks = Intents{1} << 5;
inline constexpr Intents guild_invites = Intents{1} << 6;
inline constexpr Intents guild_voice_states = Intents{1} << 7;
inline constexpr Intents guild_presences = Intents{1} << 8;  // privileged
inline constexpr Intents guild_messages = Intents{1} << 9;
inline constexpr Intents guild_message_reactions = Intents{1} << 10;
inline constexpr Intents guild_message_typing = Intents{1} << 11;
inline constexpr Intents direct_messages = Intents{1} << 12;
inline constexpr Intents direct_message_reactions = Intents{1} << 13;
inline constexpr Intents direct_message_typing = Intents{1} << 14;
inline constexpr Intents message_content = Intents{1} << 15;  // privileged
inline constexpr Intents guild_scheduled_events = Intents{1} << 16;
inline constexpr Intents auto_moderation_configuration = Intents{1} << 20;
inline constexpr Intents auto_moderation_execution = Intents{1} << 21;
inline constexpr Intents guild_message_polls = Intents{1} << 24;
inline constexpr Intents direct_message_polls = Intents{1} << 25;

inline constexpr Intents privileged = guild_members | guild_presences | message_content;
// Every intent Discord knows; any other bit is refused with close code 4013.
inline constexpr Intents all = guilds | guild_members | guild_moderation | guild_expressions | guild_integrations |
                               guild_webhooks | guild_invites | guild_voice_states | guild_presences | guild_messages |
                               guild_message_reactions | guild_message_typing | direct_messages |
                               direct_message_reactions | direct_message_typing | message_content |
                               guild_scheduled_events | auto_moderation_configuration | auto_moderation_execution |
                               guild_message_polls | direct_message_polls;
inline constexpr Intents unprivileged = all & ~privileged;

// "GUILDS | GUILD_MEMBERS | ..." in bit order; unknown bits as "1 << n"; "none" for 0.
std::string names(Intents value);

}  // namespace host::intents
