// Listeners whose detectors have not been written yet: they receive their events and do nothing.
#include "dovaraze/core/dovaraze.hpp"
#include "host/models.hpp"

namespace dovaraze {

host::Async<void> DovaRaze::on_message(host::MessagePtr) { co_return; }
host::Async<void> DovaRaze::on_guild_channel_create(host::ChannelPtr) { co_return; }
host::Async<void> DovaRaze::on_guild_channel_delete(host::ChannelPtr) { co_return; }
host::Async<void> DovaRaze::on_guild_role_create(host::RolePtr) { co_return; }
host::Async<void> DovaRaze::on_guild_role_delete(host::RolePtr) { co_return; }
host::Async<void> DovaRaze::on_member_ban(host::GuildPtr, host::UserPtr) { co_return; }
host::Async<void> DovaRaze::on_member_remove(host::MemberPtr) { co_return; }
host::Async<void> DovaRaze::on_member_join(host::MemberPtr) { co_return; }
host::Async<void> DovaRaze::on_webhooks_update(host::ChannelPtr) { co_return; }
host::Async<void> DovaRaze::on_guild_role_update(host::RolePtr, host::RolePtr) { co_return; }
host::Async<void> DovaRaze::on_guild_channel_update(host::ChannelPtr, host::ChannelPtr) { co_return; }
host::Async<void> DovaRaze::on_guild_integrations_update(host::GuildPtr) { co_return; }
host::Async<void> DovaRaze::on_guild_update(host::GuildPtr, host::GuildPtr) { co_return; }
host::Async<void> DovaRaze::on_member_update(host::MemberPtr, host::MemberPtr) { co_return; }
host::Async<void> DovaRaze::on_invite_create(host::InvitePtr) { co_return; }

}  // namespace dovaraze
