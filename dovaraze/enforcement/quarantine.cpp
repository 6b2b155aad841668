// The quarantine branch of a punishment: the member's roles are taken and the quarantine role
// given, with a record of the roles so they can be given back.
#include "dovaraze/enforcement/enforcement.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/quarantine_store.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/time_text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

namespace {

constexpr const char* kQuarantineReason = "DovaRaze: Quarantining user";
constexpr const char* kOverwriteReason = "DovaRaze: Setting up quarantine role permissions";

// Quarantined members keep reading what their roles let them read: allowing read_messages here
// would open every private channel (staff and log channels too) to the member.
host::PermissionOverwrite quarantine_overwrite() {
    host::PermissionOverwrite o;
    o.send_messages(false)
        .add_reactions(false)
        .speak(false)
        .stream(false)
        .connect(false)
        .use_application_commands(false)
        .create_public_threads(false)
        .create_private_threads(false)
        .send_messages_in_threads(false);
    return o;
}

}  // namespace

host::Async<int> Enforcement::set_up_quarantine_channels(host::GuildPtr guild, host::RolePtr role) {
    const host::PermissionOverwrite overwrite = quarantine_overwrite();
    int written = 0;
    for (const host::ChannelPtr& channel : guild->channels()) {
        try {
            co_await channel->set_permissions(host::OverwriteTarget(role), overwrite, std::string(kOverwriteReason));
            ++written;
        } catch (const host::Forbidden&) {
            // A channel the bot may not edit is skipped.
        } catch (const std::exception& e) {
            context_.log->error("Error setting channel permissions for quarantine role: {}", e.what());
        }
    }
    co_return written;
}

host::Async<Enforcement::QuarantineOutcome> Enforcement::_quarantine_member(host::GuildPtr guild, host::MemberPtr member,
                                                                      host::Embed* alert,
                                                                      std::vector<Snowflake> current_roles) {
    DovaRazeConfig& config = configs_.get_guild_config(guild->id);
    const Snowflake guild_id = guild->id;
    const Snowflake member_id = member->id;

    // Find or create the role under the guild's lock: a second quarantine running at the same
    // time waits here and then finds the role the first one made, instead of making its own.
    host::RolePtr role;
    bool create_refused = false;
    {
        KeyedLocks::Hold guard = co_await _quarantine_role_locks.lock(guild_id);
        if (config.quarantine_role_id && *config.quarantine_role_id != 0)
            role = guild->get_role(*config.quarantine_role_id);
        if (!role) {
            host::RoleCreate args;
            args.name = "Quarantined";
            args.color = host::Color::dark_gray();
            args.permissions = host::Permissions::none();
            args.reason = "DovaRaze: Creating quarantine role";
            try {
                role = co_await guild->create_role(args);
            } catch (const host::Forbidden&) {
                create_refused = true;
            }
            if (!create_refused) {
                config.quarantine_role_id = role->id;
                co_await configs_.save_config(guild_id);
                co_await set_up_quarantine_channels(guild, role);
            }
        }
    }
    if (create_refused) {
        context_.log->error("DovaRaze: Failed to create quarantine role - missing permissions");
        alert->add_field("Action Failed", "Failed to create quarantine role due to insufficient permissions.", false);
        co_return QuarantineOutcome::refused;
    }

    if (member->has_role(role->id)) {
        context_.log->info("DovaRaze: User {} already quarantined, skipping duplicate quarantine", member_id);
        co_return QuarantineOutcome::already_quarantined;
    }

    std::vector<Snowflake> member_roles;
    for (const auto& r : member->roles())
        if (!r->is_default() && r->id != role->id) member_roles.push_back(r->id);

    // The record is on disk before any role is taken, and names every role being taken, so no
    // role can be lost by a quarantine that stops half-way.
    std::vector<Snowflake> recorded = current_roles;
    for (Snowflake id : member_roles)
        if (std::find(recorded.begin(), recorded.end(), id) == recorded.end()) recorded.push_back(id);
    std::optional<QuarantineRecord> previous;
    if (const QuarantineRecord* old = quarantine_.quarantined_users()[guild_id].get(member_id)) previous = *old;
    quarantine_.quarantined_users()[guild_id].insert_or_assign(
        member_id, QuarantineRecord(recorded, host::format_local_iso8601(context_.clock().now())));
    co_await quarantine_.save_quarantined_users();

    std::exception_ptr failure;
    bool removed = false;
    try {
        if (!member_roles.empty()) {
            co_await member->remove_roles(member_roles, std::string(kQuarantineReason));
            removed = true;
        }
        std::vector<Snowflake> quarantine_role{role->id};
        co_await member->add_roles(quarantine_role, std::string(kQuarantineReason));
    } catch (const std::exception&) {
        failure = std::current_exception();
    }

    if (failure) {
        // Give back what was taken; the record stays only while the roles are still missing.
        bool keep_record = false;
        if (removed) {
            std::string restore_error;
            try {
                co_await member->add_roles(member_roles, std::string("DovaRaze: Restoring roles after failed quarantine"));
            } catch (const std::exception& e) {
                restore_error = e.what();
                keep_record = true;
            }
            if (keep_record)
                context_.log->error("DovaRaze: Could not give back the roles of user {} after a failed quarantine: {}",
                                member_id, restore_error);
            else
                context_.log->info("DovaRaze: Gave back the roles of user {} after a failed quarantine", member_id);
        }
        if (!keep_record) {
            auto& records = quarantine_.quarantined_users()[guild_id];
            if (previous)
                records.insert_or_assign(member_id, *previous);
            else
                records.erase(member_id);
            co_await quarantine_.save_quarantined_users();
        }
        try {
            std::rethrow_exception(failure);
        } catch (const host::Forbidden& e) {
            context_.log->error("DovaRaze: Failed to quarantine user {} - missing permissions: {}", member_id, e.what());
            alert->add_field("Action Failed",
                             fmt::format("Failed to quarantine user due to insufficient permissions: {}", e.what()), false);
            co_return QuarantineOutcome::refused;
        } catch (const host::HTTPException& e) {
            context_.log->error("DovaRaze: Failed to quarantine user {} - API error: {}", member_id, e.what());
            alert->add_field("Action Failed", fmt::format("Failed to quarantine user due to Discord API error: {}", e.what()),
                             false);
        } catch (const std::exception& e) {
            // A dropped connection and the like go to the punishment's own handler, unless roles
            // are still missing (below).
            if (!keep_record) throw;
            context_.log->error("DovaRaze: Failed to quarantine user {}: {}", member_id, e.what());
            alert->add_field("Action Failed", fmt::format("Failed to quarantine user due to an error: {}", e.what()),
                             false);
        }
        // With the roles given back, a later try starts from where this one did. Roles still
        // missing stay in the record for the administrators, which a later try would overwrite:
        // the failure is final then.
        co_return keep_record ? QuarantineOutcome::refused : QuarantineOutcome::failed;
    }

    alert->add_field("Action Taken",
                     "User has been quarantined. Their roles have been removed and they cannot interact with the server.",
                     false);
    context_.log->info("DovaRaze: Quarantined user {} in guild {}", member_id, guild_id);
    co_return QuarantineOutcome::completed;
}

}  // namespace dovaraze
