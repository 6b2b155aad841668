// Switching protection on (with the external-app lockdown and the first backup) and off (after a
// typed confirmation).
#include "dovaraze/backup/backup.hpp"
#include "dovaraze/backup_format/backup_document.hpp"
#include "dovaraze/commands/answers.hpp"
#include "dovaraze/commands/commands.hpp"
#include "dovaraze/core/config_store.hpp"
#include "host/models.hpp"
#include "host/text.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace dovaraze {

namespace {

using namespace answers;

// How many roles a summary line names before it only counts the rest.
constexpr std::size_t kRolesNamed = 10;

// Names the first ten roles and counts the rest: 12 ids give ten mentions parted by commas and
// then " and 2 more". Exactly ten give no tail, and an empty list gives an empty string.
std::string role_mentions(const std::vector<Snowflake>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size() && i < kRolesNamed; ++i) {
        if (i) out += ", ";
        out += fmt::format("<@&{}>", ids[i]);
    }
    if (ids.size() > kRolesNamed) out += fmt::format(" and {} more", ids.size() - kRolesNamed);
    return out;
}

// The lockdown's line(s) of the summary: what the roles now hold, not what was hoped for.
std::string lockdown_lines(const LockdownResult& lockdown) {
    // Complete means no role was refused or failed, so a count of zero here says that no role held
    // the permission in the first place.
    if (lockdown.complete()) {
        if (lockdown.disabled_count == 0) return "• No role had external app permissions to disable";
        return "• Disabled external app permissions for all roles";
    }
    // Refused and failed roles are told as one group, refused first, because both still hold the
    // permission. With 3 disabled, 1 refused and 1 failed, the text says 3 roles were disabled and
    // 2 could not be.
    std::vector<Snowflake> left = lockdown.refused;
    left.insert(left.end(), lockdown.failed.begin(), lockdown.failed.end());
    std::string out;
    if (lockdown.disabled_count > 0)
        out = fmt::format("• Disabled external app permissions for {} roles\n", lockdown.disabled_count);
    out += fmt::format("• Could not disable external app permissions for {} roles: {}", left.size(),
                       role_mentions(left));
    return out;
}

}  // namespace

// The order matters: the flag is set and saved first, then the hook is told, then the roles are
// locked down, then the first backup is made, and the summary comes last because it reports on the
// earlier steps. A failed save, lockdown edit or backup is reported but does not switch protection
// off again.
host::Async<void> Commands::dovaraze_enable(host::ContextPtr ctx) {
    host::GuildPtr guild = ctx->guild;
    DovaRazeConfig& config = configs_.get_guild_config(guild->id);
    // Stops a repeated command before it calls the hook, edits roles or makes a backup a second
    // time.
    if (config.enabled) {
        co_await ctx->send(std::string(kWarning) + "DovaRaze protection is already enabled!");
        co_return;
    }
    config.enabled = true;
    const bool saved = co_await configs_.save_config(guild->id);
    // The hook may not have been set, and calling an empty std::function throws. It is called even
    // when the save failed, because the flag has been set in memory.
    if (protection_on_) protection_on_(guild);

    // A role that cannot be edited comes back in the result instead of as an exception, so one
    // refused role does not end the command here.
    const LockdownResult lockdown = co_await disable_external_app_permissions(guild);

    // The first backup records the roles as the lockdown left them.
    if (!std::filesystem::exists(backup_file_path(context_.folders.backups, guild->id)) && config.backups_enabled) {
        // Reached only when the guild has no backup file yet and automatic backups are on;
        // enabling again later keeps the backup that is there.
        co_await ctx->send(std::string(kBackingUp) + "Creating initial server backup...");
        const std::pair<bool, std::string> outcome = co_await backup_.create_backup(guild);
        if (outcome.first)
            co_await ctx->send(std::string(kSuccess) + "Initial backup created successfully!");
        else
            co_await ctx->send(std::string(kWarning) + "Failed to create initial backup. Please run " +
                               command_hint(*ctx, "dovaraze backup create") + " manually.");
    }

    host::Embed embed(std::string(kTitle) + "DovaRaze Protection Enabled",
                      "Your server is now protected against nuking attempts", host::Color::blue());
    embed.add_field("Actions Monitored",
                    "• Mass channel deletion\n"
                    "• Mass role deletion\n"
                    "• Mass member bans/kicks\n"
                    "• Unauthorized bot additions\n"
                    "• Suspicious webhook creation\n"
                    "• Mass mentions and @everyone/@here pings\n"
                    "• Mass permission changes (roles & channels)",
                    false);
    // Read after the waits: the summary tells the setting as it stands when it is sent.
    const std::string recovery = config.auto_recover ? "• Auto-recovery system enabled"
                                                     : "• Auto-recovery system is off: turn it on with " +
                                                           command_hint(*ctx, "dovaraze config recovery");
    // The lockdown text has no line break at its end, so the next bullet brings its own.
    embed.add_field("Security Measures Applied",
                    lockdown_lines(lockdown) + "\n• Enhanced monitoring activated\n" + recovery, false);
    embed.add_field("Next Steps",
                    "• Set a log channel: " + command_hint(*ctx, "dovaraze log #channel") +
                        "\n• Add trusted users to whitelist: " + command_hint(*ctx, "dovaraze whitelist add @user") +
                        "\n• Configure punishment: " +
                        command_hint(*ctx, "dovaraze punishment [quarantine|kick|ban]"),
                    false);
    add_not_saved(embed, saved);
    co_await ctx->send(std::move(embed));
}

