// Webhooks and integrations: their gateway events name only a channel or a guild, so the recent
// entries of the action are read and each one not counted before is charged to its actor.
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

constexpr double kRecentEventPause = 1;
// An entry belongs to the current burst while it is this young.
constexpr double kRecentEntryMaxAge = 10;
constexpr int kRecentEntryDepth = 5;
constexpr host::AuditLogAction kIntegrationPasses[] = {host::AuditLogAction::integration_create,
                                                        host::AuditLogAction::integration_update};
constexpr const char* kWebhookDeleteReason = "DovaRaze: Unauthorized webhook creation";

// The newest entries of the action that belong to the current burst and were not counted yet,
// newest first.
host::Async<std::vector<std::shared_ptr<host::AuditLogEntry>>> recent_uncounted_entries(DovaRaze& self,
                                                                                        host::GuildPtr guild,
                                                                                        host::AuditLogAction action) {
    host::AuditLogQuery query;
    query.limit = kRecentEntryDepth;
    query.action = action;
    auto entries = co_await guild->audit_logs(query);
    const double now = self.bot.clock().monotonic();
    std::erase_if(entries, [&](const auto& entry) {
        return self._audit_entry_age(*entry) >= kRecentEntryMaxAge ||
               self._counted_audit_entries.counted(guild->id, entry->id, now);
    });
    co_return entries;
}

}  // namespace

host::Async<void> DovaRaze::on_webhooks_update(host::ChannelPtr channel) {
    host::GuildPtr guild = channel ? channel->guild() : nullptr;
    if (!guild) co_return;
    const DovaRazeConfig& config = get_guild_config(guild->id);
    if (!config.enabled) co_return;
    if (!config.monitor_webhooks) co_return;
    co_await bot.clock().sleep(kRecentEventPause);
    try {
        auto entries = co_await recent_uncounted_entries(*this, guild, host::AuditLogAction::webhook_create);
        for (const auto& entry : entries) {
            host::UserPtr actor = co_await _countable_actor(guild, entry);
            if (!actor) co_return;
            if (!co_await record_action(guild->id, actor->id, "webhook_create")) continue;
            try {
                auto webhooks = co_await channel->webhooks();
                for (const auto& webhook : webhooks) {
                    if (!webhook->user || webhook->user->id != actor->id) continue;
                    bool removed = true;
                    try {
                        co_await webhook->delete_(std::string(kWebhookDeleteReason));
                    } catch (const host::NotFound&) {
                        removed = false;  // deleted meanwhile: no report, go on with the others
                    }
                    if (!removed) continue;
                    co_await log_action(guild, fmt::format("{} DovaRaze: Suspicious Webhook Removed", kFireball),
                                        fmt::format("Webhook '{}' created by unauthorized user {} has been deleted.",
                                                    webhook->name.value_or(""), actor->mention()),
                                        host::Color::orange(), {}, actor);
                }
            } catch (const host::Forbidden&) {
                logger()->warn("Failed to delete suspicious webhook in channel {}", channel->id);
            }
            co_await apply_punishment(guild, actor);
            co_return;
        }
    } catch (const host::Forbidden&) {
        logger()->warn(kMissingAuditPermission, guild->id);
    } catch (const std::exception& e) {
        logger()->error("Error in webhook creation monitoring: {}", e.what());
    }
}

host::Async<void> DovaRaze::on_guild_integrations_update(host::GuildPtr guild) {
    if (!guild) co_return;
    const DovaRazeConfig& config = get_guild_config(guild->id);
    if (!config.enabled || !config.monitor_integrations) co_return;
    co_await bot.clock().sleep(kRecentEventPause);
    try {
        for (host::AuditLogAction action : kIntegrationPasses) {
            auto entries = co_await recent_uncounted_entries(*this, guild, action);
            for (const auto& entry : entries) {
                host::UserPtr actor = co_await _countable_actor(guild, entry);
                if (!actor) co_return;
                if (!co_await record_action(guild->id, actor->id, "permissions_update")) continue;
                co_await apply_punishment(guild, actor);
                break;
            }
        }
    } catch (const host::Forbidden&) {
        logger()->warn(kMissingAuditPermission, guild->id);
    } catch (const std::exception& e) {
        logger()->error("Error in integration update monitoring: {}", e.what());
    }
}

}  // namespace dovaraze
