// Invite routes: listing by channel or guild, creation, look-up and deletion.
#include "emulator/permissions.hpp"
#include "emulator/rest/audit.hpp"
#include "emulator/rest/checks.hpp"
#include "emulator/rest/ctx.hpp"
#include "emulator/rest/fields.hpp"
#include "emulator/rest/handlers.hpp"

namespace emulator::rest {

namespace {
// A max_age of 0 never expires. Otherwise the end is inclusive: created at 1000 with max_age 60,
// an invite is still good at 1059 and expired at 1060.
bool expired(const Invite& i, double now) { return i.max_age > 0 && i.created_at + i.max_age <= now; }
}  // namespace

Answer list_channel_invites(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    require_in(ctx, guild_of(ctx, c), c, perm::manage_channels);
    json out = json::array();
    // Expired invites are not removed from the map by these routes, so each reader has to filter
    // them out itself.
    for (const auto& [code, i] : ctx.world.invites)
        if (i.channel_id == c.id && !expired(i, ctx.world.now())) out.push_back(ctx.world.invite_json(i));
    return ok(std::move(out));
}

Answer list_guild_invites(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    // The guild-wide list asks for a guild permission, while the channel list is checked against
    // that one channel.
    require(ctx, g, perm::manage_guild);
    json out = json::array();
    for (const auto& [code, i] : ctx.world.invites)
        if (i.guild_id == g.id && !expired(i, ctx.world.now())) out.push_back(ctx.world.invite_json(i));
    return ok(std::move(out));
}

Answer create_invite(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    Guild& g = guild_of(ctx, c);
    // The channel type is tested before the permission, so a thread or category gets 50024 even
    // from a caller who could not create invites.
    if (is_thread(c.type) || c.type == guild_category) throw ApiError(400, 50024, "Cannot execute action on this channel type");
    require_in(ctx, g, c, perm::create_instant_invite);
    const json& body = ctx.body();
    Invite i;
    i.guild_id = g.id;
    i.channel_id = c.id;
    i.inviter_id = ctx.account;
    i.created_at = ctx.world.now();
    // Absent and null both keep the default of Invite. The upper limit is 604800 seconds, or 7
    // days, and an explicit 0 makes the invite permanent.
    if (body.contains("max_age") && !body["max_age"].is_null()) i.max_age = static_cast<int>(int_field(body, "max_age", 0, 604800));
    if (body.contains("max_uses") && !body["max_uses"].is_null()) i.max_uses = static_cast<int>(int_field(body, "max_uses", 0, 100));
    if (body.contains("temporary") && !body["temporary"].is_null()) i.temporary = bool_field(body, "temporary");
    // Drawn after the body has passed its checks, so a refused request stores nothing. The code is
    // also the key under which the other routes look the invite up.
    i.code = ctx.effects.new_invite_code();
    ctx.world.invites[i.code] = i;
    json out = ctx.world.invite_json(i);
    // Its expires_at is taken from the answer built just above, so the event and the response
    // agree.
    json event = {{"channel_id", id_str(c.id)},       {"code", i.code},           {"created_at", ctx.world.iso_time(i.created_at)},
                  {"guild_id", id_str(g.id)},         {"inviter", ctx.world.user_json(ctx.account)},
                  {"max_age", i.max_age},             {"max_uses", i.max_uses},   {"temporary", i.temporary},
                  {"uses", 0},                        {"expires_at", out["expires_at"]}};
    ctx.gateway.to_channel(c, "INVITE_CREATE", std::move(event));
    // The entry has no target id, as an invite is known by its code, which goes into the changes
    // instead.
    write_audit(ctx, g, audit::invite_create, std::nullopt,
                json::array({change("code", absent, i.code), change("channel_id", absent, id_str(c.id)),
                             change("inviter_id", absent, id_str(ctx.account)), change("uses", absent, 0),
                             change("max_uses", absent, i.max_uses), change("max_age", absent, i.max_age),
                             change("temporary", absent, i.temporary), change("flags", absent, 0)}));
    return ok(std::move(out));
}

Answer get_invite(Ctx& ctx) {
    auto it = ctx.world.invites.find(ctx.params[0]);
    // An expired invite that is still in the map is answered as if it did not exist.
    if (it == ctx.world.invites.end() || expired(it->second, ctx.world.now())) unknown(10006, "Unknown Invite");
    return ok(ctx.world.invite_json(it->second, false));
}

Answer delete_invite(Ctx& ctx) {
    auto it = ctx.world.invites.find(ctx.params[0]);
    if (it == ctx.world.invites.end() || expired(it->second, ctx.world.now())) unknown(10006, "Unknown Invite");
    // Copied because the permission checks, event, audit entry and answer use it, the last three
    // after the map entry is gone.
    Invite i = it->second;
    Guild& g = ctx.world.guild(i.guild_id);
    if (!g.members.count(ctx.account)) throw ApiError(403, 50001, "Missing Access");
    // May be null when the channel no longer exists. Then only the guild permission can allow the
    // deletion, and the event goes to the guild.
    Channel* c = ctx.world.find_channel(i.channel_id);
    // Either right is enough: manage-guild across the guild, or manage-channels in the invite's
    // own channel.
    bool allowed = (perm::base(ctx.world, g, ctx.account) & perm::manage_guild) ||
                   (c && (perm::in_channel(ctx.world, g, *c, ctx.account) & perm::manage_channels));
    if (!allowed) missing_permissions();
    json out = ctx.world.invite_json(i);
    ctx.world.invites.erase(it);
    json event = {{"channel_id", id_str(i.channel_id)}, {"guild_id", id_str(g.id)}, {"code", i.code}};
    if (c)
        ctx.gateway.to_channel(*c, "INVITE_DELETE", std::move(event));
    else
        ctx.gateway.to_guild(g, "INVITE_DELETE", std::move(event));
    // Mirrors the creation entry with the sides swapped: old values first, absent as the new ones.
    write_audit(ctx, g, audit::invite_delete, std::nullopt,
                json::array({change("code", i.code, absent), change("channel_id", id_str(i.channel_id), absent),
                             change("inviter_id", id_or_null(i.inviter_id), absent), change("uses", i.uses, absent),
                             change("max_uses", i.max_uses, absent), change("max_age", i.max_age, absent),
                             change("temporary", i.temporary, absent), change("flags", 0, absent)}));
    return ok(std::move(out));
}

}  // namespace emulator::rest
