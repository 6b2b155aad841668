// Button and dialog behaviour comes with the interactive views; until then a press is answered
// by nothing and the views only carry their declared buttons.
#include "dovaraze/views/views.hpp"

#include "host/embed.hpp"

namespace dovaraze {

// Supplies bodies for the handlers that the views' buttons point to, so that those member pointers
// have something to link to. Apart from get_setup_embed, the bodies are a lone co_return, which is
// what makes them coroutines: awaiting one finishes without touching the interaction, the settings
// or a message. The parameters have no names because nothing reads them.
host::Async<void> MonitorsConfigView::toggle_bots(InteractionPtr, host::Button&) { co_return; }
host::Async<void> MonitorsConfigView::toggle_webhooks(InteractionPtr, host::Button&) { co_return; }
host::Async<void> MonitorsConfigView::toggle_integrations(InteractionPtr, host::Button&) { co_return; }
host::Async<void> MonitorsConfigView::toggle_mentions(InteractionPtr, host::Button&) { co_return; }
// Does not call stop(), so pressing it does not end the view.
host::Async<void> MonitorsConfigView::save(InteractionPtr, host::Button&) { co_return; }
host::Async<void> MonitorsConfigView::update_message() { co_return; }
host::Async<void> MonitorsConfigView::on_timeout() { co_return; }

host::Async<void> RecoveryConfigView::toggle_auto_recover(InteractionPtr, host::Button&) { co_return; }
host::Async<void> RecoveryConfigView::save(InteractionPtr, host::Button&) { co_return; }
host::Async<void> RecoveryConfigView::update_message() { co_return; }
host::Async<void> RecoveryConfigView::on_timeout() { co_return; }

host::Async<void> DovaRazeSetupView::setup_message() { co_return; }
// A plain function, not a coroutine: it hands back a default embed by value, with no title or
// field set here.
host::Embed DovaRazeSetupView::get_setup_embed() { return host::Embed{}; }
host::Async<void> DovaRazeSetupView::toggle_status(InteractionPtr, host::Button&) { co_return; }
host::Async<void> DovaRazeSetupView::set_punishment(InteractionPtr, host::Button&) { co_return; }
host::Async<void> DovaRazeSetupView::set_log_channel(InteractionPtr, host::Button&) { co_return; }
host::Async<void> DovaRazeSetupView::configure_monitors(InteractionPtr, host::Button&) { co_return; }
host::Async<void> DovaRazeSetupView::manage_whitelist(InteractionPtr, host::Button&) { co_return; }
host::Async<void> DovaRazeSetupView::create_backup(InteractionPtr, host::Button&) { co_return; }
host::Async<void> DovaRazeSetupView::toggle_backups(InteractionPtr, host::Button&) { co_return; }
host::Async<void> DovaRazeSetupView::save_and_close(InteractionPtr, host::Button&) { co_return; }
host::Async<void> DovaRazeSetupView::on_timeout() { co_return; }

// The typed text is not read, so submitting the form leaves the punishment setting as it was.
host::Async<void> PunishmentSelectModal::on_submit(InteractionPtr) { co_return; }

}  // namespace dovaraze
