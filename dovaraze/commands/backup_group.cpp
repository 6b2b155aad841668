// `dovaraze backup`: the backup overview, the switch for automatic backups, a backup on demand and
// the automatic backup interval.
#include "dovaraze/backup/backup.hpp"
#include "dovaraze/backup_format/backup_document.hpp"
#include "dovaraze/commands/answers.hpp"
#include "dovaraze/commands/commands.hpp"
#include "dovaraze/core/config_store.hpp"
#include "host/models.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace dovaraze {

namespace {

using namespace answers;

// The interval's bounds, in hours: one hour to one week.
constexpr std::int64_t kShortestInterval = 1;
// Seven days of 24 hours. The refusal in backup_interval spells out 1 and 168 in its text, so a
// change to either bound has to be made there too.
constexpr std::int64_t kLongestInterval = 168;

}  // namespace

// Answers the bare group command from two sources: the guild's config gives the switch and the
// interval, while the backup file itself gives existence, time and size. It changes nothing.
host::Async<void> Commands::dovaraze_backup(host::ContextPtr ctx) {
    // When a subcommand was invoked, its own handler answers; without this return the overview
    // would be sent as well.
    if (ctx->invoked_subcommand) co_return;
    const host::Guild& guild = *ctx->guild;
    const std::filesystem::path backup_file = backup_file_path(context_.folders.backups, guild.id);
    // Checked once and kept, so the Yes/No field and the choice to show time and size agree within
    // one answer.
    const bool backup_exists = std::filesystem::exists(backup_file);
    const DovaRazeConfig& config = configs_.get_guild_config(guild.id);

    host::Embed embed(std::string(kTitle) + "DovaRaze Backup Management", "Server backup information for " + guild.name,
                      host::Color::blue());
    embed.add_field("Backup Status", on_off(config.backups_enabled), true);
    embed.add_field("Backup Exists", backup_exists ? std::string(kSuccess) + "Yes" : std::string(kFailure) + "No", true);
    embed.add_field("Backup Interval", fmt::format("Every {} hours", config.backup_interval), true);
    // Time and size are read from the file, so they are asked for only when the check above found
    // one.
    if (backup_exists) {
        embed.add_field("Last Backup", backup_time_text(backup_file), true);
        embed.add_field("Backup Size", backup_size_text(backup_file), true);
    }
    embed.add_field("Backup Commands",
                    command_line(*ctx, "dovaraze backup create", "Create a backup now") + "\n" +
                        command_line(*ctx, "dovaraze backup restore", "Restore from backup") + "\n" +
                        command_line(*ctx, "dovaraze backup toggle", "Enable/disable automatic backups") + "\n" +
                        command_line(*ctx, "dovaraze backup interval <hours>", "Set backup interval"),
                    false);
    co_await ctx->send(std::move(embed));
}

// Flips the switch rather than taking a value: running it twice brings the setting back to where
// it was. The flip goes through a reference into the config store, and save_config then finds it
// by guild id.
host::Async<void> Commands::backup_toggle(host::ContextPtr ctx) {
    const Snowflake guild_id = ctx->guild->id;
    DovaRazeConfig& config = configs_.get_guild_config(guild_id);
    config.backups_enabled = !config.backups_enabled;
    const bool saved = co_await configs_.save_config(guild_id);

    // Read after the save: the reply tells the flag as it stands now.
    const bool enabled = config.backups_enabled;
    host::Embed embed(std::string(kTitle) + "Automatic Backups " + (enabled ? "Enabled" : "Disabled"),
                      std::string("Server backups are now **") + (enabled ? "enabled" : "disabled") + "**.",
                      enabled ? host::Color::blue() : host::Color::red());
    if (!enabled)
        embed.add_field("Note",
                        "Disabling backups means the system won't be able to restore deleted channels/roles in case "
                        "of an attack.",
                        false);
    // The reply is sent whether or not the save worked; the save's result is handed on here so the
    // member can be told.
    add_not_saved(embed, saved);
    co_await ctx->send(std::move(embed));
}

// Runs a backup at once, whatever the automatic switch says, since backups_enabled is not
// consulted here. The member gets one message before the work starts and one with the result.
host::Async<void> Commands::backup_create(host::ContextPtr ctx) {
    co_await ctx->send(std::string(kBackingUp) + "Creating server backup... This may take a moment.");
    // The pair's second half has two meanings: the path of the backup when the first is true, the
    // reason for the failure when it is false. Check the flag before using it as either.
    const std::pair<bool, std::string> outcome = co_await backup_.create_backup(ctx->guild);
    if (!outcome.first) {
        co_await ctx->send(std::string(kFailure) + "Failed to create backup: " + outcome.second);
        co_return;
    }
    // From here on the string is a path, and the time and size shown are read from that very file.
    const std::filesystem::path backup_path = outcome.second;
    host::Embed embed(std::string(kSuccess) + "Server Backup Created",
                      "A backup of your server configuration has been created.", host::Color::blue());
    embed.add_field("Timestamp", backup_time_text(backup_path), true);
    embed.add_field("Size", backup_size_text(backup_path), true);
    embed.set_footer("This backup can be used for server recovery if needed");
    co_await ctx->send(std::move(embed));
}

// Without a number it only reports the current interval; with one it checks the range, stores the
// value, saves, and may add a suggestion based on the guild's size.
host::Async<void> Commands::backup_interval(host::ContextPtr ctx, std::optional<std::int64_t> hours) {
    const Snowflake guild_id = ctx->guild->id;
    DovaRazeConfig& config = configs_.get_guild_config(guild_id);
    if (!hours) {
        co_await ctx->send(std::string(kTimedOut) + fmt::format("Current backup interval: Every {} hours",
                                                                config.backup_interval));
        co_return;
    }
    // Both bounds are allowed: 1 and 168 pass, 0, -5 and 169 are refused. The check comes before
    // the assignment, so a refused value never reaches the config.
    if (*hours < kShortestInterval || *hours > kLongestInterval) {
        co_await ctx->send(std::string(kWarning) + "Backup interval must be between 1 and 168 hours (7 days).");
        co_return;
    }
    config.backup_interval = *hours;
    const bool saved = co_await configs_.save_config(guild_id);

    host::Embed embed(std::string(kTitle) + "Backup Interval Updated",
                      fmt::format("Automatic backups will now be created every {} hours", *hours), host::Color::blue());
    // A guild whose member count the gateway has not told gets no suggestion rather than a guess.
    if (const std::optional<int> members = ctx->guild->member_count) {
        const std::string name = std::string(kInformation) + "Suggestion";
        // All limits are exclusive, and at most one suggestion is added. 1500 members with 12
        // hours get the first, 50 members with 72 hours the second; 1000 members with 12 hours, or
        // 100 members with 72, get none.
        if (*members > 1000 && *hours < 24)
            embed.add_field(name,
                            "For larger servers, less frequent backups (24-48 hours) are recommended to reduce "
                            "resource usage.",
                            false);
        else if (*members < 100 && *hours > 48)
            embed.add_field(name,
                            "For smaller servers, more frequent backups (12-24 hours) can provide better protection.",
                            false);
    }
    add_not_saved(embed, saved);
    co_await ctx->send(std::move(embed));
}

}  // namespace dovaraze
