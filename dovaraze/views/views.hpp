// The button views and the punishment dialog administrators configure protection with.
#pragma once
#include "host/commands.hpp"
#include "host/ui.hpp"

#include <memory>

namespace dovaraze {

class DovaRaze;
using host::InteractionPtr;

class MonitorsConfigView : public host::View {
public:
    MonitorsConfigView(DovaRaze& cog, host::Snowflake guild_id);

    host::Async<void> toggle_bots(InteractionPtr interaction, host::Button& button);
    host::Async<void> toggle_webhooks(InteractionPtr interaction, host::Button& button);
    host::Async<void> toggle_integrations(InteractionPtr interaction, host::Button& button);
    host::Async<void> toggle_mentions(InteractionPtr interaction, host::Button& button);
    host::Async<void> save(InteractionPtr interaction, host::Button& button);
    host::Async<void> update_message();
    host::Async<void> on_timeout() override;

    DovaRaze& cog;
    host::Snowflake guild_id;
};

class RecoveryConfigView : public host::View {
public:
    RecoveryConfigView(DovaRaze& cog, host::Snowflake guild_id);

    host::Async<void> toggle_auto_recover(InteractionPtr interaction, host::Button& button);
    host::Async<void> save(InteractionPtr interaction, host::Button& button);
    host::Async<void> update_message();
    host::Async<void> on_timeout() override;

    DovaRaze& cog;
    host::Snowflake guild_id;
};

class DovaRazeSetupView : public host::View {
public:
    DovaRazeSetupView(DovaRaze& cog, host::ContextPtr ctx);

    host::Async<void> setup_message();
    host::Embed get_setup_embed();
    host::Async<void> toggle_status(InteractionPtr interaction, host::Button& button);
    host::Async<void> set_punishment(InteractionPtr interaction, host::Button& button);
    host::Async<void> set_log_channel(InteractionPtr interaction, host::Button& button);
    host::Async<void> configure_monitors(InteractionPtr interaction, host::Button& button);
    host::Async<void> manage_whitelist(InteractionPtr interaction, host::Button& button);
    host::Async<void> create_backup(InteractionPtr interaction, host::Button& button);
    host::Async<void> toggle_backups(InteractionPtr interaction, host::Button& button);
    host::Async<void> save_and_close(InteractionPtr interaction, host::Button& button);
    host::Async<void> on_timeout() override;

    DovaRaze& cog;
    host::ContextPtr ctx;
};

class PunishmentSelectModal : public host::Modal {
public:
    static constexpr const char* kTitle = "Select Punishment Type";

    explicit PunishmentSelectModal(DovaRazeSetupView& parent_view);
    host::Async<void> on_submit(InteractionPtr interaction) override;

    DovaRazeSetupView& parent_view;
    std::shared_ptr<host::TextInput> punishment;
};

}  // namespace dovaraze
