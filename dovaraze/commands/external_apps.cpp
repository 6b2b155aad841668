// The external-app lockdown protection starts with: members of any role but @everyone lose
// USE_EXTERNAL_APPS, which would otherwise let them run apps the guild never installed.
#include "dovaraze/commands/commands.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

host::Async<LockdownResult> Commands::disable_external_app_permissions(host::GuildPtr guild) {
    LockdownResult result;
    // A copy: the cache changes under the loop as each edit comes back.
    const std::vector<host::RolePtr> roles = guild->roles();
    for (const host::RolePtr& role : roles) {
        if (role->is_default()) continue;
        if (!role->permissions.use_external_apps()) continue;
        host::Permissions new_perms = role->permissions;
        new_perms.use_external_apps(false);
        host::RoleEdit edit;
        edit.permissions = new_perms;
        edit.reason = "DovaRaze: Disabling external app permissions for security";
        std::string error;
        bool refused = false;
        try {
            co_await role->edit(std::move(edit));
        } catch (const host::Forbidden&) {
            refused = true;
        } catch (const std::exception& e) {
            error = e.what();
            if (error.empty()) error = "unknown error";
        }
        if (refused) {
            context_.log->warn("No permission to edit role: {}", role->name);
            result.refused.push_back(role->id);
        } else if (!error.empty()) {
            context_.log->error("Error editing role {}: {}", role->name, error);
            result.failed.push_back(role->id);
        } else {
            ++result.disabled_count;
            context_.log->info("Disabled external app permissions for role: {}", role->name);
        }
    }
    if (result.disabled_count > 0)
        context_.log->info("Disabled external app permissions for {} roles in guild {}", result.disabled_count,
                           guild->name);
    co_return result;
}

}  // namespace dovaraze
