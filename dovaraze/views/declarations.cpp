// The views' buttons, in the order they show, and the dialog's one input.
#include "dovaraze/views/views.hpp"

#include "host/embed.hpp"

namespace dovaraze {

using host::ButtonStyle;

// Fills three button views and one dialog with their controls as they are constructed. Each
// button() call ties a label and a style to the member function meant to handle the press, and the
// order of the calls is the order on screen. The dialog builds its input first, sets its limits
// and then adds it to the form.
MonitorsConfigView::MonitorsConfigView(DovaRaze& cog_, host::Snowflake guild_id_) : cog(cog_), guild_id(guild_id_) {
    button("Toggle Bot Monitoring", ButtonStyle::primary, &MonitorsConfigView::toggle_bots);
    button("Toggle Webhook Monitoring", ButtonStyle::primary, &MonitorsConfigView::toggle_webhooks);
    button("Toggle Integration Monitoring", ButtonStyle::primary, &MonitorsConfigView::toggle_integrations);
    button("Toggle Mention Monitoring", ButtonStyle::primary, &MonitorsConfigView::toggle_mentions);
    button("Save & Close", ButtonStyle::success, &MonitorsConfigView::save);
}

RecoveryConfigView::RecoveryConfigView(DovaRaze& cog_, host::Snowflake guild_id_) : cog(cog_), guild_id(guild_id_) {
    button("Toggle Auto-Recovery", ButtonStyle::primary, &RecoveryConfigView::toggle_auto_recover);
    button("Save & Close", ButtonStyle::success, &RecoveryConfigView::save);
}

// The context is moved into the member, so the body must not use ctx_ any more.
DovaRazeSetupView::DovaRazeSetupView(DovaRaze& cog_, host::ContextPtr ctx_) : cog(cog_), ctx(std::move(ctx_)) {
    button("Toggle Status", ButtonStyle::primary, &DovaRazeSetupView::toggle_status);
    button("Set Punishment", ButtonStyle::primary, &DovaRazeSetupView::set_punishment);
    button("Set Log Channel", ButtonStyle::primary, &DovaRazeSetupView::set_log_channel);
    button("Configure Monitors", ButtonStyle::primary, &DovaRazeSetupView::configure_monitors);
    button("Manage Whitelist", ButtonStyle::primary, &DovaRazeSetupView::manage_whitelist);
    button("Create Backup", ButtonStyle::success, &DovaRazeSetupView::create_backup);
    button("Toggle Backups", ButtonStyle::secondary, &DovaRazeSetupView::toggle_backups);
    button("Save & Close", ButtonStyle::danger, &DovaRazeSetupView::save_and_close);
}

PunishmentSelectModal::PunishmentSelectModal(DovaRazeSetupView& parent)
    : host::Modal(kTitle), parent_view(parent), punishment(std::make_shared<host::TextInput>("Punishment Type")) {
    // The input is held by shared pointer, so the one configured here is the same object that is
    // added to the form below.
    punishment->placeholder = "Enter: quarantine, kick, or ban";
    punishment->required = true;
    // The bounds follow the accepted words: "ban" has 3 letters, "kick" 4 and "quarantine" 10.
    punishment->min_length = 3;
    punishment->max_length = 10;
    add_text_input(punishment);
}

}  // namespace dovaraze