// Asks for a typed confirmation before it touches the config. A timeout, a cancel or a refused
// reply all leave protection enabled; only "confirm" goes on to clear the flag and save.
host::Async<void> Commands::dovaraze_disable(host::ContextPtr ctx) {
    const Snowflake guild_id = ctx->guild->id;
    DovaRazeConfig& config = configs_.get_guild_config(guild_id);
    if (!config.enabled) {
        co_await ctx->send(std::string(kWarning) + "DovaRaze protection is already disabled!");
        co_return;
    }
    host::Embed prompt("<:warningcircle:1394409293532364900> Disable DovaRaze Protection?",
                       "Are you sure you want to disable DovaRaze protection? Your server will no longer be "
                       "protected against nuking attempts.",
                       host::Color::gold());
    prompt.add_field("Confirm", "Reply with `confirm` to disable protection, or `cancel` to keep it enabled.", false);
    co_await ctx->send(std::move(prompt));

    // The dialog puts each reply it takes to the settings gate again, so the right to change
    // settings has to hold when the member answers, not just when the command was typed.
    TypedDialog confirmation = dialog(ctx);
    std::vector<std::string> words{"confirm", "cancel"};
    // Case does not matter but spaces do: "CONFIRM" is taken, "confirm " with a trailing space is
    // not.
    const TypedDialog::Reply reply = co_await confirmation.next(kReplyTimeout, one_of(std::move(words)));
    // Tested before the missing message, so that a refusal ends without an answer and is not
    // reported as a timeout.
    if (reply.refused) co_return;
    if (!reply.message) {
        co_await ctx->send(std::string(kTimedOut) + "Confirmation timed out. DovaRaze protection remains enabled.");
        co_return;
    }
    // The filter lets through just two words, so whatever is not "confirm" here is "cancel". The
    // content is lower-cased again because the filter only tests it and does not change it.
    if (host::lower(reply.message->content) != "confirm") {
        co_await ctx->send(std::string(kSuccess) + "Operation cancelled. DovaRaze protection remains enabled.");
        co_return;
    }
    // This is still the reference taken before the prompt, so the config store must keep a guild's
    // entry in place while the dialog waits.
    config.enabled = false;
    const bool saved = co_await configs_.save_config(guild_id);
    host::Embed embed(std::string(kTitle) + "DovaRaze Protection Disabled",
                      "Server protection has been disabled. You can enable it again anytime.", host::Color::red());
    add_not_saved(embed, saved);
    co_await ctx->send(std::move(embed));
}

}  // namespace dovaraze
