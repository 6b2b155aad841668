// The form the setup panel's "Set Punishment" button opens.
#include "dovaraze/views/views.hpp"

#include "host/models.hpp"
#include "host/text.hpp"

#include <array>
#include <utility>

namespace dovaraze {

namespace {

// Asks for a punishment by name in a one-field form and applies it to the setup panel that opened
// it. A submission is first admitted by interaction_check; on_submit then looks the lowercased
// text up in kChoices, stores it in the panel's config, saves, answers and redraws the panel.
struct PunishmentChoice {
    const char* value;
    const char* description;
};

// The names are repeated in the placeholder, the length bounds and the refusal text below, so a
// new choice must be added there too.
constexpr std::array<PunishmentChoice, 3> kChoices{{
    {"quarantine", "Users will have their roles removed and a quarantine role applied"},
    {"kick", "Users will be kicked from the server"},
    {"ban", "Users will be banned from the server"},
}};

}  // namespace

PunishmentSelectModal::PunishmentSelectModal(DovaRazeSetupView& parent)
    : host::Modal(kTitle), parent_view(parent), punishment(std::make_shared<host::TextInput>("Punishment Type")) {
    punishment->placeholder = "Enter: quarantine, kick, or ban";
    punishment->required = true;
    punishment->min_length = 3;
    punishment->max_length = 10;
    add_text_input(punishment);
    // The form may be submitted after the panel has ended; the panel must outlive it.
    keep_parent_ = std::static_pointer_cast<DovaRazeSetupView>(parent.weak_from_this().lock());
}

host::Async<bool> PunishmentSelectModal::interaction_check(InteractionPtr interaction) {
    // Tested first, because the next line already reaches through the cog.
    if (!parent_view.cog_alive()) co_return false;
    co_return co_await parent_view.cog.admit(std::move(interaction), parent_view.opener,
                                             std::string("the \"") + kTitle + "\" form of the setup panel");
}

host::Async<void> PunishmentSelectModal::on_submit(InteractionPtr interaction) {
    std::string value = host::lower(punishment->value);
    // Points into the constant table, so it stays valid across the waits below.
    const PunishmentChoice* choice = nullptr;
    for (const auto& c : kChoices)
        if (value == c.value) choice = &c;
    if (!choice) {
        co_await interaction->response().send_message(
            std::string(kWarningMark) +
                " Invalid punishment type. Please use one of: `quarantine`, `kick`, `ban`",
            true);
        co_return;
    }

    DovaRazeSetupView& view = parent_view;
    // Set before saving, since save_settings is given just the guild's id. If the write fails the
    // new value stays in config, and the answer says it was not saved.
    view.config.punishment = value;
    const bool saved = co_await view.save_settings(view.guild->id);

    host::Embed embed(std::string(kFireball) + " DovaRaze Punishment Updated",
                      "Punishment type set to: **" + value + "**", host::Color::blue());
    embed.add_field("Description", choice->description, false);
    add_not_saved(embed, saved);
    co_await interaction->response().send_message(host::MessageSend(std::move(embed)), true);

    co_await view.refresh();
}

}  // namespace dovaraze
