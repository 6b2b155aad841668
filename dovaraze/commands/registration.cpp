// The `dovaraze` command tree: 23 entries, each behind the administrator check.
#include "dovaraze/commands/commands.hpp"

namespace dovaraze {

host::Check administrator_check() { return host::has_permissions({{"administrator", true}}); }

Commands::Commands(const Context& context, ConfigStore& configs, QuarantineStore& quarantine, Enforcement& enforcement,
                   Backup& backup, Views& views)
    : context_(context), configs_(configs), quarantine_(quarantine), enforcement_(enforcement), backup_(backup), views_(views) {}

void Commands::declare(host::Group& root) {
    auto admin = [] { return administrator_check(); };
    root.command("help", this, &Commands::dovaraze_help, "Show detailed help for DovaRaze commands").check(admin());
    root.command("enable", this, &Commands::dovaraze_enable, "Enable DovaRaze protection for this server").check(admin());
    root.command("disable", this, &Commands::dovaraze_disable, "Disable DovaRaze protection for this server")
        .check(admin());
    root.command("status", this, &Commands::dovaraze_status, "Show detailed DovaRaze status and configuration")
        .check(admin());
    root.command("log", this, &Commands::dovaraze_log, "Set the log channel for DovaRaze alerts", {"channel"})
        .check(admin());
    root.command("punishment", this, &Commands::dovaraze_punishment, "Set the punishment type for DovaRaze violations",
                 {"punishment_type"})
        .check(admin());

    auto& whitelist = root.group("whitelist", this, &Commands::dovaraze_whitelist, "Manage the DovaRaze whitelist");
    whitelist.check(admin());
    whitelist.command("add", this, &Commands::whitelist_add, "Add a user to the DovaRaze whitelist", {"user"})
        .check(admin());
    whitelist.command("remove", this, &Commands::whitelist_remove, "Remove a user from the DovaRaze whitelist", {"user"})
        .check(admin());
    whitelist.command("list", this, &Commands::whitelist_list, "List all users in the DovaRaze whitelist").check(admin());

    auto& backup = root.group("backup", this, &Commands::dovaraze_backup, "Manage server backups for DovaRaze protection");
    backup.check(admin());
    backup.command("toggle", this, &Commands::backup_toggle, "Enable or disable automatic backups").check(admin());
    backup.command("create", this, &Commands::backup_create, "Create a new server backup").check(admin());
    backup.command("restore", this, &Commands::backup_restore, "Restore server from a backup").check(admin());
    backup.command("interval", this, &Commands::backup_interval, "Set the automatic backup interval in hours", {"hours"})
        .check(admin());

    root.command("quarantine", this, &Commands::dovaraze_quarantine, "Set or view the quarantine role for DovaRaze",
                 {"role"})
        .check(admin());
    root.command("unquarantine", this, &Commands::dovaraze_unquarantine,
                 "Remove a user from quarantine and restore their roles", {"user"})
        .check(admin());

    auto& config = root.group("config", this, &Commands::dovaraze_config, "Configure DovaRaze protection settings");
    config.check(admin());
    config.command("monitors", this, &Commands::config_monitors, "Configure what actions DovaRaze should monitor")
        .check(admin());
    config.command("recovery", this, &Commands::config_recovery, "Configure recovery options for DovaRaze").check(admin());

    root.command("thresholds", this, &Commands::dovaraze_thresholds, "Configure action thresholds for DovaRaze triggers")
        .check(admin());
    root.command("recover", this, &Commands::dovaraze_recover, "Attempt to recover from recent changes using latest backup")
        .check(admin());
}

}  // namespace dovaraze
