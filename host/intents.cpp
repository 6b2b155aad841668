/*
 * Turns an intents mask into readable text by walking its bits from 0 to 63 and looking each set
 * bit up in a fixed table of names.
 */
#include "host/intents.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace host::intents {

// Bits 0, 1 and 17 set give "GUILDS | GUILD_MEMBERS | 1 << 17", since the table has no entry for
// bit 17.
std::string names(Intents value) {
    // The entry count is part of the type, so it must grow with each added intent; a surplus entry
    // does not compile.
    static constexpr std::array<std::pair<Intents, std::string_view>, 21> known{{
        {guilds, "GUILDS"},
        {guild_members, "GUILD_MEMBERS"},
        {guild_moderation, "GUILD_MODERATION"},
        {guild_expressions, "GUILD_EXPRESSIONS"},
        {guild_integrations, "GUILD_INTEGRATIONS"},
        {guild_webhooks, "GUILD_WEBHOOKS"},
        {guild_invites, "GUILD_INVITES"},
        {guild_voice_states, "GUILD_VOICE_STATES"},
        {guild_presences, "GUILD_PRESENCES"},
        {guild_messages, "GUILD_MESSAGES"},
        {guild_message_reactions, "GUILD_MESSAGE_REACTIONS"},
        {guild_message_typing, "GUILD_MESSAGE_TYPING"},
        {direct_messages, "DIRECT_MESSAGES"},
        {direct_message_reactions, "DIRECT_MESSAGE_REACTIONS"},
        {direct_message_typing, "DIRECT_MESSAGE_TYPING"},
        {message_content, "MESSAGE_CONTENT"},
        {guild_scheduled_events, "GUILD_SCHEDULED_EVENTS"},
        {auto_moderation_configuration, "AUTO_MODERATION_CONFIGURATION"},
        {auto_moderation_execution, "AUTO_MODERATION_EXECUTION"},
        {guild_message_polls, "GUILD_MESSAGE_POLLS"},
        {direct_message_polls, "DIRECT_MESSAGE_POLLS"},
    }};
    std::string out;
    auto add = [&out](std::string_view name) {
        // The separator goes in front of every name but the first, so none trails.
        if (!out.empty()) out += " | ";
        out += name;
    };
    for (int bit = 0; bit < 64; ++bit) {
        Intents flag = Intents{1} << bit;
        if (!(value & flag)) continue;
        bool named = false;
        for (const auto& [v, name] : known)
            if (v == flag) {
                add(name);
                named = true;
                break;
            }
        // A bit without a name still shows up, by its position.
        if (!named) add("1 << " + std::to_string(bit));
    }
    return out.empty() ? "none" : out;
}

}  // namespace host::intents
