// Channels and roles created or deleted: each change is charged to the actor of its own audit
// entry, counted against the guild's limit for its kind and, at the limit, punished.
#include "dovaraze/core/dovaraze.hpp"
#include "dovaraze/core/logger.hpp"
#include "dovaraze/detection/monitor_support.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

namespace {

struct StructureWatch {
    host::AuditLogAction action;
    const char* type;        // the action type counted
    const char* error_text;  // prefix of the error record
};

constexpr StructureWatch kChannelCreate{host::AuditLogAction::channel_create, "channel_create",
                                        "Error in channel create monitoring: "};
constexpr StructureWatch kChannelDelete{host::AuditLogAction::channel_delete, "channel_delete",
                                        "Error in channel delete monitoring: "};
constexpr StructureWatch kRoleCreate{host::AuditLogAction::role_create, "role_create",
                                     "Error in role create monitoring: "};
constexpr StructureWatch kRoleDelete{host::AuditLogAction::role_delete, "role_delete",
                                     "Error in role delete monitoring: "};

host::Async<void> watch_structure_change(DovaRaze& self, host::GuildPtr guild, Snowflake target_id,
                                         StructureWatch watch) {
    const DovaRazeConfig& config = self.get_guild_config(guild->id);
    if (!config.enabled) co_return;
    try {
        std::function<bool(const host::AuditLogEntry&)> about = [target_id](const host::AuditLogEntry& entry) {
            return entry.target_id == target_id;
        };
        auto entry = co_await self._attributed_entry(guild, watch.action, about, kAttributionAttempts);
        if (!entry) co_return;
        host::UserPtr actor = audit_actor(*entry);
        if (is_own_entry(self.bot, actor)) co_return;
        host::MemberPtr member = co_await self._resolve_member(guild, actor);
        host::ObjectPtr who = member ? host::ObjectPtr(member) : host::ObjectPtr(actor);
        if (co_await self.is_authorized(who, guild)) co_return;
        if (!self._counted_audit_entries.mark(guild->id, entry->id, self.bot.clock().monotonic())) co_return;
        if (!co_await self.record_action(guild->id, actor->id, watch.type)) co_return;
        if (member)
            co_await self.apply_punishment(guild, member);
        else
            logger()->warn("DovaRaze: Could not resolve audit log user to Member for {}; skipping punishment",
                           watch.type);
    } catch (const host::Forbidden&) {
        logger()->warn(kMissingAuditPermission, guild->id);
    } catch (const std::exception& e) {
        logger()->error("{}{}", watch.error_text, e.what());
    }
}

}  // namespace

host::Async<void> DovaRaze::on_guild_channel_create(host::ChannelPtr channel) {
    host::GuildPtr guild = channel ? channel->guild() : nullptr;
    if (!guild) co_return;
    co_await watch_structure_change(*this, guild, channel->id, kChannelCreate);
}

host::Async<void> DovaRaze::on_guild_channel_delete(host::ChannelPtr channel) {
    host::GuildPtr guild = channel ? channel->guild() : nullptr;
    if (!guild) co_return;
    co_await watch_structure_change(*this, guild, channel->id, kChannelDelete);
}

host::Async<void> DovaRaze::on_guild_role_create(host::RolePtr role) {
    host::GuildPtr guild = role ? role->guild() : nullptr;
    if (!guild) co_return;
    co_await watch_structure_change(*this, guild, role->id, kRoleCreate);
}

host::Async<void> DovaRaze::on_guild_role_delete(host::RolePtr role) {
    host::GuildPtr guild = role ? role->guild() : nullptr;
    if (!guild) co_return;
    co_await watch_structure_change(*this, guild, role->id, kRoleDelete);
}

}  // namespace dovaraze
