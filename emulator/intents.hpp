// What a session's intents and an application's approval let through: the intent each dispatch
// belongs to, and the message fields an app without MESSAGE_CONTENT sees emptied.
#pragma once
#include "emulator/world.hpp"
#include "host/intents.hpp"

#include <string>

namespace emulator {

namespace intents = host::intents;

// The intent a dispatch needs (0: sent whatever the intents). `data` tells guild events from
// direct-message ones.
intents::Intents intent_of(const std::string& event, const json& data);

// A message as `viewer` sees it without the MESSAGE_CONTENT intent: content, embeds,
// attachments and components emptied and the poll left out, unless the viewer wrote it, is
// mentioned in it, or it is a direct message. A replied-to message follows the same rule.
json without_content(json message, Snowflake viewer, bool direct);

// The privileged intents the application behind `account` may use (all for a user account).
intents::Intents approved_intents(const World& world, Snowflake account);

// The application's flags for the privileged intents it may use: the "limited" ones of an
// application in fewer than 100 guilds, the full ones beyond (only a verified application is).
std::uint64_t application_flags(const World& world, Snowflake bot);

}  // namespace emulator
