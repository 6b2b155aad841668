// Custom emojis: their fields, and the calls that create and delete them.
#include "host/models/misc.hpp"

#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"

#include <fmt/format.h>

namespace host {

using namespace detail;

// Builds emoji objects from JSON and keeps the guild's emoji list in step with the REST calls that
// create and delete them. The constructor gives absent fields defaults, such as id 0 and
// `available` true, and `user` is whatever the state's user store returns for the payload's
// creator. Both Guild coroutines wait for the request first and touch emojis_ only afterwards.
Emoji::Emoji(State* state, std::optional<Snowflake> gid, const json& d) : guild_id(gid), state_(state) {
    id = opt_snowflake(d, "id").value_or(0);
    name = str_of(d, "name");
    animated = bool_of(d, "animated");
    available = bool_of(d, "available", true);
    managed = bool_of(d, "managed");
    require_colons = bool_of(d, "require_colons", true);
    if (const json* r = field(d, "roles"))
        for (const auto& v : *r) role_ids.push_back(to_snowflake(v));
    if (const json* u = field(d, "user")) user = state->store_user(*u);
}

std::string Emoji::url() const {
    return fmt::format("{}/emojis/{}.{}", state_->cdn_base, id, animated ? "gif" : "png");
}

// An animated emoji named wave with id 5 gives "<a:wave:5>"; a still one gives "<:wave:5>".
std::string Emoji::to_string() const { return fmt::format("<{}:{}:{}>", animated ? "a" : "", name, id); }

Async<EmojiPtr> Guild::create_custom_emoji(std::string name_, std::string image, std::vector<Snowflake> roles,
                                           std::optional<std::string> reason) {
    // Holds the guild across the co_await, because its members are still used after the coroutine
    // resumes.
    auto keep = weak_from_this().lock();
    json body = {{"name", name_}, {"image", image_data_uri(image)}};
    json role_list = json::array();
    for (Snowflake r : roles) role_list.push_back(id_text(r));
    body["roles"] = std::move(role_list);
    json answer = detail::json_answer(*state_, co_await state_->rest.post(fmt::format("/guilds/{}/emojis", id), body, reason));
    auto e = std::make_shared<Emoji>(state_, id, answer);
    emojis_.push_back(e);
    co_return e;
}

Async<void> Guild::delete_emoji(Snowflake emoji_id, std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    co_await state_->rest.del(fmt::format("/guilds/{}/emojis/{}", id, emoji_id), reason);
    // An exception from the request skips this, so a failed delete leaves the cached list as it
    // was.
    std::erase_if(emojis_, [&](const EmojiPtr& e) { return e->id == emoji_id; });
}

}  // namespace host
