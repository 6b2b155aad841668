// The `dovaraze` command tree: 23 entries, each behind the administrator check. Those that change
// what the protection does or holds are behind the settings gate as well, and those that change
// who it trusts obey the owner alone; what only reads stays open to every administrator.
#include "dovaraze/commands/commands.hpp"

#include "dovaraze/enforcement/settings_gate.hpp"
#include "host/bot.hpp"
#include "host/models.hpp"

namespace dovaraze {

// Ties each subcommand to its handler and to the checks that run before it. Entries added by
// declare start with the Administrator check built here, and those that change something add the
// gate's check after it. Commands that wait for typed answers, such as `thresholds` and `backup
// restore`, meet the gate twice: when invoked, and again for each reply, through the dialog that
// dialog() builds.
host::Check administrator_check() { return host::has_permissions({{"administrator", true}}); }

// The restorer_ and restorations_ members are not set here, so confirm_and_restore tests both
// before it uses them.
Commands::Commands(const Context& context, ConfigStore& configs, QuarantineStore& quarantine, Enforcement& enforcement,
                   Backup& backup, Views& views, SettingsGate& gate)
    : context_(context),
      configs_(configs),
      quarantine_(quarantine),
      enforcement_(enforcement),
      backup_(backup),
      views_(views),
      gate_(gate) {}

TypedDialog Commands::dialog(const host::ContextPtr& ctx) {
    // Names the command being answered: with prefix `!` and qualified name `dovaraze thresholds`,
    // this is "a reply to `!dovaraze thresholds`".
    const std::string what = "a reply to `" + ctx->prefix + ctx->command->qualified_name() + "`";
    // The check runs after this function has returned, so it holds its own copies of ctx and the
    // text. The gate is held by plain pointer and must outlive the dialog.
    TypedDialog::AuthorCheck check = [gate = &gate_, ctx, what](host::MessagePtr reply) {
        // Asking the gate for each reply means that someone who loses the right while the dialog
        // is open can't finish it. Callers see this as `refused` and end without a message of
        // their own.
        return gate->admit_reply(ctx, std::move(reply), what);
    };
    return TypedDialog(*ctx->bot, ctx->author->id, ctx->channel_id, std::move(check));
}

void Commands::declare(host::Group& root) {
    auto admin = [] { return administrator_check(); };
    // Entries that change settings: the administrator check first, so members without
    // Administrator keep the answer they always had.
    auto gated = [&](host::Command& entry) { entry.check(admin()).check(gate_.check()); };
    // Passing Change::trust narrows the gate to the owner; the call without an argument covers
    // ordinary setting changes.
    auto owner_only = [&](host::Command& entry) { entry.check(admin()).check(gate_.check(Change::trust)); };
    root.command("help", this, &Commands::dovaraze_help, "Show detailed help for DovaRaze commands").check(admin());
    gated(root.command("enable", this, &Commands::dovaraze_enable, "Enable DovaRaze protection for this server"));
    gated(root.command("disable", this, &Commands::dovaraze_disable, "Disable DovaRaze protection for this server"));
    root.command("status", this, &Commands::dovaraze_status, "Show detailed DovaRaze status and configuration")
        .check(admin());
    gated(root.command("log", this, &Commands::dovaraze_log, "Set the log channel for DovaRaze alerts", {"channel"}));
    gated(root.command("punishment", this, &Commands::dovaraze_punishment,
                       "Set the punishment type for DovaRaze violations", {"punishment_type"}));

    auto& whitelist = root.group("whitelist", this, &Commands::dovaraze_whitelist, "Manage the DovaRaze whitelist");
    // The group's own handler gets this check, and each subcommand below is given its own as well.
    // Give a new subcommand its check explicitly too.
    whitelist.check(admin());
    owner_only(
        whitelist.command("add", this, &Commands::whitelist_add, "Add a user to the DovaRaze whitelist", {"user"}));
    owner_only(whitelist.command("remove", this, &Commands::whitelist_remove,
                                 "Remove a user from the DovaRaze whitelist", {"user"}));
    whitelist.command("list", this, &Commands::whitelist_list, "List all users in the DovaRaze whitelist").check(admin());

    auto& backup = root.group("backup", this, &Commands::dovaraze_backup, "Manage server backups for DovaRaze protection");
    backup.check(admin());
    gated(backup.command("toggle", this, &Commands::backup_toggle, "Enable or disable automatic backups"));
    gated(backup.command("create", this, &Commands::backup_create, "Create a new server backup"));
    gated(backup.command("restore", this, &Commands::backup_restore, "Restore server from a backup"));
    gated(backup.command("interval", this, &Commands::backup_interval, "Set the automatic backup interval in hours",
                         {"hours"}));

    // One entry both shows and sets the role, so even viewing it here needs the gate. Other
    // administrators can read the role in `status`.
    gated(root.command("quarantine", this, &Commands::dovaraze_quarantine,
                       "Set or view the quarantine role for DovaRaze", {"role"}));
    gated(root.command("unquarantine", this, &Commands::dovaraze_unquarantine,
                       "Remove a user from quarantine and restore their roles", {"user"}));

    // The panels open for every administrator; their buttons obey only those the gate admits.
    auto& config = root.group("config", this, &Commands::dovaraze_config, "Configure DovaRaze protection settings");
    config.check(admin());
    config.command("monitors", this, &Commands::config_monitors, "Configure what actions DovaRaze should monitor")
        .check(admin());
    config.command("recovery", this, &Commands::config_recovery, "Configure recovery options for DovaRaze").check(admin());

    gated(root.command("thresholds", this, &Commands::dovaraze_thresholds,
                       "Configure action thresholds for DovaRaze triggers"));
    // Gated like `backup restore`, since both end in confirm_and_restore and recreate channels and
    // roles.
    gated(root.command("recover", this, &Commands::dovaraze_recover,
                       "Attempt to recover from recent changes using latest backup"));
}

}  // namespace dovaraze
