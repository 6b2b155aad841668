// The part the panels stand on, the texts they share with the commands that open them, and who
// may drive a panel.
#include "dovaraze/views/views.hpp"

#include "dovaraze/backup/backup.hpp"
#include "dovaraze/backup_format/backup_document.hpp"
#include "dovaraze/core/config_store.hpp"
#include "dovaraze/enforcement/settings_gate.hpp"
#include "host/models.hpp"

#include <fmt/format.h>

#include <optional>

namespace dovaraze {

std::string administrator_refusal() {
    return fmt::format("{} You need the Administrator permission to use this panel.", kWarningMark);
}

std::string mark(bool on) { return on ? kCheckMark : kCloseMark; }

std::string monitoring_lines(const DovaRazeConfig& config) {
    return mark(config.monitor_bots) + " Bot Additions\n" + mark(config.monitor_webhooks) + " Webhook Creation\n" +
           mark(config.monitor_integrations) + " Integration Changes\n" + mark(config.monitor_mentions) +
           " Mass Mentions";
}

std::string recovery_line(const DovaRazeConfig& config) { return mark(config.auto_recover) + " Auto-Recovery"; }

host::Embed monitors_embed(const DovaRazeConfig& config) {
    host::Embed embed(std::string(kFireball) + " DovaRaze Monitor Configuration",
                      "Select what actions to monitor for suspicious behavior", host::Color::blue());
    embed.add_field("Current Settings", monitoring_lines(config), false);
    embed.add_field("Instructions", "Click the buttons below to toggle different monitoring options", false);
    return embed;
}

host::Embed recovery_embed(const DovaRazeConfig& config) {
    host::Embed embed(std::string(kFireball) + " DovaRaze Recovery Configuration",
                      "Configure how the bot responds after detecting an attack", host::Color::blue());
    embed.add_field("Current Settings", recovery_line(config), false);
    embed.add_field("What is Auto-Recovery?",
                    "When enabled, the bot will automatically try to restore deleted channels and roles from the "
                    "latest backup when an attack is detected.",
                    false);
    embed.add_field("Instructions", "Click the buttons below to toggle recovery options", false);
    return embed;
}

// ---------------------------------------------------------------- Views

Views::Views(const Context& context, ConfigStore& configs, Backup& backup, SettingsGate& gate)
    : context_(context), configs_(configs), backup_(backup), gate_(gate) {}

// Hands out a reference into the store, not a copy. A change made through it reaches the disk only
// when save_config is called for the same guild.
DovaRazeConfig& Views::get_guild_config(Snowflake guild_id) { return configs_.get_guild_config(guild_id); }

host::Async<bool> Views::save_config(Snowflake guild_id) { co_return co_await configs_.save_config(guild_id); }

host::Async<std::pair<bool, std::string>> Views::create_backup(host::GuildPtr guild) {
    co_return co_await backup_.create_backup(std::move(guild));
}

std::filesystem::path Views::backup_file(Snowflake guild_id) const {
    return backup_file_path(context_.folders.backups, guild_id);
}

// Reaches a verdict first and answers afterwards: an empty refusal means admitted, and a refused
// press gets its private answer before false is returned. The parameters are taken by value
// because the coroutine still needs them after its waits.
host::Async<bool> Views::admit(InteractionPtr interaction, Snowflake opener, std::string what, Change change) {
    std::string refusal;
    // Filled only when the gate finds the member not trusted or not the owner. Other members'
    // presses and those without Administrator are refused without a report.
    std::optional<SettingsGate::Access> reported;
    host::MemberPtr member = interaction->member();
    host::GuildPtr guild = interaction->guild();
    // The opener is compared first, so another member gets this text whatever permissions they
    // hold, and the gate is not asked about them.
    if (!interaction->user || interaction->user->id != opener) {
        refusal = std::string(kWarningMark) + " Only the member who opened this panel can use it.";
    } else if (!member || !guild) {
        refusal = administrator_refusal();
    } else {
        // Asked at each press and not just when the panel is opened, because a member's standing
        // can change while the panel is up.
        const SettingsGate::Access verdict = gate_.access(*guild, member.get(), change);
        // A new verdict needs a case of its own here, since one that leaves the refusal empty
        // counts as admitted.
        switch (verdict) {
        case SettingsGate::Access::granted:
            break;
        case SettingsGate::Access::not_administrator:
            refusal = administrator_refusal();
            break;
        case SettingsGate::Access::not_trusted:
        case SettingsGate::Access::not_owner:
            refusal = SettingsGate::refusal(verdict);
            reported = verdict;
            break;
        }
    }
    // An admitted press is left unanswered here, so that the control's own handler can still give
    // the interaction its first response.
    if (refusal.empty()) co_return true;
    // The protection may be unloaded while the answer is on its way.
    const std::weak_ptr<const bool> alive = alive_;
    co_await interaction->response().send_message(host::MessageSend(std::move(refusal)), true);
    // alive is a local copy, so testing it does not touch this object, which may be gone after the
    // wait; gate_ is read only once the test has passed.
    if (reported && !alive.expired())
        co_await gate_.report(guild, interaction->user, std::move(what), interaction->channel_id.value_or(0),
                              *reported);
    co_return false;
}

// ---------------------------------------------------------------- Panel

Panel::Panel(Views& cog_, Snowflake opener_, host::Duration timeout, std::string name)
    : host::View(timeout), cog(cog_), opener(opener_), alive_(cog_.lifetime()), name_(std::move(name)) {}

// A missing item and one that is not a button both fail the cast and get the general wording, such
// as "a button of the setup panel".
std::string Panel::control_name(const host::Interaction& interaction) const {
    const auto* button = dynamic_cast<const host::Button*>(find_item(interaction.custom_id()));
    if (!button) return "a button of " + name_;
    return "the \"" + button->label + "\" button of " + name_;
}

Change Panel::change_of(const host::Interaction&) const { return Change::settings; }

// The latest result replaces the earlier one: a failed write followed by a successful one leaves
// settings_on_disk true.
host::Async<bool> Panel::save_settings(Snowflake guild_id) {
    on_disk_ = co_await cog.save_config(guild_id);
    co_return on_disk_;
}

host::Async<bool> Panel::interaction_check(InteractionPtr interaction) {
    // Left unanswered after an unload, like a press on a panel that has ended.
    if (!cog_alive()) co_return false;
    // Both values are worked out before the interaction is moved into admit. The order in which
    // arguments are evaluated is not fixed, so reading it inside that call could find it already
    // empty.
    std::string what = control_name(*interaction);
    const Change change = change_of(*interaction);
    co_return co_await cog.admit(std::move(interaction), opener, std::move(what), change);
}

host::Async<void> Panel::on_timeout() { co_await show_disabled(); }

host::Async<void> Panel::show_disabled() {
    if (!message) co_return;
    for (const auto& item : children()) item->disabled = true;
    host::MessageEdit edit;
    // shared_from_this works only while a shared_ptr owns the panel, so panels must be created
    // that way.
    edit.view = shared_from_this();
    co_await message->edit(std::move(edit));
}

}  // namespace dovaraze
