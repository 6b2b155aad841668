/*
 * Works out how much of an event a session gets to see, and which privileged intents its
 * application may use. The event name and its data give the required intent, and a message can
 * then be reduced to what one viewer may read. An account's approval comes from its
 * withheld_intents in the world, and the application flags are built from that same approval, so
 * the two agree. Nothing here keeps state or changes the world.
 */
#include "emulator/intents.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace emulator {

intents::Intents intent_of(const std::string& event, const json& data) {
    // Data that is not an object counts as direct too. Only the three message events below look at
    // this.
    bool direct = !data.is_object() || !data.contains("guild_id");
    if (event == "MESSAGE_CREATE" || event == "MESSAGE_UPDATE" || event == "MESSAGE_DELETE")
        return direct ? intents::direct_messages : intents::guild_messages;
    // An event without a row falls through to 0 and is sent whatever the intents, so a new
    // dispatch that needs an intent must be added here.
    static constexpr std::array<std::pair<std::string_view, intents::Intents>, 27> table{{
        {"CHANNEL_CREATE", intents::guilds},
        {"CHANNEL_DELETE", intents::guilds},
        {"CHANNEL_PINS_UPDATE", intents::guilds},
        {"CHANNEL_UPDATE", intents::guilds},
        {"GUILD_AUDIT_LOG_ENTRY_CREATE", intents::guild_moderation},
        {"GUILD_BAN_ADD", intents::guild_moderation},
        {"GUILD_BAN_REMOVE", intents::guild_moderation},
        {"GUILD_CREATE", intents::guilds},
        {"GUILD_DELETE", intents::guilds},
        {"GUILD_EMOJIS_UPDATE", intents::guild_expressions},
        {"GUILD_INTEGRATIONS_UPDATE", intents::guild_integrations},
        {"GUILD_MEMBER_ADD", intents::guild_members},
        {"GUILD_MEMBER_REMOVE", intents::guild_members},
        {"GUILD_MEMBER_UPDATE", intents::guild_members},
        {"GUILD_ROLE_CREATE", intents::guilds},
        {"GUILD_ROLE_DELETE", intents::guilds},
        {"GUILD_ROLE_UPDATE", intents::guilds},
        {"GUILD_STICKERS_UPDATE", intents::guild_expressions},
        {"GUILD_UPDATE", intents::guilds},
        {"INVITE_CREATE", intents::guild_invites},
        {"INVITE_DELETE", intents::guild_invites},
        {"MESSAGE_DELETE_BULK", intents::guild_messages},
        {"THREAD_CREATE", intents::guilds},
        {"THREAD_DELETE", intents::guilds},
        {"THREAD_LIST_SYNC", intents::guilds},
        {"THREAD_UPDATE", intents::guilds},
        {"WEBHOOKS_UPDATE", intents::guild_webhooks},
    }};
    for (const auto& [name, intent] : table)
        if (name == event) return intent;
    return 0;  // READY, INTERACTION_CREATE, USER_UPDATE, ...
}

json without_content(json message, Snowflake viewer, bool direct) {
    if (!message.is_object()) return message;
    // The replied-to message comes before the early returns because it is judged by its own author
    // and mentions: a viewer who wrote the reply can still get the quoted message emptied.
    if (message.contains("referenced_message") && message["referenced_message"].is_object())
        message["referenced_message"] = without_content(std::move(message["referenced_message"]), viewer, direct);
    if (direct) return message;
    const std::string me = id_str(viewer);
    // A webhook message is not the viewer's own, even when its author id equals the viewer's.
    if (message.contains("author") && message["author"].value("id", "") == me && !message.contains("webhook_id"))
        return message;
    if (message.contains("mentions") && message["mentions"].is_array())
        for (const auto& u : message["mentions"])
            if (u.is_object() && u.value("id", "") == me) return message;
    message["content"] = "";
    message["embeds"] = json::array();
    message["attachments"] = json::array();
    message["components"] = json::array();
    message.erase("poll");
    return message;
}

intents::Intents approved_intents(const World& world, Snowflake account) {
    auto it = world.users.find(account);
    // An account the world does not know has nothing withheld.
    if (it == world.users.end()) return intents::all;
    return intents::all & ~it->second.withheld_intents;
}

std::uint64_t application_flags(const World& world, Snowflake bot) {
    constexpr std::uint64_t gateway_presence = 1u << 12, gateway_presence_limited = 1u << 13;
    constexpr std::uint64_t gateway_guild_members = 1u << 14, gateway_guild_members_limited = 1u << 15;
    constexpr std::uint64_t gateway_message_content = 1u << 18, gateway_message_content_limited = 1u << 19;
    constexpr std::size_t verified_from = 100;
    // Counted at each call, so the flags change as guilds are joined. With only guild_members
    // approved, 99 guilds give bit 15 (limited) and 100 give bit 14.
    const bool verified = world.guild_ids_of(bot).size() >= verified_from;
    const intents::Intents approved = approved_intents(world, bot);
    std::uint64_t flags = 0;
    if (approved & intents::guild_presences) flags |= verified ? gateway_presence : gateway_presence_limited;
    if (approved & intents::guild_members) flags |= verified ? gateway_guild_members : gateway_guild_members_limited;
    if (approved & intents::message_content) flags |= verified ? gateway_message_content : gateway_message_content_limited;
    return flags;
}

}  // namespace emulator
