// The button panels and the punishment dialog administrators configure protection with, and the
// part they are all built on: the guild's live settings, their saving, the backups and who may
// press (the settings gate decides).
#pragma once
#include "dovaraze/backup/backup.hpp"
#include "dovaraze/core/config.hpp"
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/marks.hpp"
#include "dovaraze/core/not_saved.hpp"
#include "dovaraze/core/typed_dialog.hpp"
#include "dovaraze/enforcement/settings_gate.hpp"
#include "host/commands.hpp"
#include "host/embed.hpp"
#include "host/ui.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace dovaraze {

class ConfigStore;
class Backup;
using host::InteractionPtr;

// The refusal a member gets who no longer holds Administrator.
std::string administrator_refusal();
// The check mark when on, the close mark when off.
std::string mark(bool on);
// The four monitoring lines ("<mark> Bot Additions", ...), joined by line feeds.
std::string monitoring_lines(const DovaRazeConfig& config);
// "<mark> Auto-Recovery".
std::string recovery_line(const DovaRazeConfig& config);
// The panels' renderings, which the commands that open them send as their first.
host::Embed monitors_embed(const DovaRazeConfig& config);
host::Embed recovery_embed(const DovaRazeConfig& config);

// What the panels use of the protection: one per protection object.
class Views {
public:
    Views(const Context& context, ConfigStore& configs, Backup& backup, SettingsGate& gate);

    DovaRazeConfig& get_guild_config(Snowflake guild_id);
    // False when the file could not be written (logged): the answer must then say so.
    host::Async<bool> save_config(Snowflake guild_id);
    // (true, the file's path) or (false, the error's text).
    host::Async<std::pair<bool, std::string>> create_backup(host::GuildPtr guild);
    // Protection was just turned on in the guild: whoever goes on with what it was owed is told.
    void protection_turned_on(host::GuildPtr guild) {
        if (protection_on_) protection_on_(std::move(guild));
    }
    void set_protection_on(std::function<void(host::GuildPtr)> hook) { protection_on_ = std::move(hook); }
    std::filesystem::path backup_file(Snowflake guild_id) const;
    host::Bot& bot() const { return context_.bot; }
    const std::optional<Snowflake>& APP_ID() const { return context_.app_id; }
    const Context& context() const { return context_; }
    SettingsGate& gate() const { return gate_; }

    // Whether a press or submission comes from the member who opened the panel and who may still
    // make `change`: the owner, or for settings a whitelisted member holding Administrator. Anyone
    // else is told so privately, and an administrator refused is reported for `what` (the
    // control, as the report names it). Settings that switch protection off must never be
    // reachable by a member the protection watches, nor trust by anyone but the owner.
    host::Async<bool> admit(InteractionPtr interaction, Snowflake opener, std::string what,
                            Change change = Change::settings);

    // Expires with this part. Panels live on in the host's store after the extension is unloaded,
    // and must not touch the protection object once it is gone.
    std::weak_ptr<const bool> lifetime() const { return alive_; }

private:
    const Context& context_;
    ConfigStore& configs_;
    Backup& backup_;
    SettingsGate& gate_;
    std::function<void(host::GuildPtr)> protection_on_;
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

// A panel only its opener can drive, while the settings gate admits them; its buttons are
// disabled and shown so at the time-out.
class Panel : public host::View {
public:
    // `name`: how reports of refused presses name the panel ("the setup panel").
    Panel(Views& cog, Snowflake opener, host::Duration timeout, std::string name);

    host::Async<bool> interaction_check(InteractionPtr interaction) override;
    host::Async<void> on_timeout() override;

    Views& cog;
    // Who opened the panel: the only member whose presses it obeys.
    Snowflake opener;
    // The message that shows the panel; none until its creator sends it.
    host::MessagePtr message;

    // Whether the protection object the panel works on still stands.
    bool cog_alive() const { return !alive_.expired(); }
    // The pressed control as a report names it: "the "Save & Close" button of the setup panel".
    std::string control_name(const host::Interaction& interaction) const;
    // What the pressed control changes; a panel whose controls change who is trusted says so.
    virtual Change change_of(const host::Interaction& interaction) const;

