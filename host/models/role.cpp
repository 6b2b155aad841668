// Roles: their fields, and the calls that create, edit, move, list and delete them.
#include "host/models/role.hpp"

#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"

#include <fmt/format.h>

#include <set>

namespace host {

using namespace detail;
using Kind = State::Kind;

// The guild is held weakly, while its id is copied apart so that request paths and error texts can
// still name it once the guild is gone. A null guild gives id 0.
Role::Role(State* state, const GuildPtr& guild, const PayloadObject& data)
    : state_(state), guild_(guild), guild_id_(guild ? guild->id : 0) {
    update(data);
}

// Fields whose key is absent keep their value, so a partial payload is safe to apply. Unknown keys
// are skipped.
void Role::update(const PayloadObject& d) {
    namespace dj = detail;
    for (auto [key, value] : d) {
        if (key == "id") {
            // A null id leaves the held one alone, since the request paths and the ordering depend
            // on it.
            if (!dj::is_null(value)) id = dj::snowflake_of(value, key);
        } else if (key == "name") {
            dj::assign_text(name, value);
        } else if (key == "color") {
            color = Color(dj::integer_or<std::uint32_t>(value, key));
        } else if (key == "hoist") {
            hoist = dj::bool_or(value);
        } else if (key == "position") {
            position = dj::integer_or<int>(value, key);
        } else if (key == "permissions") {
            permissions = Permissions(dj::bits_value(value, key));
        } else if (key == "managed") {
            managed = dj::bool_or(value);
        } else if (key == "mentionable") {
            mentionable = dj::bool_or(value);
        } else if (key == "icon") {
            dj::assign_opt_text(icon_hash, value);
        } else if (key == "unicode_emoji") {
            dj::assign_opt_text(unicode_emoji, value);
        } else if (key == "tags") {
            // When the value is not an object, all three tag fields are reset rather than left as
            // they were.
            auto tags = dj::as_object(value);
            bot_id = tags ? dj::opt_snowflake(*tags, "bot_id") : std::nullopt;
            integration_id = tags ? dj::opt_snowflake(*tags, "integration_id") : std::nullopt;
            // Discord marks boolean tags by the key's presence with a null value.
            dj::JsonValue flag;
            premium_subscriber = tags && tags->at_key("premium_subscriber").get(flag) == simdjson::SUCCESS;
        }
    }
}

// Throws MissingObject instead of returning null, so callers may use the result without a check.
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

// Sends up to two requests: first the move, then the other fields. A move that succeeded therefore
// stands even when the second request throws.
Async<void> Role::edit(RoleEdit e) {
    // Holds a reference across the awaits, so a shared role dropped from the cache meanwhile is
    // not destroyed under the coroutine.
    auto keep = weak_from_this().lock();
    json body = json::object();
    if (e.name) body["name"] = *e.name;
    // Discord carries permission bits as decimal text, because 64-bit values do not survive every
    // JSON number reader: value 8 goes out as "8".
    if (e.permissions) body["permissions"] = std::to_string(e.permissions->value);
    if (e.color) body["color"] = e.color->value;
    if (e.hoist) body["hoist"] = *e.hoist;
    if (e.mentionable) body["mentionable"] = *e.mentionable;
    // Three cases: outer none leaves the key out and the icon alone, inner none sends null to
    // remove it, and bytes go out as a data URI.
    if (e.icon) body["icon"] = *e.icon ? json(image_data_uri(**e.icon)) : json(nullptr);
    if (e.unicode_emoji) body["unicode_emoji"] = *e.unicode_emoji ? json(**e.unicode_emoji) : json(nullptr);
    // A position is changed through the guild's role list, not the role's own path. Moving one
    // role can shift others, so every role in the answer is stored.
    if (e.position) {
        json positions = json::array();
        positions.push_back({{"id", id_text(id)}, {"position", *e.position}});
        auto roles = detail::read_answer(
            *state_, co_await state_->rest.patch(fmt::format("/guilds/{}/roles", guild_id_), positions, e.reason));
        if (auto g = guild_.lock())
            if (auto list = roles.array())
                for (detail::JsonValue r : *list) g->store_role(detail::JsonObject(r));
    }
    // With only a position given, or nothing at all, there is no field left to send.
    if (body.empty()) co_return;
    auto answer = detail::read_answer(
        *state_, co_await state_->rest.patch(fmt::format("/guilds/{}/roles/{}", guild_id_, id), body, e.reason));
    if (auto o = answer.object()) {
        // The copy must be taken before update() overwrites the fields, or the remembered state
        // would equal the new one.
        state_->remember_before(Kind::role, guild_id_, id, std::make_shared<Role>(*this));
        update(*o);
    }
}

Async<void> Role::delete_(std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    co_await state_->rest.del(fmt::format("/guilds/{}/roles/{}", guild_id_, id), reason);
    // Looked up again after the await, because the role or its guild may have left the cache while
    // the request ran; then nothing is remembered or removed.
    if (auto g = guild_.lock(); g && g->get_role(id)) {
        // Must come before remove_role, while the cache can still hand out the role.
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
    // A new role has no icon to remove, so one optional is enough here, unlike in Role::edit.
    if (a.icon) body["icon"] = image_data_uri(*a.icon);
    if (a.unicode_emoji) body["unicode_emoji"] = *a.unicode_emoji;
    auto answer = detail::read_answer(*state_, co_await state_->rest.post(fmt::format("/guilds/{}/roles", id), body, a.reason));
    auto o = answer.object();
    // Without a role object there is nothing to store or return, so this throws rather than giving
    // back null.
    if (!o) throw MalformedPayload("Discord answered a role creation without the role");
    co_return store_role(*o);
}

// Brings the cache in line with the answer: listed roles are stored and returned in the order they
// came, then cached ones that were not listed are removed.
Async<std::vector<RolePtr>> Guild::fetch_roles() {
    auto keep = weak_from_this().lock();
    auto answer = detail::read_answer(*state_, co_await state_->rest.get(fmt::format("/guilds/{}/roles", id)));
    std::vector<RolePtr> out;
    std::set<Snowflake> seen;
    if (auto list = answer.array())
    for (detail::JsonValue r : *list) {
        out.push_back(store_role(detail::JsonObject(r)));
        seen.insert(out.back()->id);
    }
    // Ids are collected first so that roles_ is not changed while it is being iterated.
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
    auto answer = detail::read_answer(*state_, co_await state_->rest.patch(fmt::format("/guilds/{}/roles", id), body, reason));
    if (auto list = answer.array())
        for (detail::JsonValue v : *list) {
            detail::JsonObject r(v);
            Snowflake rid = detail::id_of(r);
            auto position = detail::value_at(r, "position");
            // Only roles whose position really changes are remembered: cached at 3 and answered 5
            // keeps a copy, 5 and 5 does not. This has to run before store_role takes in the new
            // position.
            if (auto cached = get_role(rid);
                cached && cached->position != (position ? detail::integer_or<int>(*position, "position") : 0))
                state_->remember_before(Kind::role, id, rid, std::make_shared<Role>(*cached));
            store_role(r);
        }
}

}  // namespace host
