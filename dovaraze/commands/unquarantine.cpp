// Releasing a member from quarantine: the roles the quarantine took are given back, then the
// quarantine role is taken away, and the record goes only once both have happened.
#include "dovaraze/commands/answers.hpp"
#include "dovaraze/commands/commands.hpp"
#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/error_text.hpp"
#include "dovaraze/core/quarantine_store.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <fmt/format.h>

namespace dovaraze {

namespace {

using namespace answers;

// Discord's limit on one field's value.
constexpr std::size_t kMaxFieldValue = 1024;

// Role mentions joined by ", ", cut short with a count of the rest when they would not fit a field.
std::string mention_list(const std::vector<host::RolePtr>& roles, std::size_t room = kMaxFieldValue) {
    std::string out;
    for (std::size_t i = 0; i < roles.size(); ++i) {
        std::string next = (i ? ", " : "") + roles[i]->mention();
        const std::string rest = fmt::format(" and {} more", roles.size() - i);
        if (out.size() + next.size() + (i + 1 < roles.size() ? rest.size() : 0) > room) return out + rest;
        out += next;
    }
    return out;
}

// Whether the bot may give the role: Discord refuses @everyone, roles an integration manages and
// roles at or above the bot's highest role, and one refused role would fail the whole request.
bool assignable(const host::Role& role, const host::RolePtr& bot_top) {
    if (role.is_default() || role.managed) return false;
    return bot_top && role < *bot_top;
}

}  // namespace

host::Async<void> Commands::dovaraze_unquarantine(host::ContextPtr ctx, host::MemberPtr user) {
    host::GuildPtr guild = ctx->guild;
    const Snowflake guild_id = guild->id;
    const DovaRazeConfig& config = configs_.get_guild_config(guild_id);
    if (!config.quarantine_role_id || *config.quarantine_role_id == 0) {
        co_await ctx->send(std::string(kWarning) + "No quarantine role set for this server.");
        co_return;
    }
    host::RolePtr quarantine_role = guild->get_role(*config.quarantine_role_id);
    if (!quarantine_role) {
        co_await ctx->send(std::string(kWarning) + "Quarantine role not found or deleted.");
        co_return;
    }
    if (!user->has_role(quarantine_role->id)) {
        co_await ctx->send(std::string(kWarning) + user->mention() + " is not quarantined!");
        co_return;
    }

    std::vector<host::RolePtr> roles_to_restore;
    std::vector<host::RolePtr> roles_skipped;
    {
        host::MemberPtr me = guild->me();
        const host::RolePtr bot_top = me ? me->top_role() : nullptr;
        const auto* guild_quarantined = quarantine_.quarantined_users().get(guild_id);
        const QuarantineRecord* user_data = guild_quarantined ? guild_quarantined->get(user->id) : nullptr;
        if (user_data && user_data->has_roles()) {
            for (Snowflake id : user_data->roles()) {
                host::RolePtr role = guild->get_role(id);
                if (!role || role->id == quarantine_role->id) continue;
                (assignable(*role, bot_top) ? roles_to_restore : roles_skipped).push_back(role);
            }
        }
    }

    std::optional<std::string> failure;
    try {
        // The saved roles come back first: should anything fail from here on, the member still
        // holds the quarantine role or their roles, never neither.
        if (!roles_to_restore.empty()) {
            std::vector<Snowflake> ids;
            for (const auto& role : roles_to_restore) ids.push_back(role->id);
            co_await user->add_roles(std::move(ids), std::string("DovaRaze: Restoring roles after quarantine"));
        }
        std::vector<Snowflake> quarantine_ids{quarantine_role->id};
        co_await user->remove_roles(std::move(quarantine_ids), std::string("DovaRaze: Removing from quarantine"));

        auto* records = quarantine_.quarantined_users().get(guild_id);
        if (records && records->get(user->id)) {
            records->erase(user->id);
            co_await quarantine_.save_quarantined_users();
        }

        host::Embed embed(std::string(kTitle) + "User Unquarantined",
                          user->mention() + " has been removed from quarantine", host::Color::blue());
        if (!roles_to_restore.empty()) embed.add_field("Roles Restored", mention_list(roles_to_restore), false);
        if (!roles_skipped.empty()) {
            const std::string why =
                "\nI cannot give these back (managed by an integration, or not below my highest role): please "
                "assign them by hand.";
            embed.add_field("Roles Not Restored", mention_list(roles_skipped, kMaxFieldValue - why.size()) + why,
                            false);
        }
        if (roles_to_restore.empty() && roles_skipped.empty())
            embed.add_field("Note", "No previous roles were found to restore.", false);
        co_await ctx->send(std::move(embed));

        std::vector<host::EmbedField> no_fields;
        co_await enforcement_.log_action(guild, std::string(kTitle) + "User Unquarantined",
                                         user->mention() + " was removed from quarantine by " + ctx->author->mention(),
                                         host::Color::blue(), std::move(no_fields), user);
    } catch (const host::Forbidden&) {
        failure = std::string(kFailure) + "I don't have permission to manage this user's roles.";
    } catch (const std::exception& e) {
        failure = std::string(kFailure) + "An error occurred: " + shown_error_text(e);
    }
    if (failure) co_await ctx->send(*failure);
}

}  // namespace dovaraze
