// What follows a punishment: a recovery run when the attacker left one something to do. A raid's
// senders, punished by the dozen for their messages alone, would each take the guild's turn with
// reads of their own and hold back the repair of what a nuker destroyed: their messages go in the
// guild's raid clean-up instead. What the audit log names an attacker for only once they were
// punished for something else starts their run then.
#include "dovaraze/recovery/recovery.hpp"

#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/backup/backup.hpp"
#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <string_view>

namespace dovaraze {

namespace {

// The action types whose actions a run gives back or undoes: what was deleted is made again, what
// was made is deleted, bans are lifted, permissions put back; and the audit entries behind them.
constexpr const char* kRecoverable[] = {
    "channel_delete", "role_delete", "channel_create", "role_create",
    "ban", "permissions_update", "dangerous_permissions", "admin_grant",
};
constexpr host::AuditLogAction kRecoverableEntries[] = {
    host::AuditLogAction::channel_delete,   host::AuditLogAction::role_delete,
    host::AuditLogAction::channel_create,   host::AuditLogAction::role_create,
    host::AuditLogAction::ban,              host::AuditLogAction::role_update,
    host::AuditLogAction::overwrite_create, host::AuditLogAction::overwrite_update,
    host::AuditLogAction::overwrite_delete,
};

bool gives_back(std::string_view action_type) {
    return std::any_of(std::begin(kRecoverable), std::end(kRecoverable),
                       [action_type](const char* type) { return action_type == type; });
}

bool is_recoverable(host::AuditLogAction action) {
    return std::any_of(std::begin(kRecoverableEntries), std::end(kRecoverableEntries),
                       [action](host::AuditLogAction recoverable) { return action == recoverable; });
}

}  // namespace

void Recovery::on_charged(const host::Guild& guild, Snowflake actor_id, const host::AuditLogEntry& entry) {
    // After the stop nothing changes the debt: its file is written for the last time.
    if (is_recoverable(entry.action) && !stopping_) debts_.charged(guild, actor_id, entry);
}

host::Async<void> Recovery::on_guild_channel_delete(host::ChannelPtr channel) {
    if (!channel || stopping_) co_return;
    host::GuildPtr guild = channel->guild();
    if (guild && configs_.get_guild_config(guild->id).enabled) debts_.deleted(*guild, channel->id, false);
}

host::Async<void> Recovery::on_guild_role_delete(host::RolePtr role) {
    if (!role || stopping_) co_return;
    host::GuildPtr guild = role->guild();
    if (guild && configs_.get_guild_config(guild->id).enabled) debts_.deleted(*guild, role->id, true);
}

void Recovery::unrepaired(const host::Guild& guild, Snowflake attacker_id) {
    backup_.versions().attacked(guild.id, attacker_id,
                                debts_.attack_began(guild.id, attacker_id, context_.clock().time()));
}

bool Recovery::has_work(Snowflake guild_id, Snowflake attacker_id, host::TimePoint caught_at) {
    // What of theirs is still not back, or not taken up by a run, from before too.
    if (const std::shared_ptr<RepairDebt> debt = debts_.find(guild_id))
        if (debt->earliest_unrepaired(attacker_id)) return true;
    if (const std::shared_ptr<RunLedger> ledger = debts_.find_ledger(guild_id))
        if (ledger->earliest_uncovered(attacker_id)) return true;
    const double since = std::chrono::duration<double>((caught_at - kRecoveryWindow).time_since_epoch()).count();
    const auto* users = enforcement_.recent_actions().get(guild_id);
    if (const ActionHistory* history = users ? users->get(attacker_id) : nullptr) {
        const bool counted = std::any_of(std::begin(kRecoverable), std::end(kRecoverable), [&](const char* type) {
            const TimestampList* list = find_timestamps(*history, type);
            return list && std::any_of(list->begin(), list->end(), [since](double at) { return at >= since; });
        });
        if (counted) return true;
    }
    return attribution_.acted_since(guild_id, attacker_id, kRecoverableEntries, since);
}

host::Async<void> Recovery::after_punishment(host::GuildPtr guild, host::AccountPtr attacker, RecoveryCall call) {
    if (!call.caught_at) call.caught_at = context_.clock().now();
    if (!has_work(guild->id, attacker->id, *call.caught_at)) {
        context_.log->info("DovaRaze: {} changed nothing a recovery gives back in guild {}; no recovery needed",
                           attacker->id, guild->id);
        raid_cleanup_.clean_up(std::move(guild), std::move(attacker));
        return host::completed();
    }
    return recover_changes(std::move(guild), std::move(attacker), call);
}

void Recovery::after_late_action(Snowflake guild_id, Snowflake attacker_id, std::string_view action_type,
                                 RecoveryCall call, Snowflake entry_id, double at) {
    // A run under way for them reads it when it looks again.
    if (!gives_back(action_type) || in_progress(guild_id, attacker_id)) return;
    if (!configs_.get_guild_config(guild_id).auto_recover) return;
    // A run that read it, or that ended covering it, has done what a second run would.
    if (const std::shared_ptr<RunLedger> ledger = debts_.find_ledger(guild_id);
        ledger && ledger->covered(attacker_id, entry_id, at)) {
        context_.log->info("DovaRaze: {} was counted for {} in guild {} after their punishment; a recovery took it up "
                           "already",
                           attacker_id, action_type, guild_id);
        return;
    }
    host::GuildPtr guild = context_.bot.get_guild(guild_id);
    if (!guild || stopping_) return;
    // Claimed at once: the attacker's next actions, counted before the run has begun, are its.
    std::optional<Claim> claim = Claim::claim(claims_, {guild_id, attacker_id});
    context_.log->info("DovaRaze: {} was counted for {} in guild {} after their punishment; recovering what they did",
                       attacker_id, action_type, guild_id);
    start_run(std::move(*claim), std::move(guild), nullptr, attacker_id, std::move(call), nullptr);
}

}  // namespace dovaraze
