// The setup panel: its embed, its sending and refresh, and the buttons that switch protection and
// backups, make a backup, open the monitor panel and close it.
#include "dovaraze/backup_format/backup_document.hpp"
#include "dovaraze/views/views.hpp"

#include "host/models.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>

using namespace std::chrono_literals;

namespace dovaraze {

using host::ButtonStyle;

namespace {

// Shows the setup panel and carries out its buttons. setup_message() must come first, since it
// keeps the sent message that refresh() edits. The toggles change config before they wait for the
// save, answer the press with the outcome, and then redraw the panel from the current settings.
// Monitors and punishment are handed on to a view and a form of their own. The panel's
// construction begins with this check, which throws if the context, its guild or its author is
// missing.
Snowflake author_id(const host::ContextPtr& ctx) {
    if (!ctx || !ctx->guild || !ctx->author) throw std::invalid_argument("the setup panel needs a command in a guild");
    return ctx->author->id;
}

std::string punishment_text(const std::string& punishment) {
    if (punishment == "quarantine") return "🔒 Quarantine";
    if (punishment == "kick") return "👢 Kick";
    if (punishment == "ban") return "🔨 Ban";
    // A stored value that is none of the three is shown as such and does not stop the panel from
    // being drawn.
    return "Unknown";
}

}  // namespace

// The order matters: author_id reads ctx_ while building the base, before it is moved into ctx;
// guild then comes from ctx, and config from guild. The members must stay declared in that order.
DovaRazeSetupView::DovaRazeSetupView(Views& cog_, host::ContextPtr ctx_)
    : Panel(cog_, author_id(ctx_), 300s, "the setup panel"),
      ctx(std::move(ctx_)),
      guild(ctx->guild),
      config(cog.get_guild_config(guild->id)) {
    button("Toggle Status", ButtonStyle::primary, &DovaRazeSetupView::toggle_status);
    button("Set Punishment", ButtonStyle::primary, &DovaRazeSetupView::set_punishment);
    button("Set Log Channel", ButtonStyle::primary, &DovaRazeSetupView::set_log_channel);
    button("Configure Monitors", ButtonStyle::primary, &DovaRazeSetupView::configure_monitors);
    // The button's id is kept so that change_of can tell a whitelist press, which counts as a
    // change of trust, from the other buttons.
    whitelist_control_ =
        button("Manage Whitelist", ButtonStyle::primary, &DovaRazeSetupView::manage_whitelist).custom_id;
    button("Create Backup", ButtonStyle::success, &DovaRazeSetupView::create_backup);
    button("Toggle Backups", ButtonStyle::secondary, &DovaRazeSetupView::toggle_backups);
    button("Save & Close", ButtonStyle::danger, &DovaRazeSetupView::save_and_close);
}

Change DovaRazeSetupView::change_of(const host::Interaction& interaction) const {
    return interaction.custom_id() == whitelist_control_ ? Change::trust : Change::settings;
}

host::Async<void> DovaRazeSetupView::setup_message() {
    host::MessageSend send(get_setup_embed());
    // shared_from_this needs the panel to be owned by a shared_ptr already, so it cannot be sent
    // from its own constructor.
    message = co_await ctx->send(std::move(send), shared_from_this());
}

host::Embed DovaRazeSetupView::get_setup_embed() const {
    host::Embed embed(std::string(kFireball) + " DovaRaze Protection Setup",
                      "Configure protection for your server against nuking attempts", host::Color::blue());
    embed.add_field("Status", config.enabled ? mark(true) + " Enabled" : mark(false) + " Disabled", true);
    embed.add_field("Punishment", punishment_text(config.punishment), true);

    std::string log_channel = "Not Set";
    // No ID and an ID of 0 both read "Not Set"; an ID the guild no longer resolves, such as that
    // of a deleted channel, reads "Invalid Channel".
    if (config.log_channel_id && *config.log_channel_id != 0) {
        auto channel = guild->get_channel(*config.log_channel_id);
        log_channel = channel ? channel->mention() : "Invalid Channel";
    }
    embed.add_field("Log Channel", log_channel, true);
    embed.add_field("Monitoring Settings", monitoring_lines(config) + "\n" + recovery_line(config), false);
    embed.add_field("Whitelist", fmt::format("{} users whitelisted", config.whitelist.size()), true);

    std::error_code ec;
    // The overload with an error code does not throw: if the file system cannot tell, the result
    // is false and the panel shows "No".
    bool exists = std::filesystem::exists(cog.backup_file(guild->id), ec);
    embed.add_field("Backups",
                    "Status: " + (config.backups_enabled ? mark(true) + " Enabled" : mark(false) + " Disabled") +
                        "\nExists: " + (exists ? mark(true) + " Yes" : mark(false) + " No"),
                    true);
    embed.set_footer("Use the buttons below to configure DovaRaze protection");
    return embed;
}

host::Async<void> DovaRazeSetupView::refresh() {
    // Calling this before setup_message() has stored a message is a programming error, so it
    // throws rather than returning quietly.
    if (!message) throw std::logic_error("the setup panel was never sent");
    host::MessageEdit edit;
    edit.embeds = std::vector<host::Embed>{get_setup_embed()};
    edit.view = shared_from_this();
    co_await message->edit(std::move(edit));
}

host::Async<void> DovaRazeSetupView::configure_monitors(InteractionPtr interaction, host::Button&) {
    // Opened in the name of whoever pressed the button, taken from the interaction and not from
    // the command.
    auto view = std::make_shared<MonitorsConfigView>(cog, guild->id, interaction->user->id);
    host::MessageSend send(monitors_embed(config));
    co_await interaction->response().send_message(std::move(send), true, view);
    // Known only once the answer is out. Until it is set, the monitor panel's update_message()
    // returns without redrawing.
    view->message = co_await interaction->original_response();
}

host::Async<void> DovaRazeSetupView::save_and_close(InteractionPtr interaction, host::Button&) {
    // Every change was written when it was made; this tells whether the last write held.
    co_await interaction->response().send_message(confirm_saved("DovaRaze setup completed!", settings_on_disk()),
                                                  true);
    stop();
}

// ---------------------------------------------------------------- toggles and backup

host::Async<void> DovaRazeSetupView::toggle_status(InteractionPtr interaction, host::Button&) {
    config.enabled = !config.enabled;
    const bool saved = co_await save_settings(guild->id);
    // Read again after the wait, because a second press during the save may have flipped it back.
    // Protection is turned on even if the write failed, since the setting in memory holds.
    if (config.enabled) cog.protection_turned_on(guild);
    if (config.enabled) {
        std::error_code ec;
        bool backup_exists = std::filesystem::exists(cog.backup_file(guild->id), ec);
        // A first backup is made only if none exists and backups are enabled; otherwise the press
        // gets a plain confirmation.
        if (!backup_exists && config.backups_enabled) {
            // Answered before the work starts, as a backup may take a while; what follows goes out
            // as followups, because the press has had its one response.
            co_await interaction->response().send_message("📦 Creating initial server backup...", true);
            auto result = co_await cog.create_backup(guild);
            std::string outcome = result.first
                                      ? std::string(kCheckMark) + " Initial backup created successfully!"
                                      : std::string(kWarningMark) + " Failed to create initial backup.";
            co_await interaction->followup().send(std::move(outcome), true);
            // The backup messages say nothing about the settings, so a failed save gets a message
            // of its own here.
            if (!saved)
                co_await interaction->followup().send(not_saved_warning(), true);
        } else {
            co_await interaction->response().send_message(confirm_saved("DovaRaze protection enabled!", saved), true);
        }
    } else if (saved) {
        co_await interaction->response().send_message(std::string(kCloseMark) + " DovaRaze protection disabled!",
                                                      true);
    } else {
        co_await interaction->response().send_message(confirm_saved("DovaRaze protection disabled!", false), true);
    }
    co_await refresh();
}

host::Async<void> DovaRazeSetupView::toggle_backups(InteractionPtr interaction, host::Button&) {
    config.backups_enabled = !config.backups_enabled;
    const bool saved = co_await save_settings(guild->id);
    // Taken from config after the save, so the text tells the state as it is now, even if another
    // press came in between.
    std::string status = config.backups_enabled ? "enabled" : "disabled";
    co_await interaction->response().send_message(confirm_saved("Automatic backups are now " + status + ".", saved),
                                                  true);
    co_await refresh();
}

host::Async<void> DovaRazeSetupView::create_backup(InteractionPtr interaction, host::Button&) {
    co_await interaction->response().send_message("📦 Creating server backup... This may take a moment.", true);
    auto result = co_await cog.create_backup(guild);
    bool success = result.first;
    // Has two meanings: the path of the backup after a success, the reason after a failure, which
    // is why it is put into the error text below.
    const std::string& backup_path = result.second;
    if (!success) {
        co_await interaction->followup().send(std::string(kCloseMark) + " Failed to create backup: " + backup_path,
                                              true);
        // Leaves without a redraw, unlike a success, after which the panel's "Exists" line may
        // have changed.
        co_return;
    }
    host::Embed embed(std::string(kCheckMark) + " Server Backup Created",
                      "A backup of your server configuration has been created.", host::Color::blue());
    embed.add_field("Timestamp", backup_time_text(backup_path), true);
    embed.add_field("Size", backup_size_text(backup_path), true);
    co_await interaction->followup().send(host::MessageSend(std::move(embed)), true);
    co_await refresh();
}

// ---------------------------------------------------------------- punishment

host::Async<void> DovaRazeSetupView::set_punishment(InteractionPtr interaction, host::Button&) {
    // The form writes to this panel directly and redraws it after a valid submission, so no
    // refresh is needed here.
    auto modal = std::make_shared<PunishmentSelectModal>(*this);
    co_await interaction->response().send_modal(modal);
}

}  // namespace dovaraze
