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

// Takes back the channels, then the roles, then the bans listed in run.pass, one awaited attempt
// at a time. The lambdas capture locals of the loop body by reference, so each attempt has to be
// awaited before its iteration ends; starting them side by side would leave dangling references.
host::Async<void> RecoveryPhases::undo_attacker_additions(RecoveryRun& run) {
    for (Snowflake channel_id : run.pass.created_channel_ids) {
        auto found = run.pass.current_channels.find(channel_id);
        if (found == run.pass.current_channels.end()) continue;
        // Copied out of the map, so the lambdas don't lean on the iterator staying valid while the
        // coroutine is suspended.
        host::ChannelPtr channel = found->second;
        auto remove = [&]() -> host::Async<std::optional<std::string>> {
            co_await channel->delete_("DovaRaze: Removing maliciously created channel");
            // Noted only once the deletion has returned. If delete_ throws, this line is skipped
            // and the id stays out of run.removed.
            run.removed.insert(channel_id);
            context_.log->info("DovaRaze: Deleted malicious channel: {}", channel->name);
            co_return channel->name;
        };
        auto log_error = [&](const ItemEnd& end) {
            context_.log->error("Error deleting malicious channel {}: {}", channel->name, end.error);
        };
        co_await attempt(run.recovery_actions, {rt::kDeletedChannel, rt::kFailedChannelDelete}, channel->name, remove,
                         log_error);
    }

    for (Snowflake role_id : run.pass.created_role_ids) {
        auto found = run.pass.current_roles.find(role_id);
        // The default role is @everyone, which Discord does not let anyone delete, so it is passed
        // over even when its id is listed.
        if (found == run.pass.current_roles.end() || found->second->is_default()) continue;
        host::RolePtr role = found->second;
        auto remove = [&]() -> host::Async<std::optional<std::string>> {
            co_await role->delete_("DovaRaze: Removing maliciously created role");
            run.removed.insert(role_id);
            context_.log->info("DovaRaze: Deleted malicious role: {}", role->name);
            co_return role->name;
        };
        auto log_error = [&](const ItemEnd& end) {
            context_.log->error("Error deleting malicious role {}: {}", role->name, end.error);
        };
        co_await attempt(run.recovery_actions, {rt::kDeletedRole, rt::kFailedRoleDelete}, role->name, remove,
                         log_error);
    }

    for (Snowflake user_id : run.pass.banned_user_ids) {
        auto lift = [&]() -> host::Async<std::optional<std::string>> {
            std::string name;
            bool banned = true;
            // Both calls stand in one try: the ban may be gone when it is fetched, or be lifted
            // between the fetch and the unban. Either way NotFound ends here as nothing to do,
            // while other errors leave the lambda.
            try {
                host::BanEntry ban = co_await run.guild->fetch_ban(user_id);
                if (!ban.user) throw host::MissingObject("the ban names no user");
                name = ban.user->name;
                co_await run.guild->unban(ban.user->id, std::string("DovaRaze: Reversing malicious ban"));
            } catch (const host::NotFound&) {
                // Not banned (any more): someone lifted it already.
                banned = false;
            }
            // An empty result means nobody was unbanned here; a name means this call lifted the
            // ban.
            if (!banned) co_return std::nullopt;
            context_.log->info("DovaRaze: Unbanned user: {}", name);
            co_return name;
        };
        auto log_error = [&](const ItemEnd& end) {
            context_.log->error("Error unbanning user {}: {}", user_id, end.error);
        };
        // The id serves as the label because the user's name is known only after the ban has been
        // fetched inside the lambda.
        co_await attempt(run.recovery_actions, {rt::kUnbannedUser, rt::kFailedUnban}, std::to_string(user_id), lift,
                         log_error);
    }

    // The first pass deleted the attacker's messages; a late one has none left to find.
    if (run.stage != RunStage::first_pass) co_return;
    // A count of zero adds no line to the recovery's actions.
    const int cleaned = co_await messages_.cleanup_malicious_messages(run.guild, run.member);
    if (cleaned > 0)
        run.recovery_actions.push_back(fmt::format("{}{}{}", rt::kCleanedUp, cleaned, rt::kCleanedUpEnd));
}

}  // namespace dovaraze
