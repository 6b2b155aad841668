// Choosing the role quarantined members get, and setting its channel overwrites up on request.
#include "dovaraze/commands/answers.hpp"
#include "dovaraze/commands/commands.hpp"
#include "dovaraze/core/config_store.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "host/models.hpp"
#include "host/text.hpp"

#include <fmt/format.h>

namespace dovaraze {

namespace {

using namespace answers;

// Why a role cannot serve as the quarantine role, or none when it can. A quarantine takes every
// other role and gives this one, so it must not be one every member already holds, one Discord
// will not let the bot give, or one that hands the offender back full control.
std::optional<std::string> unsuitable(const host::Role& role, const host::Member* me) {
    // The checks run in order and the first that applies gives the text, so a role with several
    // faults is refused for one of them.
    if (role.is_default())
        return std::string(kWarning) + "The @everyone role cannot be the quarantine role: every member holds it!";
    if (role.managed)
        return std::string(kWarning) + role.mention() +
               " is managed by an integration and cannot be the quarantine role!";
    if (role.permissions.administrator())
        return std::string(kWarning) + role.mention() +
               " has the Administrator permission and cannot be the quarantine role!";
    // Without the bot's own member there is no top role to compare with, and the role is refused.
    host::RolePtr top = me ? me->top_role() : nullptr;
    // Equal counts as too high: the bot's own highest role is refused too, and only one strictly
    // below it passes.
    if (!top || *top <= role)
        return std::string(kWarning) + "The quarantine role must be below my highest role in the hierarchy!";
    return std::nullopt;
}

}  // namespace

// Without a role it reports the current one. With a role it works in two stages: first the role is
// checked, stored and saved, then a typed question decides whether its channel overwrites are set
// up as well.
host::Async<void> Commands::dovaraze_quarantine(host::ContextPtr ctx, std::optional<host::RolePtr> role) {
    host::GuildPtr guild = ctx->guild;
    DovaRazeConfig& config = configs_.get_guild_config(guild->id);

    if (!role) {
        if (config.quarantine_role_id && *config.quarantine_role_id != 0) {
            // The stored id may belong to a role that is gone, which is told apart from having no
            // role set at all.
            if (auto current = guild->get_role(*config.quarantine_role_id))
                co_await ctx->send(std::string(kShowing) + "Current quarantine role: " + current->mention());
            else
                co_await ctx->send(std::string(kWarning) + "Current quarantine role is invalid or deleted.");
            co_return;
        }
        co_await ctx->send(std::string(kShowing) + "No quarantine role set. Use `" + ctx->prefix +
                           "dovaraze quarantine @role` to set one.");
        co_return;
    }

    const host::RolePtr chosen = *role;
    host::MemberPtr me = guild->me();
    // An empty result means the role is suitable. A refusal is sent as it is, and the config keeps
    // its earlier role.
    if (auto refusal = unsuitable(*chosen, me.get())) {
        co_await ctx->send(*refusal);
        co_return;
    }
    // Stored before the question is asked, so a "no", a timeout or a refused reply skips only the
    // channel setup and leaves the new role chosen.
    config.quarantine_role_id = chosen->id;
    const bool saved = co_await configs_.save_config(guild->id);

    host::Embed embed(std::string(kTitle) + "Quarantine Role Set",
                      "DovaRaze will now use " + chosen->mention() + " to quarantine suspicious users",
                      host::Color::blue());
    embed.add_field("Permissions Setup",
                    "Would you like me to set up permissions for this role now? This will restrict access to all "
                    "channels. (yes/no)",
                    false);
    add_not_saved(embed, saved);
    co_await ctx->send(std::move(embed));

    TypedDialog question = dialog(ctx);
    std::vector<std::string> words{"yes", "no", "y", "n"};
    const TypedDialog::Reply reply = co_await question.next(kReplyTimeout, one_of(std::move(words)));
    // A refused reply ends the command without a word and must be told apart from the timeout
    // below, which is answered.
    if (reply.refused) co_return;
    if (!reply.message) {
        co_await ctx->send(std::string(kTimedOut) + "Permissions setup skipped due to timeout.");
        co_return;
    }
    const std::string answer = host::lower(reply.message->content);
    // The filter accepts four words, so past this point the answer is "yes" or "y".
    if (answer == "no" || answer == "n") {
        co_await ctx->send("Permissions setup skipped.");
        co_return;
    }
    // The message is kept so that the result can replace its text instead of adding another
    // message.
    host::MessagePtr progress_msg =
        co_await ctx->send(std::string(kWorking) + "Setting up permissions... This may take a moment.");
    // The count returned here is what the member is shown, so it has to be awaited before the edit
    // is built.
    const int permissions_updated = co_await enforcement_.set_up_quarantine_channels(guild, chosen);
    host::MessageEdit edit;
    edit.content = std::optional<std::string>(
        fmt::format("{}Permissions set up in {} channels.", kSuccess, permissions_updated));
    co_await progress_msg->edit(std::move(edit));
}

}  // namespace dovaraze
