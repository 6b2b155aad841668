// Recovering a guild after an attacker was punished: undoing what they did in the last ten
// minutes from the audit log and the guild's backup, deleting their recent messages, reporting
// the run and alerting the guild's owner. One recovery per guild at a time.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/ordered_map.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <memory>
#include <string>
#include <vector>

namespace host {
class AuditLogEntry;
}

namespace dovaraze {

class Backup;
class ConfigStore;
class Enforcement;
class RateLimiter;
struct RecoveryRun;

class Recovery {
public:
    Recovery(const Context& context, ConfigStore& configs, Enforcement& enforcement, Backup& backup,
             RateLimiter& rate_limiter);

    // Undoes the punished user's recent changes and reports them; a second call for a guild whose
    // recovery is still running returns at once. Nothing but cancellation leaves it.
    host::Async<void> recover_changes(host::GuildPtr guild, host::AccountPtr member);
    // Deletes the member's newest messages of the last day, up to ten, in each text channel where
    // the bot may manage messages; returns how many it deleted (0 when it failed as a whole).
    host::Async<int> cleanup_malicious_messages(host::GuildPtr guild, host::AccountPtr member);
    // Tells the guild's owner by direct message what the attack was and what the recovery did;
    // in the log channel only when the owner's direct messages refuse it.
    host::Async<void> send_owner_alert(host::GuildPtr guild, host::AccountPtr attacker,
                                       std::vector<std::string> recovery_actions);
    // Whether a recovery of the guild is running now.
    bool in_progress(Snowflake guild_id) const;

private:
    // Every audit entry the attacker made since the run's cut-off, oldest first (paged, bounded;
    // the log says when the bound cut the read short).
    host::Async<std::vector<std::shared_ptr<host::AuditLogEntry>>> attacker_window(const RecoveryRun& run);
    // The run's phases, in the order the run takes them; each handles its items' failures.
    host::Async<void> read_attacker_entries(RecoveryRun& run);
    host::Async<void> undo_attacker_additions(RecoveryRun& run);
    host::Async<void> recreate_deleted_channels(RecoveryRun& run);
    host::Async<void> recreate_deleted_roles(RecoveryRun& run);
    host::Async<void> restore_recreated_role_overwrites(RecoveryRun& run);
    host::Async<void> revert_role_permissions(RecoveryRun& run);
    host::Async<void> revert_channel_overwrites(RecoveryRun& run);
    host::Async<void> report(RecoveryRun& run);
    // When the deleted channel was the guild's log channel, the configuration names the one
    // recreated in its place, and is saved.
    host::Async<void> follow_log_channel(host::Guild& guild, Snowflake deleted_id, Snowflake recreated_id);

    const Context& context_;
    ConfigStore& configs_;
    Enforcement& enforcement_;
    Backup& backup_;
    RateLimiter& rate_limiter_;
    OrderedMap<Snowflake, bool> recovery_locks;
};

}  // namespace dovaraze
