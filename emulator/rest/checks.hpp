// The access checks routes share, always for the requesting account: the guild or channel a path
// names (404 when unknown, 50001 when the account cannot see it), and Discord's permission and
// role-hierarchy rules (50013).
#pragma once
#include "emulator/world.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace emulator::rest {

struct Ctx;

Guild& guild_for(const Ctx& ctx, const std::string& segment);
Channel& channel_for(const Ctx& ctx, const std::string& segment);
Guild& guild_of(const Ctx& ctx, Channel& channel);  // 50003 for a DM channel
// Holds all of `perms` in the guild, or in the channel after its overwrites.
void require(const Ctx& ctx, const Guild& g, std::uint64_t perms);
void require_in(const Ctx& ctx, const Guild& g, const Channel& c, std::uint64_t perms);
// Sits above `target` in the role hierarchy (the owner above everyone, no one above the owner).
void require_above(const Ctx& ctx, const Guild& g, Snowflake target);
// May manage `role`: it sits below the account's highest role.
void require_role_below(const Ctx& ctx, const Guild& g, const Role& role);
// Holds every permission it grants (in the guild, or in the channel for overwrites).
void require_grantable(const Ctx& ctx, const Guild& g, std::uint64_t perms);
void require_grantable_in(const Ctx& ctx, const Guild& g, const Channel& c, std::uint64_t perms);
// Allowing Manage Roles in a channel overwrite is for administrators (the owner included);
// overwrites in `before` that already allowed it may stay as they are.
void require_overwrites_settable(const Ctx& ctx, const Guild& g, const std::vector<Overwrite>& before,
                                 const std::vector<Overwrite>& wanted);

}  // namespace emulator::rest
