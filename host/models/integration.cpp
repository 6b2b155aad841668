// A guild's integrations (bots, linked accounts) as Discord lists them.
#include "host/models/guild.hpp"

#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"

#include <fmt/format.h>

namespace host {

using namespace detail;

namespace {
// Lists a guild's integrations over REST and turns each JSON entry into a plain value. An entry
// without an id throws, while a missing name or type becomes empty text and a missing enabled
// counts as true.
Integration integration_from(State& state, const json& data) {
    Integration in;
    in.id = to_snowflake(data.at("id"));
    in.name = str_of(data, "name");
    in.type = str_of(data, "type");
    in.enabled = bool_of(data, "enabled", true);
    if (const json* u = field(data, "user")) in.user = state.store_user(*u);
    if (const json* acc = field(data, "account")) in.account = *acc;
    return in;
}
}  // namespace

Async<std::vector<Integration>> Guild::integrations() {
    // Holds the guild, if a shared_ptr owns it, because state_ is read again after the request
    // resumes.
    auto keep = weak_from_this().lock();
    json list = detail::json_answer(*state_, co_await state_->rest.get(fmt::format("/guilds/{}/integrations", id)));
    std::vector<Integration> out;
    for (const auto& i : list) out.push_back(integration_from(*state_, i));
    co_return out;
}

}  // namespace host
