// Role routes: listing, creation, positions, edits and deletion, under Discord's hierarchy rules.
#include "emulator/events.hpp"
#include "emulator/permissions.hpp"
#include "emulator/rest/audit.hpp"
#include "emulator/rest/checks.hpp"
#include "emulator/rest/ctx.hpp"
#include "emulator/rest/features.hpp"
#include "emulator/rest/fields.hpp"
#include "emulator/rest/handlers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace emulator::rest {

namespace {
// Copies the role JSON with the icon moved to "icon_hash", the key role_audit_keys lists it under;
// a missing icon becomes null.
json role_audit_view(const json& role) {
    json v = role;
    v["icon_hash"] = role.value("icon", json(nullptr));
    v.erase("icon");
    return v;
}

const std::vector<std::string> role_audit_keys = {"name", "permissions", "color", "hoist", "mentionable",
                                                  "icon_hash", "unicode_emoji"};
}  // namespace

Answer list_roles(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    json out = json::array();
    for (const Role* r : ctx.world.sorted_roles(g)) out.push_back(ctx.world.role_json(*r));
    return ok(std::move(out));
}

// Fills a local Role from the body and runs the checks before drawing an id, storing an icon or
// calling add_role, so a throw on the way leaves the guild as it was. A field given as null counts
// as absent.
Answer create_role(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(ctx, g, perm::manage_roles);
    const json& body = ctx.body();
    Role r;
    r.name = body.contains("name") && !body["name"].is_null() ? text_field(body, "name", 0, 100, false) : "new role";
    // The role stored under the guild's own id is @everyone. Its permissions are the default, and
    // they go through require_grantable below like any others.
    r.permissions = g.roles.at(g.id).permissions;
    if (body.contains("permissions") && !body["permissions"].is_null())
        r.permissions = parse_permissions(body["permissions"], "permissions");
    if (body.contains("color") && !body["color"].is_null()) r.color = static_cast<int>(int_field(body, "color", 0, 0xFFFFFF));
    if (body.contains("hoist") && !body["hoist"].is_null()) r.hoist = bool_field(body, "hoist");
    if (body.contains("mentionable") && !body["mentionable"].is_null()) r.mentionable = bool_field(body, "mentionable");
    if (body.contains("unicode_emoji") && body["unicode_emoji"].is_string()) r.unicode_emoji = body["unicode_emoji"].get<std::string>();
    std::optional<std::string> icon;
    bool animated = false;
    if (body.contains("icon") && body["icon"].is_string())
        icon = decode_data_uri(body["icon"].get<std::string>(), "icon", &animated);
    // Role icons, images or emoji, come with the boosts that grant ROLE_ICONS.
    if (icon || r.unicode_emoji) require_boost_feature(g, "ROLE_ICONS");
    require_grantable(ctx, g, r.permissions);
    if (g.roles.size() >= 250) throw ApiError(400, 30005, "Maximum number of guild roles reached (250)");
    r.id = ctx.world.next_id();
    if (icon) r.icon = ctx.world.store_asset("role-icons", r.id, *icon, false);
    Role& role = ctx.effects.add_role(g, std::move(r), std::nullopt);
    json rj = ctx.world.role_json(role);
    write_audit(ctx, g, audit::role_create, role.id, diff(json::object(), role_audit_view(rj), role_audit_keys));
    return ok(std::move(rj));
}

// Checks the whole array, collecting the wanted moves, before any position changes. The moved
// roles are then taken out of the order, put back at their targets, and the result is numbered
// from 1. With A, B, C, D at 1 to 4 and D sent to 2, D goes in at index 1: A, D, B, C. A keeps its
// position, the others change.
Answer move_roles(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(ctx, g, perm::manage_roles);
    const json& body = ctx.array_body();
    std::vector<std::pair<Snowflake, int>> moves;
    // INT32_MAX lets the owner pass both tests below, as targets end at 100000. Anyone else must
    // stand above the role's present place and its target: with top 5, a role at 3 may go to 4 but
    // not to 5.
    int actor_top = perm::is_owner(g, ctx.account) ? INT32_MAX : ctx.world.top_position(g, ctx.account);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const json& item = body[i];
        if (!item.is_object() || !item.contains("id")) invalid_form(fmt::format("{}.id", i), "This field is required", "BASE_TYPE_REQUIRED");
        Snowflake id = parse_id(item["id"], fmt::format("{}.id", i));
        Role& r = ctx.world.role(g, id);
        if (id == g.id) continue;
        if (!item.contains("position") || item["position"].is_null()) continue;
        int pos = static_cast<int>(int_field(item, "position", 0, 100000));
        if (r.position >= actor_top || pos >= actor_top) missing_permissions();
        // Raises 0 to 1, since places here begin at 1 and pos - 1 would otherwise wrap to a huge
        // index when cast to size_t.
        moves.emplace_back(id, std::max(pos, 1));
    }
    std::vector<Snowflake> order;
    for (const Role* r : ctx.world.sorted_roles(g))
        if (r->id != g.id) order.push_back(r->id);
    // Lowest target first, so a later insertion cannot push an earlier one along. With A and B
    // left, X to 1 then Y to 2 gives X, Y, A, B; the other way round Y would end at 3.
    std::sort(moves.begin(), moves.end(), [](auto& a, auto& b) { return a.second < b.second; });
    for (auto& [id, pos] : moves) std::erase(order, id);
    for (auto& [id, pos] : moves) {
        // A target past the end appends: 50 with three roles in the order gives min(49, 3) = 3.
        auto at = std::min<std::size_t>(static_cast<std::size_t>(pos - 1), order.size());
        order.insert(order.begin() + static_cast<long>(at), id);
    }
    std::vector<Snowflake> changed;
    for (std::size_t i = 0; i < order.size(); ++i) {
        Role& r = g.roles.at(order[i]);
        if (r.position != static_cast<int>(i + 1)) {
            r.position = static_cast<int>(i + 1);
            changed.push_back(r.id);
        }
    }
    // Sent once the renumbering is complete, because halfway through two roles can hold the same
    // position.
    for (Snowflake id : changed) emit_role(ctx.gateway, g, g.roles.at(id), "GUILD_ROLE_UPDATE");
    json out = json::array();
    for (const Role* r : ctx.world.sorted_roles(g)) out.push_back(ctx.world.role_json(*r));
    return ok(std::move(out));
}

