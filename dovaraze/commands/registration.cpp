// The `dovaraze` command tree: 23 entries, each behind the administrator check.
#include "dovaraze/core/dovaraze.hpp"

namespace dovaraze {

void DovaRaze::declare_commands() {
    auto admin = [] { return host::has_permissions({{"administrator", true}}); };

    auto& root = group("dovaraze", &DovaRaze::dovaraze, "Main command group for DovaRaze system");
    root.check(admin());
    root.command("help", &DovaRaze::dovaraze_help, "Show detailed help for DovaRaze commands").check(admin());
    root.command("enable", &DovaRaze::dovaraze_enable, "Enable DovaRaze protection for this server").check(admin());
    root.command("disable", &DovaRaze::dovaraze_disable, "Disable DovaRaze protection for this server")
        .check(admin());
    root.command("status", &DovaRaze::dovaraze_status, "Show detailed DovaRaze status and configuration")
        .check(admin());
    root.command("log", &DovaRaze::dovaraze_log, "Set the log channel for DovaRaze alerts", {"channel"})
        .check(admin());
    root.command("punishment", &DovaRaze::dovaraze_punishment, "Set the punishment type for DovaRaze violations",
                 {"punishment_type"})
        .check(admin());

    auto& whitelist = root.group("whitelist", &DovaRaze::dovaraze_whitelist, "Manage the DovaRaze whitelist");
    whitelist.check(admin());
    whitelist.command("add", &DovaRaze::whitelist_add, "Add a user to the DovaRaze whitelist", {"user"})
        .check(admin());
    whitelist.command("remove", &DovaRaze::whitelist_remove, "Remove a user from the DovaRaze whitelist", {"user"})
        .check(admin());
    whitelist.command("list", &DovaRaze::whitelist_list, "List all users in the DovaRaze whitelist").check(admin());

    auto& backup = root.group("backup", &DovaRaze::dovaraze_backup, "Manage server backups for DovaRaze protection");
    backup.check(admin());
    backup.command("toggle", &DovaRaze::backup_toggle, "Enable or disable automatic backups").check(admin());
    backup.command("create", &DovaRaze::backup_create, "Create a new server backup").check(admin());
    backup.command("restore", &DovaRaze::backup_restore, "Restore server from a backup").check(admin());
    backup.command("interval", &DovaRaze::backup_interval, "Set the automatic backup interval in hours", {"hours"})
        .check(admin());

    root.command("quarantine", &DovaRaze::dovaraze_quarantine, "Set or view the quarantine role for DovaRaze",
                 {"role"})
        .check(admin());
    root.command("unquarantine", &DovaRaze::dovaraze_unquarantine,
                 "Remove a user from quarantine and restore their roles", {"user"})
        .check(admin());

    auto& config = root.group("config", &DovaRaze::dovaraze_config, "Configure DovaRaze protection settings");
    config.check(admin());
    config.command("monitors", &DovaRaze::config_monitors, "Configure what actions DovaRaze should monitor")
        .check(admin());
    config.command("recovery", &DovaRaze::config_recovery, "Configure recovery options for DovaRaze").check(admin());

    root.command("thresholds", &DovaRaze::dovaraze_thresholds, "Configure action thresholds for DovaRaze triggers")
        .check(admin());
    root.command("recover", &DovaRaze::dovaraze_recover, "Attempt to recover from recent changes using latest backup")
        .check(admin());
}

}  // namespace dovaraze
