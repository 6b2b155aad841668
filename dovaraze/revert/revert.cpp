// The change listeners receive their events; reverting comes with change detection.
#include "dovaraze/revert/revert.hpp"

#include "host/models.hpp"

namespace dovaraze {

Revert::Revert(const Context& context) : context_(context) {}

host::Async<void> Revert::on_guild_role_update(host::RolePtr, host::RolePtr) { co_return; }
host::Async<void> Revert::on_guild_channel_update(host::ChannelPtr, host::ChannelPtr) { co_return; }
host::Async<void> Revert::on_guild_update(host::GuildPtr, host::GuildPtr) { co_return; }
host::Async<void> Revert::on_member_update(host::MemberPtr, host::MemberPtr) { co_return; }

}  // namespace dovaraze
