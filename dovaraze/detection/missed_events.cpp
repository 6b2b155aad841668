// After a session that had to identify anew: the guild's events of the gap were never delivered,
// so what its members did meanwhile is read back from the audit log and counted as the monitors
// and the change listeners would have counted it live, and answered as they would have (a bot
// kicked, webhooks and invites deleted, changes put back); whoever reached a limit is punished.
#include "dovaraze/detection/detection.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/side_by_side.hpp"
#include "host/snowflake.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace dovaraze {

namespace {

// A punishment run beside the others, its answer dropped: each reports its own outcome.
host::Async<void> punished(host::Async<bool> punishment) { co_await std::move(punishment); }

// The action type the monitor that watches the entry's kind of action counts it as; none when no
// monitor would have counted it (or the guild does not watch that kind).
const char* counted_type(const host::AuditLogEntry& entry, const DovaRazeConfig& config) {
    using Action = host::AuditLogAction;
    switch (entry.action) {
        case Action::channel_create: return "channel_create";
        case Action::channel_delete: return "channel_delete";
        case Action::role_create: return "role_create";
        case Action::role_delete: return "role_delete";
        case Action::ban: return "ban";
        case Action::kick: return "kick";
        case Action::bot_add: return config.monitor_bots ? "bot_add" : nullptr;
        case Action::webhook_create: return config.monitor_webhooks ? "webhook_create" : nullptr;
        case Action::integration_create:
        case Action::integration_update: return config.monitor_integrations ? "permissions_update" : nullptr;
        default: return nullptr;
    }
}

// The channel a webhook was made in, as its creation's entry records it, else as the webhook
// tells when it still exists; none when neither names one the guild still has.
host::ChannelPtr webhook_channel(const host::Guild& guild, const host::AuditLogEntry& entry) {
    std::optional<Snowflake> id;
    for (const auto& change : entry.changes) {
        if (change.key != "channel_id" || !change.new_value) continue;
        try {
            id = host::to_snowflake(*change.new_value);
        } catch (const std::invalid_argument&) {
        }
    }
    if (!id)
        if (auto webhook = std::dynamic_pointer_cast<host::Webhook>(entry.target)) id = webhook->channel_id;
    return id ? guild.get_channel(*id) : nullptr;
}

}  // namespace

host::Async<void> Detection::on_guild_resync(host::GuildPtr guild) {
    if (!guild || !configs_.get_guild_config(guild->id).enabled) co_return;
    LookBack gap = attribution_.look_back(guild->id);
    Gap renewed{"while the gateway session was renewed", {}};
    co_await guarded(guild, "Error in missed event monitoring: ", look_back(guild, std::move(gap), std::move(renewed)));
}

host::Async<void> Detection::catch_up(host::GuildPtr guild, double since, std::set<Snowflake> repaired) {
    if (!guild || !configs_.get_guild_config(guild->id).enabled) co_return;
    LookBack gap = attribution_.look_back_since(since);
    Gap stopped{"while the bot was stopped", std::move(repaired)};
    co_await guarded(guild, "Error in missed event monitoring: ", look_back(guild, std::move(gap), std::move(stopped)));
}

host::Async<void> Detection::look_back(host::GuildPtr guild, LookBack look_back, Gap gap) {
    while (look_back.stage() != LookBack::Stage::over) {
        auto entries = co_await attribution_.missed_entries(guild, look_back);
        if (!entries.empty()) co_await count_missed(guild, std::move(entries), gap);
    }
}

host::Async<void> Detection::count_missed(host::GuildPtr guild, std::vector<AuditEntryPtr> entries, const Gap& gap) {
    MissedCount count;
    std::vector<AuditEntryPtr> changes;
    // Oldest first, the order their events would have come in.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const AuditEntryPtr& entry = *it;
        if (!entry->user || gap.left_alone.count(entry->user->id)) continue;
        if (entry->action == host::AuditLogAction::invite_create) {
            auto invite = std::dynamic_pointer_cast<host::Invite>(entry->target);
            if (!invite) continue;
            host::AccountPtr actor = co_await attribution_.countable_actor(guild, entry);
            if (!actor) continue;
            ++count.counted;
            if (co_await judge_invite(guild, invite, actor, entry)) count.punish(actor);
            continue;
        }
        const char* type = counted_type(*entry, configs_.get_guild_config(guild->id));
        if (!type) {
            changes.push_back(entry);
            continue;
        }
        // Bots and webhooks are answered at the limit as their monitors answer them.
        Charge charged;
        if (entry->action == host::AuditLogAction::bot_add) {
            charged = co_await take_bot_addition(guild, entry);
        } else if (entry->action == host::AuditLogAction::webhook_create) {
            host::ChannelPtr channel = webhook_channel(*guild, *entry);
            charged = co_await take_webhook_creation(guild, entry, std::move(channel));
        } else {
            charged = co_await charge(guild, entry, type);
        }
        if (!charged.actor) continue;
        ++count.counted;
        if (charged.at_limit) count.punish(charged.actor);
    }
    if (!changes.empty() && missed_changes_) {
        MissedCount more = co_await missed_changes_(guild, std::move(changes));
        count.counted += more.counted;
        for (const auto& actor : more.at_limit) count.punish(actor);
    }
    const std::size_t counted = count.counted;
    const std::vector<host::AccountPtr>& at_limit = count.at_limit;
    if (counted == 0) co_return;
    context_.log->warn("DovaRaze: Counted {} actions in guild {} whose events were lost {}", counted, guild->id,
                       gap.what);
    // Side by side, as their own events' monitors would have punished them: one attacker's
    // recovery does not hold back another's punishment.
    std::vector<host::Async<void>> punishments;
    for (const auto& actor : at_limit) punishments.push_back(punished(enforcement_.apply_punishment(guild, actor)));
    co_await host::all_of(std::move(punishments));
}

}  // namespace dovaraze
