// Roles: their fields, and the calls that create, edit, move, list and delete them.
#include "host/models/role.hpp"

#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"

#include <fmt/format.h>

#include <set>

namespace host {

using namespace detail;
using Kind = State::Kind;

Role::Role(State* state, const GuildPtr& guild, const json& data)
    : state_(state), guild_(guild), guild_id_(guild ? guild->id : 0) {
    update(data);
}

void Role::update(const json& d) {
    if (const json* f = field(d, "id")) id = to_snowflake(*f);
    if (d.contains("name")) name = str_of(d, "name");
    if (d.contains("color")) color = Color(int_as<std::uint32_t>(d, "color"));
    if (d.contains("hoist")) hoist = bool_of(d, "hoist");
    if (d.contains("position")) position = int_as<int>(d, "position");
    if (d.contains("permissions")) permissions = Permissions(bits_of(d, "permissions"));
    if (d.contains("managed")) managed = bool_of(d, "managed");
    if (d.contains("mentionable")) mentionable = bool_of(d, "mentionable");
    if (d.contains("icon")) icon_hash = opt_str(d, "icon");
    if (d.contains("unicode_emoji")) unicode_emoji = opt_str(d, "unicode_emoji");
    if (d.contains("tags")) {
        const json& t = d["tags"];
        bot_id = opt_snowflake(t, "bot_id");
        integration_id = opt_snowflake(t, "integration_id");
        // Discord marks boolean tags by the key's presence with a null value.
        premium_subscriber = t.is_object() && t.contains("premium_subscriber");
    }
}

GuildPtr Role::guild() const {
    auto g = guild_.lock();
    if (!g) throw MissingObject(fmt::format("guild {} of role {} is no longer cached", guild_id_, id));
    return g;
}

std::optional<Asset> Role::icon() const {
    if (!icon_hash) return std::nullopt;
    return Asset(fmt::format("{}/role-icons/{}/{}.png", state_->cdn_base, id, *icon_hash), *icon_hash, false);
}

std::string Role::mention() const {
    if (is_default()) return "@everyone";
    return fmt::format("<@&{}>", id);
}

Async<void> Role::edit(RoleEdit e) {
    auto keep = weak_from_this().lock();
    json body = json::object();
    if (e.name) body["name"] = *e.name;
    if (e.permissions) body["permissions"] = std::to_string(e.permissions->value);
    if (e.color) body["color"] = e.color->value;
    if (e.hoist) body["hoist"] = *e.hoist;
    if (e.mentionable) body["mentionable"] = *e.mentionable;
    if (e.icon) body["icon"] = *e.icon ? json(image_data_uri(**e.icon)) : json(nullptr);
    if (e.unicode_emoji) body["unicode_emoji"] = *e.unicode_emoji ? json(**e.unicode_emoji) : json(nullptr);
    if (e.position) {
        json positions = json::array();
        positions.push_back({{"id", id_text(id)}, {"position", *e.position}});
        json roles = co_await state_->rest.patch(fmt::format("/guilds/{}/roles", guild_id_), positions, e.reason);
        if (auto g = guild_.lock(); g && roles.is_array())
            for (const auto& r : roles) g->store_role(r);
    }
    if (body.empty()) co_return;
    json answer = co_await state_->rest.patch(fmt::format("/guilds/{}/roles/{}", guild_id_, id), body, e.reason);
    if (answer.is_object()) {
        state_->remember_before(Kind::role, guild_id_, id, std::make_shared<Role>(*this));
        update(answer);
    }
}

Async<void> Role::delete_(std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    co_await state_->rest.del(fmt::format("/guilds/{}/roles/{}", guild_id_, id), reason);
    if (auto g = guild_.lock(); g && g->get_role(id)) {
        state_->remember_gone(Kind::role, guild_id_, id, g->get_role(id));
        g->remove_role(id);
    }
}

Async<RolePtr> Guild::create_role(RoleCreate a) {
    auto keep = weak_from_this().lock();
    json body = json::object();
    if (a.name) body["name"] = *a.name;
    if (a.permissions) body["permissions"] = std::to_string(a.permissions->value);
    if (a.color) body["color"] = a.color->value;
    if (a.hoist) body["hoist"] = *a.hoist;
    if (a.mentionable) body["mentionable"] = *a.mentionable;
    if (a.icon) body["icon"] = image_data_uri(*a.icon);
    if (a.unicode_emoji) body["unicode_emoji"] = *a.unicode_emoji;
    json answer = co_await state_->rest.post(fmt::format("/guilds/{}/roles", id), body, a.reason);
    co_return store_role(answer);
}

Async<std::vector<RolePtr>> Guild::fetch_roles() {
    auto keep = weak_from_this().lock();
    json list = co_await state_->rest.get(fmt::format("/guilds/{}/roles", id));
    std::vector<RolePtr> out;
    std::set<Snowflake> seen;
    for (const auto& r : list) {
        out.push_back(store_role(r));
        seen.insert(out.back()->id);
    }
    std::vector<Snowflake> stale;
    for (const auto& [rid, r] : roles_)
        if (!seen.count(rid)) stale.push_back(rid);
    for (Snowflake rid : stale) remove_role(rid);
    co_return out;
}

Async<void> Guild::edit_role_positions(std::vector<std::pair<Snowflake, int>> positions,
                                       std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    json body = json::array();
    for (const auto& [rid, pos] : positions) body.push_back({{"id", id_text(rid)}, {"position", pos}});
    json list = co_await state_->rest.patch(fmt::format("/guilds/{}/roles", id), body, reason);
    if (list.is_array())
        for (const auto& r : list) {
            Snowflake rid = to_snowflake(r.at("id"));
            if (auto cached = get_role(rid); cached && cached->position != int_of(r, "position"))
                state_->remember_before(Kind::role, id, rid, std::make_shared<Role>(*cached));
            store_role(r);
        }
}

}  // namespace host
