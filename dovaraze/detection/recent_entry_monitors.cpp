// Webhooks and integrations: their gateway events name only a channel or a guild, so the guild's
// log is read (one read shared by the events waiting together) and each recent entry of the
// action not counted before is charged to its actor.
#include "dovaraze/detection/detection.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

namespace {

// Both handlers sleep this long before they read the log, which lets events that arrive close
// together wait for the same read.
constexpr std::chrono::seconds kRecentEventPause{1};
// An entry belongs to the current burst while it is this young.
constexpr double kRecentEntryMaxAge = 10;
constexpr int kRecentEntryDepth = 5;
// Creations are charged before updates, each in its own pass of check_integrations.
constexpr host::AuditLogAction kIntegrationPasses[] = {host::AuditLogAction::integration_create,
                                                        host::AuditLogAction::integration_update};
constexpr const char* kWebhookDeleteReason = "DovaRaze: Unauthorized webhook creation";

}  // namespace

host::Async<void> Detection::on_webhooks_update(host::ChannelPtr channel) {
    host::GuildPtr guild = channel ? channel->guild() : nullptr;
    if (!guild) co_return;
    // This reference is used only before the sleep, so nothing after the suspension depends on it
    // still being valid.
    const DovaRazeConfig& config = configs_.get_guild_config(guild->id);
    if (!config.enabled || !config.monitor_webhooks) co_return;
    co_await context_.clock().sleep(kRecentEventPause);
    co_await guarded(guild, "Error in webhook creation monitoring: ", check_webhooks(guild, channel));
}

host::Async<void> Detection::check_webhooks(host::GuildPtr guild, host::ChannelPtr channel) {
    auto entries = co_await attribution_.recent_uncounted(guild, host::AuditLogAction::webhook_create,
                                                          kRecentEntryDepth, kRecentEntryMaxAge);
    for (const auto& entry : entries) {
        Charge charged = co_await take_webhook_creation(guild, entry, channel);
        // A charge without an actor ends the whole pass, later entries included, while one below
        // the limit only moves on to the next entry.
        if (!charged.actor) co_return;
        if (!charged.at_limit) continue;
        // One punishment ends the pass. With five fresh entries, if the third charge reports the
        // limit, its actor is punished and the fourth and fifth are not charged here.
        co_await enforcement_.apply_punishment(guild, charged.actor);
        co_return;
    }
}

// Charges the entry and, at the limit, clears the actor's webhooks from the channel before the
// caller punishes. Without a channel it only charges.
host::Async<Charge> Detection::take_webhook_creation(host::GuildPtr guild, AuditEntryPtr entry,
                                                     host::ChannelPtr channel) {
    Charge charged = co_await charge(guild, entry, "webhook_create");
    if (!charged.at_limit || !channel) co_return charged;
    const host::AccountPtr& actor = charged.actor;
    try {
        auto webhooks = co_await channel->webhooks();
        for (const auto& webhook : webhooks) {
            // The match is by creator, not by the entry's own webhook, so each webhook this actor
            // made in the channel goes, older ones too. One that names no creator cannot be
            // matched and stays.
            if (!webhook->user || webhook->user->id != actor->id) continue;
            bool removed = true;
            try {
                // A webhook already gone skips only itself, but a refusal leaves for the outer
                // handler and ends the loop, as the bot lacks the right for the rest too.
                co_await webhook->delete_(std::string(kWebhookDeleteReason));
            } catch (const host::NotFound&) {
                removed = false;  // deleted meanwhile: no report, go on with the others
            }
            if (!removed) continue;
            std::vector<host::EmbedField> no_fields;
            co_await enforcement_.log_action(
                guild, fmt::format("{} DovaRaze: Suspicious Webhook Removed", kFireball),
                fmt::format("Webhook '{}' created by unauthorized user {} has been deleted.",
                            webhook->name.value_or(""), actor->mention()),
                host::Color::orange(), std::move(no_fields), actor);
        }
    } catch (const host::Forbidden&) {
        context_.log->warn("Failed to delete suspicious webhook in channel {}", channel->id);
    }
    // The charge is returned even when the removal was refused, so the caller still punishes.
    co_return charged;
}

host::Async<void> Detection::on_guild_integrations_update(host::GuildPtr guild) {
    if (!guild) co_return;
    const DovaRazeConfig& config = configs_.get_guild_config(guild->id);
    if (!config.enabled || !config.monitor_integrations) co_return;
    co_await context_.clock().sleep(kRecentEventPause);
    co_await guarded(guild, "Error in integration update monitoring: ", check_integrations(guild));
}

host::Async<void> Detection::check_integrations(host::GuildPtr guild) {
    // One read serves both passes.
    const double began = context_.clock().monotonic();
    for (host::AuditLogAction action : kIntegrationPasses) {
        auto entries =
            co_await attribution_.recent_uncounted(guild, action, kRecentEntryDepth, kRecentEntryMaxAge, began);
        for (const auto& entry : entries) {
            // Creations and updates share one action type: 2 creations and 1 update by the same
            // actor make 3 toward a single limit, not 2 and 1 toward two.
            Charge charged = co_await charge(guild, entry, "permissions_update");
            // Without an actor both passes end here, unlike the break below.
            if (!charged.actor) co_return;
            if (!charged.at_limit) continue;
            co_await enforcement_.apply_punishment(guild, charged.actor);
            // Leaves only the current pass; after a punishment for creations, the updates are
            // still read and charged.
            break;
        }
    }
}

}  // namespace dovaraze
