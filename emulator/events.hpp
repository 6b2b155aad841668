// Gateway dispatches that routes and fixtures send alike when a channel, member or role changes.
#pragma once
#include "emulator/world.hpp"

#include <string>

namespace emulator {

class Gateway;

// CHANNEL_<verb>, or THREAD_<verb> for a thread; verb is "CREATE", "UPDATE" or "DELETE".
void emit_channel(Gateway& gateway, const Channel& c, const std::string& verb);
void emit_member_update(Gateway& gateway, const Guild& g, const Member& m);
// `name`: "GUILD_ROLE_CREATE" or "GUILD_ROLE_UPDATE".
void emit_role(Gateway& gateway, const Guild& g, const Role& r, const std::string& name);

}  // namespace emulator
