// Listeners whose detectors have not been written yet: they receive their events and do nothing.
#include "dovaraze/core/dovaraze.hpp"
#include "host/models.hpp"

namespace dovaraze {

host::Async<void> DovaRaze::on_message(host::MessagePtr) { co_return; }
host::Async<void> DovaRaze::on_guild_role_update(host::RolePtr, host::RolePtr) { co_return; }
host::Async<void> DovaRaze::on_guild_channel_update(host::ChannelPtr, host::ChannelPtr) { co_return; }
host::Async<void> DovaRaze::on_guild_update(host::GuildPtr, host::GuildPtr) { co_return; }
host::Async<void> DovaRaze::on_member_update(host::MemberPtr, host::MemberPtr) { co_return; }

}  // namespace dovaraze
