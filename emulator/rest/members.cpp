// Member routes: listing, reading, edits (nick, roles, timeout, voice state), kicks and role grants.
#include "emulator/events.hpp"
#include "emulator/intents.hpp"
#include "emulator/permissions.hpp"
#include "emulator/rest/audit.hpp"
#include "emulator/rest/checks.hpp"
#include "emulator/rest/ctx.hpp"
#include "emulator/rest/fields.hpp"
#include "emulator/rest/handlers.hpp"

#include <algorithm>

namespace emulator::rest {

// Serves a guild's member routes: paging through the list, reading one member, nickname and
// profile edits, kicks, and granting or taking single roles. Each handler finds the guild from the
// first path parameter, then runs its checks before it changes anything. A change goes to the
// stored member first, then out as a gateway event, then into the audit log, so both describe the
// new state. Requests that leave a member as it was answer normally but announce and log nothing.
Answer list_members(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    // The member list is for applications approved for GUILD_MEMBERS, whatever they identified with.
    if (!(approved_intents(ctx.world, ctx.account) & intents::guild_members))
        throw ApiError(403, 50001, "Missing Access");
    long long limit = ctx.limit(1, 1000);
    Snowflake after = ctx.query_id("after").value_or(0);
    json out = json::array();
    // upper_bound skips the `after` id itself, so a client pages by passing the last id it
    // received. With members 10, 20 and 30 and a limit of 2, after=0 gives 10 and 20, and after=20
    // gives 30.
    for (auto it = g.members.upper_bound(after); it != g.members.end() && static_cast<long long>(out.size()) < limit; ++it)
        out.push_back(ctx.world.member_json(g, it->second));
    return ok(std::move(out));
}

Answer get_member(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    Snowflake uid = parse_path_id(ctx.params[1], 10013, "User");
    // Checked before membership, so an id that belongs to no account answers Unknown User.
    if (!ctx.world.find_user(uid)) unknown(10013, "Unknown User");
    return ok(ctx.world.member_json(g, ctx.world.member(g, uid)));
}

Answer edit_me(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    const json& body = ctx.body();
    Member& m = ctx.world.member(g, ctx.account);
    // A body without the key changes nothing and is answered before the permission check, so it
    // succeeds even for an account that may not rename itself.
    if (!body.contains("nick")) return ok(ctx.world.member_json(g, m));
    if (!(perm::base(ctx.world, g, ctx.account) & (perm::change_nickname | perm::manage_nicknames)))
        missing_permissions();
    std::optional<std::string> nick;
    if (!body["nick"].is_null()) nick = text_field(body, "nick", 0, 32, false);
    // An empty string and null both mean no nickname. Folding them into one form keeps the
    // comparison below from seeing a change between "" and none.
    if (nick && nick->empty()) nick.reset();
    if (nick != m.nick) {
        json changes = json::array({change("nick", m.nick ? json(*m.nick) : json(nullptr), nick ? json(*nick) : json(nullptr))});
        m.nick = nick;
        emit_member_update(ctx.gateway, g, m);
        write_audit(ctx, g, audit::member_update, ctx.account, changes);
    }
    return ok(ctx.world.member_json(g, m));
}

Answer edit_member(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    Snowflake uid = parse_path_id(ctx.params[1], 10013, "User");
    if (!ctx.world.find_user(uid)) unknown(10013, "Unknown User");
    Member& m = ctx.world.member(g, uid);
    const json& body = ctx.body();
    std::uint64_t have = perm::base(ctx.world, g, ctx.account);
    bool self = uid == ctx.account;
    // Edits collect in a copy while the stored member stays as it was. If a valid nick comes with
    // an invalid timeout, the request fails as a whole and the nick is not applied.
    Member next = m;
    json member_changes = json::array();
    json added = json::array(), removed = json::array();

    if (body.contains("nick")) {
        if (self) {
            if (!(have & (perm::change_nickname | perm::manage_nicknames))) missing_permissions();
        } else {
            if (!(have & perm::manage_nicknames)) missing_permissions();
            // The rank check applies only to renaming someone else; on one's own nick either
            // nickname permission is enough.
            require_above(ctx, g, uid);
        }
        std::optional<std::string> nick;
        if (!body["nick"].is_null()) nick = text_field(body, "nick", 0, 32, false);
        if (nick && nick->empty()) nick.reset();
        if (nick != m.nick)
            member_changes.push_back(change("nick", m.nick ? json(*m.nick) : json(nullptr), nick ? json(*nick) : json(nullptr)));
        next.nick = nick;
    }
    // A null list counts as absent and leaves the roles alone, whereas an empty array asks for all
    // of them to be removed.
    if (body.contains("roles") && !body["roles"].is_null()) {
        if (!(have & perm::manage_roles)) missing_permissions();
        if (!body["roles"].is_array()) invalid_form("roles", "Expected a list.", "LIST_TYPE_CONVERT");
        std::vector<Snowflake> wanted;
        for (std::size_t i = 0; i < body["roles"].size(); ++i) {
            Snowflake rid = parse_id(body["roles"][i], fmt::format("roles.{}", i));
            // The role whose id equals the guild's is the one everyone holds, so it is accepted in
            // the list but never stored on the member.
            if (rid == g.id) continue;
            if (!g.roles.count(rid)) invalid_form(fmt::format("roles.{}", i), "Unknown role", "ROLE_INVALID");
            if (std::find(wanted.begin(), wanted.end(), rid) == wanted.end()) wanted.push_back(rid);
        }
        // Only differences are checked for rank and managed status. Going from roles 1, 2 to 2, 3
        // checks 3 here and 1 in the next loop, but not 2, so a caller may send back a role above
        // its own as long as the member keeps it.
        for (Snowflake rid : wanted) {
            if (std::find(m.roles.begin(), m.roles.end(), rid) != m.roles.end()) continue;
            const Role& r = g.roles.at(rid);
            require_role_below(ctx, g, r);
            if (r.managed) missing_permissions();
            added.push_back({{"name", r.name}, {"id", id_str(rid)}});
        }
        for (Snowflake rid : m.roles) {
            if (std::find(wanted.begin(), wanted.end(), rid) != wanted.end()) continue;
            const Role& r = g.roles.at(rid);
            require_role_below(ctx, g, r);
            if (r.managed) missing_permissions();
            removed.push_back({{"name", r.name}, {"id", id_str(rid)}});
        }
        next.roles = wanted;
    }
    if (body.contains("communication_disabled_until")) {
        if (!(have & perm::moderate_members)) missing_permissions();
        require_above(ctx, g, uid);
        // An administrator cannot be timed out, even by someone ranked above them. The test covers
        // lifting a timeout as well as setting one.
        if (perm::base(ctx.world, g, uid) & perm::administrator) missing_permissions();
        const json& v = body["communication_disabled_until"];
        if (v.is_null()) {
            next.communication_disabled_until.reset();
        } else {
            // A value that is not a string ends up as nullopt, the same as text that does not
            // parse, so both get the same error.
            auto t = v.is_string() ? parse_iso(v.get<std::string>()) : std::nullopt;
            if (!t) invalid_form("communication_disabled_until", "Could not parse the date.", "DATE_TIME_TYPE_PARSE");
            // The limit is 28 * 86400 = 2419200 seconds from now, with one more second of
            // tolerance for an end time computed as exactly 28 days.
            if (*t > ctx.world.now() + 28 * 86400.0 + 1)
                invalid_form("communication_disabled_until", "Timeout can be at most 28 days.", "BASE_TYPE_BAD_TIME");
            next.communication_disabled_until = *t;
        }
        auto iso = [&](const std::optional<double>& t) { return t ? json(ctx.world.iso_time(*t)) : json(nullptr); };
        if (next.communication_disabled_until != m.communication_disabled_until)
            member_changes.push_back(change("communication_disabled_until", iso(m.communication_disabled_until),
                                            iso(next.communication_disabled_until)));
    }
    if (body.contains("mute") && !body["mute"].is_null()) {
        if (!(have & perm::mute_members)) missing_permissions();
        next.mute = bool_field(body, "mute");
        if (next.mute != m.mute) member_changes.push_back(change("mute", m.mute, next.mute));
    }
    if (body.contains("deaf") && !body["deaf"].is_null()) {
        if (!(have & perm::deafen_members)) missing_permissions();
        next.deaf = bool_field(body, "deaf");
        if (next.deaf != m.deaf) member_changes.push_back(change("deaf", m.deaf, next.deaf));
    }
    // Every check has passed by this point, so this assignment is where all the edits take effect
    // at once.
    m = next;
    // Judged by added and removed roles, so sending the same roles in another order stores that
    // order without an event or a log entry.
    bool roles_changed = !added.empty() || !removed.empty();
    // One event covers all the changes, while the log may get two entries: one for plain fields
    // and one for roles.
    if (!member_changes.empty() || roles_changed) emit_member_update(ctx.gateway, g, m);
    if (!member_changes.empty()) write_audit(ctx, g, audit::member_update, uid, member_changes);
    if (roles_changed) {
        json changes = json::array();
        if (!added.empty()) changes.push_back({{"key", "$add"}, {"new_value", added}});
        if (!removed.empty()) changes.push_back({{"key", "$remove"}, {"new_value", removed}});
        write_audit(ctx, g, audit::member_role_update, uid, changes);
    }
    return ok(ctx.world.member_json(g, m));
}

Answer kick_member(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    Snowflake uid = parse_path_id(ctx.params[1], 10013, "User");
    require(ctx, g, perm::kick_members);
    ctx.world.member(g, uid);
    require_above(ctx, g, uid);
    // Permission and rank are settled before this, since the removal comes ahead of the log entry.
    // The entry uses the id, so it needs no member record afterwards.
    ctx.effects.remove_member(g, uid);
    write_audit(ctx, g, audit::member_kick, uid, json::array());
    return no_content();
}

Answer add_member_role(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(ctx, g, perm::manage_roles);
    Member& m = ctx.world.member(g, parse_path_id(ctx.params[1], 10013, "User"));
    Role& r = ctx.world.role(g, parse_path_id(ctx.params[2], 10011, "Role"));
    require_role_below(ctx, g, r);
    // Managed roles and the guild's own everyone role cannot be granted by hand, whatever the
    // caller's rank.
    if (r.managed || r.id == g.id) missing_permissions();
    // Granting a role already held succeeds quietly. This comes after the checks, so a caller
    // without the rank is refused even when nothing would change.
    if (std::find(m.roles.begin(), m.roles.end(), r.id) != m.roles.end()) return no_content();
    m.roles.push_back(r.id);
    emit_member_update(ctx.gateway, g, m);
    write_audit(ctx, g, audit::member_role_update, m.user_id,
                json::array({{{"key", "$add"}, {"new_value", json::array({{{"name", r.name}, {"id", id_str(r.id)}}})}}}));
    return no_content();
}

Answer remove_member_role(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(ctx, g, perm::manage_roles);
    Member& m = ctx.world.member(g, parse_path_id(ctx.params[1], 10013, "User"));
    Role& r = ctx.world.role(g, parse_path_id(ctx.params[2], 10011, "Role"));
    require_role_below(ctx, g, r);
    if (r.managed || r.id == g.id) missing_permissions();
    // Taking away a role the member lacks is likewise a success with no event and no log entry.
    if (std::find(m.roles.begin(), m.roles.end(), r.id) == m.roles.end()) return no_content();
    std::erase(m.roles, r.id);
    emit_member_update(ctx.gateway, g, m);
    write_audit(ctx, g, audit::member_role_update, m.user_id,
                json::array({{{"key", "$remove"}, {"new_value", json::array({{{"name", r.name}, {"id", id_str(r.id)}}})}}}));
    return no_content();
}

}  // namespace emulator::rest
