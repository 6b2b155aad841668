// Ban routes; a ban may also delete the user's recent messages.
#include "emulator/permissions.hpp"
#include "emulator/rest/audit.hpp"
#include "emulator/rest/checks.hpp"
#include "emulator/rest/ctx.hpp"
#include "emulator/rest/fields.hpp"
#include "emulator/rest/handlers.hpp"

#include <algorithm>

namespace emulator::rest {

namespace {

// Removes the user's messages from `since` onwards in each of the guild's channels, threads among
// them, and announces them channel by channel, because a delete event names a single channel.
void delete_messages_of(Ctx& ctx, Guild& g, Snowflake user_id, double since) {
    for (Snowflake cid : g.channels) {
        Channel* c = ctx.world.find_channel(cid);
        if (!c) continue;
        json ids = json::array();
        for (auto it = c->messages.begin(); it != c->messages.end();) {
            const json& msg = it->second;
            // Webhook messages are spared even if their author id equals the user's.
            bool mine = msg.contains("author") && msg["author"].value("id", "") == id_str(user_id) && !msg.contains("webhook_id");
            // The age is read from the message's id, which holds its creation time.
            if (mine && World::snowflake_time(it->first) >= since) {
                ids.push_back(id_str(it->first));
                // Erasing invalidates the iterator, so the loop goes on from the one erase returns
                // and steps forward only when a message is kept.
                it = c->messages.erase(it);
            } else {
                ++it;
            }
        }
        if (ids.empty()) continue;
        if (ids.size() == 1)
            ctx.gateway.to_channel(*c, "MESSAGE_DELETE", {{"id", ids[0]}, {"channel_id", id_str(c->id)}, {"guild_id", id_str(g.id)}});
        else
            ctx.gateway.to_channel(*c, "MESSAGE_DELETE_BULK", {{"ids", ids}, {"channel_id", id_str(c->id)}, {"guild_id", id_str(g.id)}});
    }
}

}  // namespace

Answer list_bans(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(ctx, g, perm::ban_members);
    long long limit = ctx.limit(1000, 1000);
    auto before = ctx.query_id("before");
    auto after = ctx.query_id("after");
    std::vector<const Ban*> picked;
    // `before` alone asks for the bans closest below it, so the walk goes backwards and the result
    // is turned round to ascending order. With bans 10, 20, 30, 40, `before` 40 and limit 2, it
    // picks 30, 20 and answers 20, 30.
    if (before && !after) {
        for (auto it = g.bans.lower_bound(*before); it != g.bans.begin() && static_cast<long long>(picked.size()) < limit;) {
            --it;
            picked.push_back(&it->second);
        }
        std::reverse(picked.begin(), picked.end());
    } else {
        // upper_bound leaves out `after` itself, and 0 stands in when it is not given, which
        // starts at the lowest id. With both bounds set, the page holds bans strictly between
        // them, counted from the lower end.
        for (auto it = g.bans.upper_bound(after.value_or(0)); it != g.bans.end(); ++it) {
            if (before && it->first >= *before) break;
            if (static_cast<long long>(picked.size()) >= limit) break;
            picked.push_back(&it->second);
        }
    }
    json out = json::array();
    for (const Ban* b : picked) out.push_back(ctx.world.ban_json(*b));
    return ok(std::move(out));
}

Answer get_ban(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(ctx, g, perm::ban_members);
    auto it = g.bans.find(parse_path_id(ctx.params[1], 10026, "Ban"));
    if (it == g.bans.end()) unknown(10026, "Unknown Ban");
    return ok(ctx.world.ban_json(it->second));
}

Answer create_ban(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    Snowflake uid = parse_path_id(ctx.params[1], 10013, "User");
    require(ctx, g, perm::ban_members);
    ctx.world.user(uid);
    // The owner is refused before the role check, whatever the caller's own rank.
    if (perm::is_owner(g, uid)) missing_permissions();
    // Rank matters only against a current member; someone outside the guild can be banned without
    // the comparison.
    if (g.members.count(uid)) require_above(ctx, g, uid);
    const json& body = ctx.body();
    // The seconds field wins when both are given, and a null counts as not given. Both forms share
    // one ceiling, as 7 days times 86400 is 604800 seconds.
    long long delete_seconds = 0;
    if (body.contains("delete_message_seconds") && !body["delete_message_seconds"].is_null())
        delete_seconds = int_field(body, "delete_message_seconds", 0, 604800);
    else if (body.contains("delete_message_days") && !body["delete_message_days"].is_null())
        delete_seconds = int_field(body, "delete_message_days", 0, 7) * 86400;
    // Banning again succeeds without effect: the first reason stays, no messages are deleted, and
    // neither an event nor an audit entry follows. The checks above still apply.
    if (g.bans.count(uid)) return no_content();
    // The ban is in place and announced before the member is removed, so whatever follows from the
    // removal already finds the user banned.
    g.bans[uid] = Ban{uid, ctx.reason()};
    ctx.gateway.to_guild(g, "GUILD_BAN_ADD", {{"guild_id", id_str(g.id)}, {"user", ctx.world.user_json(uid)}});
    if (g.members.count(uid)) ctx.effects.remove_member(g, uid);
    // The span becomes a cut-off time: 3600 seconds deletes what was written within the last hour.
    if (delete_seconds > 0) delete_messages_of(ctx, g, uid, ctx.world.now() - static_cast<double>(delete_seconds));
    write_audit(ctx, g, audit::member_ban_add, uid, json::array());
    return no_content();
}

Answer remove_ban(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    Snowflake uid = parse_path_id(ctx.params[1], 10026, "Ban");
    require(ctx, g, perm::ban_members);
    auto it = g.bans.find(uid);
    if (it == g.bans.end()) unknown(10026, "Unknown Ban");
    // From here `it` is invalid, so the event and the audit entry go by `uid`.
    g.bans.erase(it);
    ctx.gateway.to_guild(g, "GUILD_BAN_REMOVE", {{"guild_id", id_str(g.id)}, {"user", ctx.world.user_json(uid)}});
    write_audit(ctx, g, audit::member_ban_remove, uid, json::array());
    return no_content();
}

}  // namespace emulator::rest
