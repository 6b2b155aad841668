// What administrators read about the protection: the group's overview, the help and the full
// status. None of them changes anything.
#include "dovaraze/backup/backup.hpp"
#include "dovaraze/backup_format/backup_document.hpp"
#include "dovaraze/commands/answers.hpp"
#include "dovaraze/commands/commands.hpp"
#include "dovaraze/core/config_store.hpp"
#include "host/models.hpp"
#include "host/text.hpp"
#include "host/time_text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

namespace dovaraze {

namespace {

using namespace answers;

// Answers the bare `dovaraze` command, `help` and `status` with one embed each. The overview and
// the status read the guild's settings from the config store and pass them through the small text
// helpers, which turn stored ids and words into something readable, including ids that no longer
// resolve. The status also looks at the backup file on disk and at the history's write trouble.
// The help reads no settings: its text is fixed, apart from the command lines and hints built from
// the context.
std::string title(std::string_view text) { return std::string(kTitle) + std::string(text); }

// Joins the lines with the separator between them and gives an empty string for an empty range.
// Callers that need a placeholder or a leading bullet add it themselves.
template <class Range>
std::string join(const Range& lines, std::string_view separator) {
    std::string out;
    for (const auto& line : lines) {
        // Tests the text built so far, not the position, so empty lines at the start leave no
        // separator: "", "a" gives "a", while "a", "", "b" keeps both separators.
        if (!out.empty()) out += separator;
        out += line;
    }
    return out;
}

// The long form for the overview, with the effect spelled out. The match is exact and
// case-sensitive, so any other stored word, even an empty one, reads "Unknown".
std::string overview_punishment(const std::string& punishment) {
    if (punishment == "quarantine") return "🔒 Quarantine (Remove roles and restrict access)";
    if (punishment == "kick") return "👢 Kick (Remove from server)";
    if (punishment == "ban") return "🔨 Ban (Permanently remove from server)";
    return "Unknown";
}

// The short form for the status. A new punishment type has to be added both here and in
// overview_punishment, or one of the two answers shows "Unknown".
std::string status_punishment(const std::string& punishment) {
    if (punishment == "quarantine") return "🔒 Quarantine";
    if (punishment == "kick") return "👢 Kick";
    if (punishment == "ban") return "🔨 Ban";
    return "Unknown";
}

// Tells two cases apart: "None" when no channel is set, and "Invalid Channel" when an id is stored
// but the guild finds no channel for it.
std::string log_channel_text(const host::Guild& guild, const std::optional<Snowflake>& id) {
    // An id of 0 counts as unset, just like no id at all.
    if (!id || *id == 0) return "None";
    if (auto channel = guild.get_channel(*id)) return channel->mention();
    return "Invalid Channel";
}

// Follows the same rules as log_channel_text, for the quarantine role.
std::string quarantine_role_text(const host::Guild& guild, const std::optional<Snowflake>& id) {
    if (!id || *id == 0) return "None";
    if (auto role = guild.get_role(*id)) return role->mention();
    return "Invalid Role";
}

// An id that finds no member is still printed, as in "Unknown User (123)", so the entry can be
// identified on the list.
std::string whitelist_entry(const host::Guild& guild, Snowflake id) {
    if (auto member = guild.get_member(id)) return fmt::format("{} ({})", member->mention(), member->id);
    return fmt::format("Unknown User ({})", id);
}

}  // namespace

host::Async<void> Commands::dovaraze(host::ContextPtr ctx) {
    // The group's handler also runs when a subcommand was named; without this return, `dovaraze
    // status` would send the overview as well.
    if (ctx->invoked_subcommand) co_return;
    const DovaRazeConfig& config = configs_.get_guild_config(ctx->guild->id);

    host::Embed embed(title("DovaRaze Protection System"), "Protect your server from malicious administrative actions",
                      host::Color::blue());
    embed.add_field("Status", on_off(config.enabled), false);
    embed.add_field("Punishment", overview_punishment(config.punishment), true);
    embed.add_field("Log Channel", log_channel_text(*ctx->guild, config.log_channel_id), true);
    // Counts stored ids, including those that no longer resolve to a member.
    embed.add_field("Whitelisted Users", fmt::format("{} users", config.whitelist.size()), true);
    embed.add_field("Backups", on_off(config.backups_enabled), true);

    // Holds only the monitors that are switched on; the status lists them all with a mark for
    // each.
    std::vector<std::string> monitoring;
    if (config.monitor_bots) monitoring.emplace_back("Bot Additions");
    if (config.monitor_webhooks) monitoring.emplace_back("Webhook Creation");
    if (config.monitor_integrations) monitoring.emplace_back("Integration Changes");
    if (config.monitor_mentions) monitoring.emplace_back("Mass Mentions");
    // The separator carries the bullet for every line but the first, so the first is added by
    // hand: two monitors give "• Bot Additions\n• Mass Mentions". The empty case is caught
    // beforehand, or a lone bullet would show.
    embed.add_field("Monitoring", monitoring.empty() ? "None" : "• " + join(monitoring, "\n• "), false);

    const std::vector<std::string> commands{
        command_line(*ctx, "dovaraze enable", "Enable protection"),
        command_line(*ctx, "dovaraze disable", "Disable protection"),
        command_line(*ctx, "dovaraze config", "Configure settings"),
        command_line(*ctx, "dovaraze whitelist", "Manage whitelist"),
        command_line(*ctx, "dovaraze backup", "Manage backups"),
        command_line(*ctx, "dovaraze help", "Show detailed help"),
    };
    embed.add_field("Commands", join(commands, "\n"), false);
    co_await ctx->send(std::move(embed));
}

host::Async<void> Commands::dovaraze_help(host::ContextPtr ctx) {
    host::Embed embed(title("DovaRaze Help"), "Comprehensive protection against server nuking", host::Color::blue());
    struct Line {
        const char* command;
        const char* description;
    };
    // Adds one field to the embed, with one line per command. It captures embed and ctx by
    // reference, so it must not be used after the embed is moved into the send.
    auto field = [&](const char* name, std::initializer_list<Line> lines) {
        std::vector<std::string> texts;
        for (const Line& line : lines) texts.push_back(command_line(*ctx, line.command, line.description));
        embed.add_field(name, join(texts, "\n"), false);
    };
    // These command names are typed out by hand, not read from the command tree. A command renamed
    // or added in declare has to be changed here too.
    field("Basic Commands", {{"dovaraze", "Show current status"},
                             {"dovaraze enable", "Enable protection"},
                             {"dovaraze disable", "Disable protection"},
                             {"dovaraze status", "Show detailed status"}});
    field("Configuration", {{"dovaraze config", "Configure protection settings"},
                            {"dovaraze log <channel>", "Set log channel"},
                            {"dovaraze punishment <type>", "Set punishment type"},
                            {"dovaraze quarantine role", "Manage quarantine role"},
                            {"dovaraze thresholds", "Configure action thresholds"}});
    field("Whitelist Management", {{"dovaraze whitelist add <user>", "Add user to whitelist"},
                                   {"dovaraze whitelist remove <user>", "Remove user from whitelist"},
                                   {"dovaraze whitelist list", "Show whitelisted users"}});
    field("Backup Management", {{"dovaraze backup create", "Create a backup now"},
                                {"dovaraze backup restore", "Restore from backup"},
                                {"dovaraze backup toggle", "Enable/disable backups"},
                                {"dovaraze backup interval <hours>", "Set backup interval"}});
    field("Recovery Options", {{"dovaraze unquarantine <user>", "Remove user from quarantine"},
                               {"dovaraze recover", "Attempt to recover from recent changes"}});
    // Puts into words the checks that declare attaches: the gate for changes, the owner alone for
    // whitelist edits, and Administrator for reading. Change the text together with those checks.
    embed.add_field("🔹 Who Can Change Settings",
                    "Only the server owner and whitelisted members who hold Administrator can change what "
                    "DovaRaze does or holds, and only the owner adds to or removes from the whitelist: trust is "
                    "granted by the owner. Other administrators can read " +
                        command_hint(*ctx, "dovaraze") + ", " + command_hint(*ctx, "dovaraze help") + ", " +
                        command_hint(*ctx, "dovaraze status") + ", " + command_hint(*ctx, "dovaraze whitelist list") +
                        ", " + command_hint(*ctx, "dovaraze backup") + " and " + command_hint(*ctx, "dovaraze config") +
                        ".\nThe owner trusts an administrator with " +
                        command_hint(*ctx, "dovaraze whitelist add @user") + ".",
                    false);
    // The tip on role position matters because Discord lets a bot manage only roles below its own
    // highest one.
    embed.add_field("🔹 Tips",
                    "• Always whitelist trusted admins and moderators\n"
                    "• Make sure the bot has Administrator permissions\n"
                    "• Keep regular backups for best protection\n"
                    "• Position the bot's role above other moderator roles",
                    false);
    co_await ctx->send(std::move(embed));
}

host::Async<void> Commands::dovaraze_status(host::ContextPtr ctx) {
    const host::Guild& guild = *ctx->guild;
    const DovaRazeConfig& config = configs_.get_guild_config(guild.id);

    host::Embed embed(title("DovaRaze Status"), std::nullopt, host::Color::blue());
    embed.add_field("Status", on_off(config.enabled), true);
    embed.add_field("Punishment", status_punishment(config.punishment), true);
    embed.add_field("Log Channel", log_channel_text(guild, config.log_channel_id), true);
    embed.add_field("Quarantine Role", quarantine_role_text(guild, config.quarantine_role_id), true);

    const std::filesystem::path backup_file = backup_file_path(context_.folders.backups, guild.id);
    std::string backups = "Status: " + on_off(config.backups_enabled);
    // Looks at the disk, not at the setting: a guild with backups switched off still shows its
    // latest one, and a guild without a file gets only the status line.
    if (std::filesystem::exists(backup_file)) {
        backups += "\nLatest: " + backup_time_text(backup_file);
    }
    embed.add_field("Backups", backups, true);
    embed.add_field("Backup Interval", fmt::format("Every {} hours", config.backup_interval), true);

    std::vector<std::string> thresholds;
    // Uses the same map that the `thresholds` dialog edits, so a value changed there shows here on
    // the next call.
    for (const auto& [key, value] : config.thresholds) thresholds.push_back(fmt::format("• {}: {}", host::title_case(key), value));
    embed.add_field("Action Thresholds", join(thresholds, "\n"), false);

    std::vector<std::string> whitelist;
    for (Snowflake id : config.whitelist) whitelist.push_back(whitelist_entry(guild, id));
    std::string listed = "No users whitelisted";
    if (!whitelist.empty()) {
        // Shows at most five entries, which keeps the field far below Discord's limit of 1024
        // characters. With 8 ids, five are listed, followed by "... and 3 more"; with exactly 5
        // there is no such line.
        const std::size_t shown = std::min<std::size_t>(whitelist.size(), 5);
        listed = join(std::vector<std::string>(whitelist.begin(), whitelist.begin() + static_cast<long>(shown)), "\n");
        if (whitelist.size() > shown) listed += fmt::format("\n... and {} more", whitelist.size() - shown);
    }
    // The title gives the full count, even when the list beneath it is cut short.
    embed.add_field(fmt::format("Whitelist ({} users)", whitelist.size()), listed, false);

    // Marks each setting as on or off instead of leaving out those that are off, so an
    // administrator sees what is not being watched.
    auto monitor = [](bool on, const char* label) { return std::string(on ? kSuccess : kFailure) + label; };
    const std::vector<std::string> monitoring{
        monitor(config.monitor_bots, "Bot Additions"),
        monitor(config.monitor_webhooks, "Webhook Creation"),
        monitor(config.monitor_integrations, "Integration Changes"),
        monitor(config.monitor_mentions, "Mass Mentions"),
        monitor(config.auto_recover, "Auto-Recovery"),
    };
    embed.add_field("Monitoring Settings", join(monitoring, "\n"), false);
    // Said only when the bot's memory of its guilds is not on its disk: protection goes on.
    if (const auto& trouble = backup_.history().trouble())
        embed.add_field("⚠️ History Not Written",
                        fmt::format("Since {}, what the bot notes (what was lost and is owed, the attacks, what was "
                                    "made again) cannot be written to its database: {}. It protects from what it "
                                    "holds in memory and writes it as soon as it can; a stop before then forgets it.",
                                    host::format_discord_time(host::time_point_at(trouble->since), 'R'),
                                    trouble->why),
                        false);
    // Nothing above suspends, so all fields show the settings as they stood at one moment, and the
    // config reference is not used after this point.
    co_await ctx->send(std::move(embed));
}

}  // namespace dovaraze
