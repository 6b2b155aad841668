// Change detection and auto-revert: role permission grants, channel overwrites, the server's name
// and icon, nicknames and timeouts.
#pragma once
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

namespace dovaraze {

class Revert {
public:
    explicit Revert(const Context& context);

    host::Async<void> on_guild_role_update(host::RolePtr before, host::RolePtr after);
    host::Async<void> on_guild_channel_update(host::ChannelPtr before, host::ChannelPtr after);
    host::Async<void> on_guild_update(host::GuildPtr before, host::GuildPtr after);
    host::Async<void> on_member_update(host::MemberPtr before, host::MemberPtr after);

private:
    const Context& context_;
};

}  // namespace dovaraze
