// Invites: their fields, and the calls that create, list and delete them.
#include "host/models/misc.hpp"

#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"

#include <fmt/format.h>

namespace host {

using namespace detail;

// Reads invites from JSON and makes the REST calls that create, list and delete them. Each Invite
// stores ids for its guild and channel and looks the objects up in the state on demand, so those
// lookups can give null. It also keeps a raw State pointer, so the state must outlive it.
Invite::Invite(State* state, const json& d) : state_(state) {
    code = str_of(d, "code");
    // A nested guild object takes precedence over the flat guild_id, and the channel below follows
    // the same rule.
    if (const json* g = field(d, "guild"))
        guild_id = opt_snowflake(*g, "id");
    else
        guild_id = opt_snowflake(d, "guild_id");
    if (const json* c = field(d, "channel"))
        channel_id = opt_snowflake(*c, "id");
    else
        channel_id = opt_snowflake(d, "channel_id");
    if (const json* u = field(d, "inviter")) inviter = state->store_user(*u);
    // Missing counters read as 0, but a fractional or oversized number throws and no Invite is
    // made.
    uses = int_as<int>(d, "uses");
    max_uses = int_as<int>(d, "max_uses");
    max_age = int_as<int>(d, "max_age");
    temporary = bool_of(d, "temporary");
    created_at_time = opt_time(d, "created_at");
    expires_at = opt_time(d, "expires_at");
}

GuildPtr Invite::guild() const { return guild_id ? state_->get_guild(*guild_id) : nullptr; }
ChannelPtr Invite::channel() const { return channel_id ? state_->find_channel(*channel_id) : nullptr; }

Async<void> Invite::delete_(std::optional<std::string> reason) {
    // Keeps the invite alive during the request if a shared_ptr owns it; lock() gives null
    // otherwise, where shared_from_this() would throw.
    auto keep = weak_from_this().lock();
    co_await state_->rest.del(fmt::format("/invites/{}", code), reason);
}

Async<InvitePtr> GuildChannel::create_invite(InviteCreate o) {
    auto keep = weak_from_this().lock();
    json body = {{"max_age", o.max_age}, {"max_uses", o.max_uses}, {"temporary", o.temporary}, {"unique", o.unique}};
    json answer = detail::json_answer(*state_, co_await state_->rest.post(fmt::format("/channels/{}/invites", id), body, o.reason));
    co_return std::make_shared<Invite>(state_, answer);
}

Async<std::vector<InvitePtr>> GuildChannel::invites() {
    auto keep = weak_from_this().lock();
    json list = detail::json_answer(*state_, co_await state_->rest.get(fmt::format("/channels/{}/invites", id)));
    // Entries keep Discord's order, and one malformed entry fails the whole listing.
    std::vector<InvitePtr> out;
    for (const auto& i : list) out.push_back(std::make_shared<Invite>(state_, i));
    co_return out;
}

Async<std::vector<InvitePtr>> Guild::invites() {
    auto keep = weak_from_this().lock();
    json list = detail::json_answer(*state_, co_await state_->rest.get(fmt::format("/guilds/{}/invites", id)));
    std::vector<InvitePtr> out;
    for (const auto& i : list) out.push_back(std::make_shared<Invite>(state_, i));
    co_return out;
}

}  // namespace host
