// Channels and roles created or deleted: each change is charged to the actor of its own audit
// entry, counted against the guild's limit for its kind and, at the limit, punished.
#include "dovaraze/detection/detection.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

struct Detection::StructureWatch {
    host::AuditLogAction action;
    const char* type;        // the action type counted
    const char* error_text;  // prefix of the error record
};

namespace {

constexpr Detection::StructureWatch kChannelCreate{host::AuditLogAction::channel_create, "channel_create",
                                        "Error in channel create monitoring: "};
constexpr Detection::StructureWatch kChannelDelete{host::AuditLogAction::channel_delete, "channel_delete",
                                        "Error in channel delete monitoring: "};
constexpr Detection::StructureWatch kRoleCreate{host::AuditLogAction::role_create, "role_create",
                                     "Error in role create monitoring: "};
constexpr Detection::StructureWatch kRoleDelete{host::AuditLogAction::role_delete, "role_delete",
                                     "Error in role delete monitoring: "};

}  // namespace

host::Async<void> Detection::watch_structure_change(host::GuildPtr guild, Snowflake target_id,
                                                   host::AuditLogAction action, const char* type) {
    auto entry = co_await attribution_.find_entry(guild, action, target_id);
    if (!entry) co_return;
    Charge charged = co_await charge(guild, entry, type);
    if (!charged.at_limit) co_return;
    // An actor who already left is still punished: the punishment bans them by id.
    co_await enforcement_.apply_punishment(guild, charged.actor);
}

host::Async<void> Detection::on_structure_change(host::GuildPtr guild, Snowflake target_id, const StructureWatch& watch) {
    if (!guild || !configs_.get_guild_config(guild->id).enabled) co_return;
    co_await guarded(guild, watch.error_text, watch_structure_change(guild, target_id, watch.action, watch.type));
}

host::Async<void> Detection::on_guild_channel_create(host::ChannelPtr channel) {
    if (channel) co_await on_structure_change(channel->guild(), channel->id, kChannelCreate);
}

host::Async<void> Detection::on_guild_channel_delete(host::ChannelPtr channel) {
    if (channel) co_await on_structure_change(channel->guild(), channel->id, kChannelDelete);
}

host::Async<void> Detection::on_guild_role_create(host::RolePtr role) {
    if (role) co_await on_structure_change(role->guild(), role->id, kRoleCreate);
}

host::Async<void> Detection::on_guild_role_delete(host::RolePtr role) {
    if (role) co_await on_structure_change(role->guild(), role->id, kRoleDelete);
}

}  // namespace dovaraze
