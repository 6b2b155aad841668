// The `dovaraze` text commands administrators drive the protection with.
#pragma once
#include "dovaraze/history/backup_versions.hpp"
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/typed_dialog.hpp"
#include "host/async.hpp"
#include "host/commands.hpp"
#include "host/embed.hpp"
#include "host/models/base.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace dovaraze {

class Backup;
class BackupRestorer;
class Restorations;
struct RestoreTexts;
class ConfigStore;
class Enforcement;
class QuarantineStore;
class SettingsGate;
class Views;

// What the external-app lockdown did to the guild's roles.
struct LockdownResult {
    // Roles that held the permission and lost it.
    int disabled_count = 0;
    // Roles that still hold it because Discord refused or failed the edit.
    std::vector<Snowflake> refused;
    std::vector<Snowflake> failed;

    bool complete() const { return refused.empty() && failed.empty(); }
};

class Commands {
public:
    Commands(const Context& context, ConfigStore& configs, QuarantineStore& quarantine, Enforcement& enforcement,
             Backup& backup, Views& views, SettingsGate& gate);

    // Adds every entry below the root group, each behind the administrator check; those that
    // change what the protection does or holds also behind the settings gate.
    void declare(host::Group& root);
    // The restoration a confirmed `dovaraze backup restore` or `dovaraze recover` runs; until one
    // is attached a confirmed restore is answered as failed.
    void set_restorer(BackupRestorer* restorer) noexcept { restorer_ = restorer; }
    // What keeps a confirmed restoration from its confirmation to its end, across a stop.
    void set_restorations(Restorations* restorations) noexcept { restorations_ = restorations; }
    // Told when `dovaraze enable` turns protection on in a guild.
    void set_protection_on(std::function<void(host::GuildPtr)> hook) { protection_on_ = std::move(hook); }

    host::Async<void> dovaraze(host::ContextPtr ctx);
    host::Async<void> dovaraze_help(host::ContextPtr ctx);
    host::Async<void> dovaraze_enable(host::ContextPtr ctx);
    host::Async<void> dovaraze_disable(host::ContextPtr ctx);
    host::Async<void> dovaraze_status(host::ContextPtr ctx);
    host::Async<void> dovaraze_log(host::ContextPtr ctx, std::optional<host::TextChannelPtr> channel);
    host::Async<void> dovaraze_punishment(host::ContextPtr ctx, std::optional<std::string> punishment_type);
    host::Async<void> dovaraze_whitelist(host::ContextPtr ctx);
    host::Async<void> whitelist_add(host::ContextPtr ctx, host::MemberPtr user);
    host::Async<void> whitelist_remove(host::ContextPtr ctx, host::MemberOrId user);
    host::Async<void> whitelist_list(host::ContextPtr ctx);
    host::Async<void> dovaraze_backup(host::ContextPtr ctx);
    host::Async<void> backup_toggle(host::ContextPtr ctx);
    host::Async<void> backup_create(host::ContextPtr ctx);
    host::Async<void> backup_restore(host::ContextPtr ctx);
    host::Async<void> backup_interval(host::ContextPtr ctx, std::optional<std::int64_t> hours);
    host::Async<void> dovaraze_quarantine(host::ContextPtr ctx, std::optional<host::RolePtr> role);
    host::Async<void> dovaraze_unquarantine(host::ContextPtr ctx, host::MemberPtr user);
    host::Async<void> dovaraze_config(host::ContextPtr ctx);
    host::Async<void> config_monitors(host::ContextPtr ctx);
    host::Async<void> config_recovery(host::ContextPtr ctx);
    host::Async<void> dovaraze_thresholds(host::ContextPtr ctx);
    host::Async<void> dovaraze_recover(host::ContextPtr ctx);

    // Takes USE_EXTERNAL_APPS from every role but @everyone, one edit per role that holds it.
    // Each role's failure is logged and reported in the result, never raised.
    host::Async<LockdownResult> disable_external_app_permissions(host::GuildPtr guild);

private:
    // A typed dialog with the invoking member in the invoking channel: every reply it takes is put
    // to the settings gate again, so a member who lost the right to change settings meanwhile
    // ends it unheard.
    TypedDialog dialog(const host::ContextPtr& ctx);
    // The listing `dovaraze whitelist` and `dovaraze whitelist list` both answer with.
    host::Async<void> send_whitelist(host::ContextPtr ctx);
    // The typed confirmation and the restoration both restore commands run, from `backup`.
    host::Async<void> confirm_and_restore(host::ContextPtr ctx, BackupVersion backup, host::Embed prompt,
                                          RestoreTexts texts);

    const Context& context_;
    ConfigStore& configs_;
    QuarantineStore& quarantine_;
    Enforcement& enforcement_;
    Backup& backup_;
    Views& views_;
    SettingsGate& gate_;
    BackupRestorer* restorer_ = nullptr;
    Restorations* restorations_ = nullptr;
    std::function<void(host::GuildPtr)> protection_on_;
    // Guilds with a confirmed restoration under way: a second one is refused until it ends.
    std::unordered_set<Snowflake> restoring_;
};

// The check every entry of the tree carries.
host::Check administrator_check();

}  // namespace dovaraze
