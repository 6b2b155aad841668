/*
 * Turns path segments into guilds and channels and tests the requesting account against them,
 * returning quietly when access is granted. The lookups hand back references, so a route resolves
 * its guild or channel first and then passes it to the permission and hierarchy checks. Nothing is
 * stored between calls: each check asks for the account's permission bits or top role position
 * again. A refusal ends the check, so routes run these before they change anything.
 */
#include "emulator/rest/checks.hpp"

#include "emulator/permissions.hpp"
#include "emulator/rest/ctx.hpp"

#include <algorithm>

namespace emulator::rest {

Guild& guild_for(const Ctx& ctx, const std::string& segment) {
    Guild& g = ctx.world.guild(parse_path_id(segment, 10004, "Guild"));
    if (!g.members.count(ctx.account)) throw ApiError(403, 50001, "Missing Access");
    return g;
}

Channel& channel_for(const Ctx& ctx, const std::string& segment) {
    Channel& c = ctx.world.channel(parse_path_id(segment, 10003, "Channel"));
    if (c.guild_id) {
        Guild& g = ctx.world.guild(*c.guild_id);
        if (!g.members.count(ctx.account)) throw ApiError(403, 50001, "Missing Access");
        // Membership alone is not enough in a guild: a channel hidden from the account gets the
        // same 50001 as a guild it is not in.
        if (!(perm::in_channel(ctx.world, g, c, ctx.account) & perm::view_channel))
            throw ApiError(403, 50001, "Missing Access");
    } else if (std::find(c.recipients.begin(), c.recipients.end(), ctx.account) == c.recipients.end()) {
        throw ApiError(403, 50001, "Missing Access");
    }
    return c;
}

Guild& guild_of(const Ctx& ctx, Channel& channel) {
    if (!channel.guild_id) throw ApiError(400, 50003, "Cannot execute action on a DM channel");
    return ctx.world.guild(*channel.guild_id);
}

// Comparing with `perms` demands every bit: for 0b110, an account holding 0b010 is refused.
void require(const Ctx& ctx, const Guild& g, std::uint64_t perms) {
    if ((perm::base(ctx.world, g, ctx.account) & perms) != perms) missing_permissions();
}

void require_in(const Ctx& ctx, const Guild& g, const Channel& c, std::uint64_t perms) {
    if ((perm::in_channel(ctx.world, g, c, ctx.account) & perms) != perms) missing_permissions();
}

void require_above(const Ctx& ctx, const Guild& g, Snowflake target) {
    // Comes before the owner's pass below, so even the owner cannot target themself.
    if (perm::is_owner(g, target)) missing_permissions();
    if (perm::is_owner(g, ctx.account)) return;
    // Equal positions are refused too: 5 against 5 fails, 6 against 5 passes.
    if (ctx.world.top_position(g, ctx.account) <= ctx.world.top_position(g, target)) missing_permissions();
}

void require_role_below(const Ctx& ctx, const Guild& g, const Role& role) {
    if (perm::is_owner(g, ctx.account)) return;
    if (role.id == g.id) return;  // @everyone sits below everyone
    if (role.position >= ctx.world.top_position(g, ctx.account)) missing_permissions();
}

void require_grantable(const Ctx& ctx, const Guild& g, std::uint64_t perms) {
    std::uint64_t have = perm::base(ctx.world, g, ctx.account);
    if (have & perm::administrator || perm::is_owner(g, ctx.account)) return;
    // Leaves the bits asked for but not held: 0b101 & ~0b001 is 0b100, which is refused.
    if (perms & ~have) missing_permissions();
}

void require_grantable_in(const Ctx& ctx, const Guild& g, const Channel& c, std::uint64_t perms) {
    if (perm::base(ctx.world, g, ctx.account) & perm::administrator) return;
    std::uint64_t have = perm::in_channel(ctx.world, g, c, ctx.account);
    if (perms & ~have) missing_permissions();
}

void require_overwrites_settable(const Ctx& ctx, const Guild& g, const std::vector<Overwrite>& before,
                                 const std::vector<Overwrite>& wanted) {
    if (perm::base(ctx.world, g, ctx.account) & perm::administrator) return;
    for (const auto& w : wanted) {
        if (!(w.allow & perm::manage_roles)) continue;
        // Entries are matched by id, so Manage Roles on a newly added id counts as newly allowed.
        auto old = std::find_if(before.begin(), before.end(), [&](const Overwrite& o) { return o.id == w.id; });
        if (old == before.end() || !(old->allow & perm::manage_roles)) missing_permissions();
    }
}

}  // namespace emulator::rest
