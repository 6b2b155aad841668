// The monitor and recovery panels: each press flips one setting, saves it and redraws the panel.
#include "dovaraze/views/views.hpp"

#include "host/models.hpp"

using namespace std::chrono_literals;

namespace dovaraze {

using host::ButtonStyle;

namespace {

// Redraws a panel from the guild's settings as they are now; nothing before the panel is sent.
host::Async<void> redraw(host::View& view, const host::MessagePtr& message, host::Embed embed) {
    if (!message) co_return;
    host::MessageEdit edit;
    edit.embeds = std::vector<host::Embed>{std::move(embed)};
    edit.view = view.shared_from_this();
    co_await message->edit(std::move(edit));
}

// A press is acknowledged without a word, unless the flip could not be written: then the presser
// is told, privately, that it will not outlive a restart.
host::Async<void> answer_toggle(host::Interaction& interaction, bool saved) {
    if (saved)
        co_await interaction.response().defer();
    else
        co_await interaction.response().send_message(not_saved_warning(), true);
}

// What "Save & Close" answers: the settings were written as they changed, unless the last write
// failed, which it must not hide.
std::string closing_answer(std::string_view saved_text, bool on_disk) {
    if (on_disk) return std::string(kCheckMark) + " " + std::string(saved_text);
    return not_saved_warning();
}

}  // namespace

// ---------------------------------------------------------------- monitors

MonitorsConfigView::MonitorsConfigView(Views& cog_, Snowflake guild_id_, Snowflake opener_)
    : Panel(cog_, opener_, 60s, "the monitor panel"), guild_id(guild_id_) {
    button("Toggle Bot Monitoring", ButtonStyle::primary, &MonitorsConfigView::toggle_bots);
    button("Toggle Webhook Monitoring", ButtonStyle::primary, &MonitorsConfigView::toggle_webhooks);
    button("Toggle Integration Monitoring", ButtonStyle::primary, &MonitorsConfigView::toggle_integrations);
    button("Toggle Mention Monitoring", ButtonStyle::primary, &MonitorsConfigView::toggle_mentions);
    button("Save & Close", ButtonStyle::success, &MonitorsConfigView::save);
}

host::Async<void> MonitorsConfigView::toggle(InteractionPtr interaction, bool DovaRazeConfig::*flag) {
    // Flipped before the first wait, so presses arriving together each count once.
    DovaRazeConfig& config = cog.get_guild_config(guild_id);
    config.*flag = !(config.*flag);
    const bool saved = co_await save_settings(guild_id);
    co_await answer_toggle(*interaction, saved);
    co_await update_message();
}

host::Async<void> MonitorsConfigView::toggle_bots(InteractionPtr interaction, host::Button&) {
    co_await toggle(std::move(interaction), &DovaRazeConfig::monitor_bots);
}
host::Async<void> MonitorsConfigView::toggle_webhooks(InteractionPtr interaction, host::Button&) {
    co_await toggle(std::move(interaction), &DovaRazeConfig::monitor_webhooks);
}
host::Async<void> MonitorsConfigView::toggle_integrations(InteractionPtr interaction, host::Button&) {
    co_await toggle(std::move(interaction), &DovaRazeConfig::monitor_integrations);
}
host::Async<void> MonitorsConfigView::toggle_mentions(InteractionPtr interaction, host::Button&) {
    co_await toggle(std::move(interaction), &DovaRazeConfig::monitor_mentions);
}

host::Async<void> MonitorsConfigView::save(InteractionPtr interaction, host::Button&) {
    co_await interaction->response().send_message(closing_answer("Monitor settings saved!", settings_on_disk()), true);
    stop();
}

host::Async<void> MonitorsConfigView::update_message() {
    if (!message) co_return;
    co_await redraw(*this, message, monitors_embed(cog.get_guild_config(guild_id)));
}

// ---------------------------------------------------------------- recovery

RecoveryConfigView::RecoveryConfigView(Views& cog_, Snowflake guild_id_, Snowflake opener_)
    : Panel(cog_, opener_, 60s, "the recovery panel"), guild_id(guild_id_) {
    button("Toggle Auto-Recovery", ButtonStyle::primary, &RecoveryConfigView::toggle_auto_recover);
    button("Save & Close", ButtonStyle::success, &RecoveryConfigView::save);
}

host::Async<void> RecoveryConfigView::toggle_auto_recover(InteractionPtr interaction, host::Button&) {
    DovaRazeConfig& config = cog.get_guild_config(guild_id);
    config.auto_recover = !config.auto_recover;
    const bool saved = co_await save_settings(guild_id);
    co_await answer_toggle(*interaction, saved);
    co_await update_message();
}

host::Async<void> RecoveryConfigView::save(InteractionPtr interaction, host::Button&) {
    co_await interaction->response().send_message(closing_answer("Recovery settings saved!", settings_on_disk()),
                                                  true);
    stop();
}

host::Async<void> RecoveryConfigView::update_message() {
    if (!message) co_return;
    co_await redraw(*this, message, recovery_embed(cog.get_guild_config(guild_id)));
}

}  // namespace dovaraze