// Works on the copy `next` and assigns it to the stored role after the last check, so a refused
// request leaves the role's fields unchanged.
Answer edit_role(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(ctx, g, perm::manage_roles);
    Role& r = ctx.world.role(g, parse_path_id(ctx.params[1], 10011, "Role"));
    require_role_below(ctx, g, r);
    const json& body = ctx.body();
    Role next = r;
    if (body.contains("name") && !body["name"].is_null() && r.id != g.id) next.name = text_field(body, "name", 1, 100, true);
    if (body.contains("permissions") && !body["permissions"].is_null()) {
        next.permissions = parse_permissions(body["permissions"], "permissions");
        // Just the added bits are tested: a role with 0110 set to 0011 has 0001 checked, so bits
        // it already had need no new grant.
        require_grantable(ctx, g, next.permissions & ~r.permissions);
    }
    if (body.contains("color")) next.color = body["color"].is_null() ? 0 : static_cast<int>(int_field(body, "color", 0, 0xFFFFFF));
    if (body.contains("hoist") && !body["hoist"].is_null()) next.hoist = bool_field(body, "hoist");
    if (body.contains("mentionable") && !body["mentionable"].is_null()) next.mentionable = bool_field(body, "mentionable");
    if (body.contains("unicode_emoji"))
        next.unicode_emoji = body["unicode_emoji"].is_string() ? std::optional(body["unicode_emoji"].get<std::string>()) : std::nullopt;
    // Clearing with null skips the boost test, so a guild that lacks the feature can still drop an
    // icon or emoji.
    if ((body.contains("icon") && !body["icon"].is_null()) || (body.contains("unicode_emoji") && !body["unicode_emoji"].is_null()))
        require_boost_feature(g, "ROLE_ICONS");
    if (body.contains("icon")) {
        if (body["icon"].is_null())
            next.icon.reset();
        else
            next.icon = ctx.world.store_asset("role-icons", r.id, decode_data_uri(body["icon"].get<std::string>(), "icon"), false);
    }
    json before = ctx.world.role_json(r);
    r = next;
    json after = ctx.world.role_json(r);
    json changes = diff(role_audit_view(before), role_audit_view(after), role_audit_keys);
    // When diff reports nothing, no event and no audit entry go out, yet the answer still carries
    // the role.
    if (!changes.empty()) {
        emit_role(ctx.gateway, g, r, "GUILD_ROLE_UPDATE");
        write_audit(ctx, g, audit::role_update, r.id, changes);
    }
    return ok(std::move(after));
}

Answer delete_role(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(ctx, g, perm::manage_roles);
    Role& r = ctx.world.role(g, parse_path_id(ctx.params[1], 10011, "Role"));
    if (r.id == g.id) throw ApiError(400, 50028, "Invalid Role");
    require_role_below(ctx, g, r);
    if (r.managed) throw ApiError(400, 50028, "Invalid Role");
    // Taken now, like the id, because the erase below destroys the object r refers to.
    json before = ctx.world.role_json(r);
    Snowflake rid = r.id;
    g.roles.erase(rid);
    // Members hold role ids, so the deleted one must leave their lists too, or they would name a
    // role g.roles no longer has.
    for (auto& [mid, m] : g.members) std::erase(m.roles, rid);
    ctx.gateway.to_guild(g, "GUILD_ROLE_DELETE", {{"guild_id", id_str(g.id)}, {"role_id", id_str(rid)}});
    for (Snowflake id : ctx.world.normalize_role_positions(g))
        emit_role(ctx.gateway, g, g.roles.at(id), "GUILD_ROLE_UPDATE");
    write_audit(ctx, g, audit::role_delete, rid, diff(role_audit_view(before), json::object(), role_audit_keys));
    return no_content();
}

}  // namespace emulator::rest