    // Writes the guild's settings after a change made through this panel; false when the write
    // failed. Each write holds every setting, so the last one tells whether they are all on disk.
    host::Async<bool> save_settings(Snowflake guild_id);
    // Whether the panel's last write succeeded (true before any): its closing answer says so.
    bool settings_on_disk() const { return on_disk_; }

protected:
    // Disables every button and replaces the panel's components, keeping its embed.
    host::Async<void> show_disabled();

private:
    std::weak_ptr<const bool> alive_;
    std::string name_;
    bool on_disk_ = true;
};

class MonitorsConfigView : public Panel {
public:
    MonitorsConfigView(Views& cog, Snowflake guild_id, Snowflake opener);

    host::Async<void> toggle_bots(InteractionPtr interaction, host::Button& button);
    host::Async<void> toggle_webhooks(InteractionPtr interaction, host::Button& button);
    host::Async<void> toggle_integrations(InteractionPtr interaction, host::Button& button);
    host::Async<void> toggle_mentions(InteractionPtr interaction, host::Button& button);
    host::Async<void> save(InteractionPtr interaction, host::Button& button);
    host::Async<void> update_message();

    Snowflake guild_id;

private:
    host::Async<void> toggle(InteractionPtr interaction, bool DovaRazeConfig::*flag);
};

class RecoveryConfigView : public Panel {
public:
    RecoveryConfigView(Views& cog, Snowflake guild_id, Snowflake opener);

    host::Async<void> toggle_auto_recover(InteractionPtr interaction, host::Button& button);
    host::Async<void> save(InteractionPtr interaction, host::Button& button);
    host::Async<void> update_message();

    Snowflake guild_id;
};

// The all-in-one panel a host opens from a command invoked in a guild; its dialogs take replies
// from that command's author in that command's channel.
class DovaRazeSetupView : public Panel {
public:
    // Throws std::invalid_argument for a context without a guild or author.
    DovaRazeSetupView(Views& cog, host::ContextPtr ctx);

    host::Async<void> setup_message();
    host::Embed get_setup_embed() const;
    host::Async<void> toggle_status(InteractionPtr interaction, host::Button& button);
    host::Async<void> set_punishment(InteractionPtr interaction, host::Button& button);
    host::Async<void> set_log_channel(InteractionPtr interaction, host::Button& button);
    host::Async<void> configure_monitors(InteractionPtr interaction, host::Button& button);
    host::Async<void> manage_whitelist(InteractionPtr interaction, host::Button& button);
    host::Async<void> create_backup(InteractionPtr interaction, host::Button& button);
    host::Async<void> toggle_backups(InteractionPtr interaction, host::Button& button);
    host::Async<void> save_and_close(InteractionPtr interaction, host::Button& button);
    // Shows the current settings on the panel; the panel must have been sent.
    host::Async<void> refresh();
    // The whitelist control changes who is trusted; every other one, settings.
    Change change_of(const host::Interaction& interaction) const override;

    host::ContextPtr ctx;
    host::GuildPtr guild;
    DovaRazeConfig& config;

private:
    // A typed dialog with the command's author in the command's channel for `what` (as reports
    // name it); each reply is taken only while its author may still make `change`.
    TypedDialog dialog(std::string what, Change change = Change::settings);
    // The author check of the panel's dialogs: false, without a word, once the protection is gone.
    host::Async<bool> admit_reply(host::MessagePtr reply, std::string what, Change change);
    // One reply to the whitelist dialog; false when it ends the dialog.
    host::Async<bool> whitelist_reply(host::MessagePtr reply);

    // The custom id of the "Manage Whitelist" button.
    std::string whitelist_control_;
};

class PunishmentSelectModal : public host::Modal {
public:
    static constexpr const char* kTitle = "Select Punishment Type";

    explicit PunishmentSelectModal(DovaRazeSetupView& parent_view);
    host::Async<bool> interaction_check(InteractionPtr interaction) override;
    host::Async<void> on_submit(InteractionPtr interaction) override;

    DovaRazeSetupView& parent_view;
    std::shared_ptr<host::TextInput> punishment;

private:
    std::shared_ptr<DovaRazeSetupView> keep_parent_;
};

}  // namespace dovaraze
