// The first phase of a recovery: what the attacker added goes (the channels and roles they
// created, the bans they imposed, their recent messages).
#include "dovaraze/recovery/recovery_phases.hpp"

#include "dovaraze/recovery/action_texts.hpp"
#include "dovaraze/recovery/message_cleanup.hpp"
#include "dovaraze/recovery/recovery_run.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

namespace rt = recovery_text;

host::Async<void> RecoveryPhases::undo_attacker_additions(RecoveryRun& run) {
    for (Snowflake channel_id : run.pass.created_channel_ids) {
        auto found = run.pass.current_channels.find(channel_id);
        if (found == run.pass.current_channels.end()) continue;
        host::ChannelPtr channel = found->second;
        bool refused = false;
        std::string error;
        try {
            co_await channel->delete_("DovaRaze: Removing maliciously created channel");
            run.removed.insert(channel_id);
            run.recovery_actions.push_back(rt::text(rt::kDeletedChannel, channel->name));
            context_.log->info("DovaRaze: Deleted malicious channel: {}", channel->name);
            continue;
        } catch (const host::Forbidden& e) {
            refused = true;
            error = e.what();
        } catch (const std::exception& e) {
            error = e.what();
        }
        context_.log->error("Error deleting malicious channel {}: {}", channel->name, error);
        run.recovery_actions.push_back(rt::failed(rt::kFailedChannelDelete, channel->name, refused));
    }

    for (Snowflake role_id : run.pass.created_role_ids) {
        auto found = run.pass.current_roles.find(role_id);
        if (found == run.pass.current_roles.end() || found->second->is_default()) continue;
        host::RolePtr role = found->second;
        bool refused = false;
        std::string error;
        try {
            co_await role->delete_("DovaRaze: Removing maliciously created role");
            run.removed.insert(role_id);
            run.recovery_actions.push_back(rt::text(rt::kDeletedRole, role->name));
            context_.log->info("DovaRaze: Deleted malicious role: {}", role->name);
            continue;
        } catch (const host::Forbidden& e) {
            refused = true;
            error = e.what();
        } catch (const std::exception& e) {
            error = e.what();
        }
        context_.log->error("Error deleting malicious role {}: {}", role->name, error);
        run.recovery_actions.push_back(rt::failed(rt::kFailedRoleDelete, role->name, refused));
    }

    for (Snowflake user_id : run.pass.banned_user_ids) {
        bool refused = false;
        bool failed = false;
        std::string error;
        try {
            host::BanEntry ban = co_await run.guild->fetch_ban(user_id);
            if (!ban.user) throw host::MissingObject("the ban names no user");
            co_await run.guild->unban(ban.user->id, std::string("DovaRaze: Reversing malicious ban"));
            run.recovery_actions.push_back(rt::text(rt::kUnbannedUser, ban.user->name));
            context_.log->info("DovaRaze: Unbanned user: {}", ban.user->name);
        } catch (const host::NotFound&) {
            // Not banned (any more): someone lifted it already.
        } catch (const host::Forbidden& e) {
            refused = failed = true;
            error = e.what();
        } catch (const std::exception& e) {
            failed = true;
            error = e.what();
        }
        if (!failed) continue;
        context_.log->error("Error unbanning user {}: {}", user_id, error);
        run.recovery_actions.push_back(rt::failed(rt::kFailedUnban, std::to_string(user_id), refused));
    }

    // The first pass deleted the attacker's messages; a late one has none left to find.
    if (run.stage != RunStage::first_pass) co_return;
    const int cleaned = co_await messages_.cleanup_malicious_messages(run.guild, run.member);
    if (cleaned > 0)
        run.recovery_actions.push_back(fmt::format("{}{}{}", rt::kCleanedUp, cleaned, rt::kCleanedUpEnd));
}

}  // namespace dovaraze
