// The last phases of a recovery: role permissions and channel overwrites the attacker changed go
// back to what the backup holds.
#include "dovaraze/recovery/recovery_phases.hpp"

#include "dovaraze/recovery/action_texts.hpp"
#include "dovaraze/recovery/recovery_run.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/text.hpp"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

namespace rt = recovery_text;
using host::json;

namespace {

// "Removed: Administrator; Restored: Send Messages" for the flags the edit took away and gave
// back, in alphabetical order of their names; empty when no named flag changed.
std::string permission_changes(host::Permissions before, host::Permissions after) {
    // Sorted by the flags' own names, before title_case changes how they are written.
    std::vector<std::string_view> names;
    for (const auto& flag : host::Permissions::flags()) names.push_back(flag.name);
    std::sort(names.begin(), names.end());
    std::vector<std::string> removed, added;
    for (std::string_view name : names) {
        const bool was = before.get(name), is = after.get(name);
        if (was && !is) removed.push_back(host::title_case(name));
        if (!was && is) added.push_back(host::title_case(name));
    }
    std::vector<std::string> parts;
    if (!removed.empty()) parts.push_back(fmt::format("Removed: {}", fmt::join(removed, ", ")));
    if (!added.empty()) parts.push_back(fmt::format("Restored: {}", fmt::join(added, ", ")));
    return fmt::format("{}", fmt::join(parts, "; "));
}

// Allow and deny both count: the same allowed flags with other denied ones make a different
// overwrite.
bool same_overwrite(const host::PermissionOverwrite& a, const host::PermissionOverwrite& b) {
    return a.allow().value == b.allow().value && a.deny().value == b.deny().value;
}

// Matches by the target's id alone. The pointer leads into the list passed in, so that list must
// outlive it.
const host::ChannelOverwrite* overwrite_for(const host::Overwrites& list, Snowflake target_id) {
    for (const auto& item : list)
        if (item.target.id == target_id) return &item;
    return nullptr;
}

bool overwrites_differ(const host::Overwrites& current, const host::Overwrites& backup) {
    // With equal sizes and no target listed twice, finding each current item in the backup is
    // enough, and order does not matter. Current {A, B} against backup {A, C} passes the size
    // check, but B is not found, so they differ.
    if (current.size() != backup.size()) return true;
    for (const auto& item : current) {
        const host::ChannelOverwrite* backed_up = overwrite_for(backup, item.target.id);
        if (!backed_up || !same_overwrite(item.overwrite, backed_up->overwrite)) return true;
    }
    return false;
}

}  // namespace

// An audit log entry only tells which role to look at. What is put back comes from comparing the
// role's present permissions with its backup record, and the whole value is replaced, not just the
// flags that entry changed.
host::Async<void> RecoveryPhases::revert_role_permissions(RecoveryRun& run) {
    context_.log->info("DovaRaze: Checking for role permission changes to revert...");
    int permission_reverts = 0;
    for (const auto& entry : run.pass.entries) {
        if (entry->action != host::AuditLogAction::role_update || !entry->target) continue;
        host::RolePtr role = run.guild->get_role(entry->target->id);
        // A role the guild no longer has cannot be edited, so its entries are passed over.
        if (!role) continue;
        const json* record = role_record(run, role->id);
        if (!record) {
            context_.log->debug("DovaRaze: No backup data found for role {}", role->name);
            continue;
        }
        const auto backup_permissions = host::Permissions(record->value("permissions", std::uint64_t{0}));
        // Copied before the edit, so the change text below still compares against what the role
        // had before it was reverted.
        const host::Permissions current_permissions = role->permissions;
        // A role update that left the permissions as the backup has them, such as a new name, ends
        // here without a request.
        if (backup_permissions.value == current_permissions.value) continue;

        // The lambdas capture this iteration's locals by reference. That holds because attempt is
        // awaited before the iteration ends; started as a separate task, they would outlive what
        // they refer to.
        auto revert = [&]() -> host::Async<std::optional<std::string>> {
            host::RoleEdit edit;
            edit.permissions = backup_permissions;
            edit.reason = "DovaRaze: Reverting permissions changed by " + run.member->user()->name;
            co_await role->edit(std::move(edit));
            // Counted only once the edit has returned, so an edit that throws is not in the total
            // logged at the end.
            ++permission_reverts;
            context_.log->info("DovaRaze: Reverted permissions for role {}", role->name);
            // The current value is the "before" and the backup the "after", so a flag the attacker
            // granted is listed as removed and one they took away as restored.
            std::string changes = permission_changes(current_permissions, backup_permissions);
            if (!changes.empty()) context_.log->info("DovaRaze: Permission changes for {}: {}", role->name, changes);
            co_return role->name;
        };
        auto log_error = [&](const ItemEnd& end) {
            if (end.refused)
                context_.log->error("DovaRaze: No permission to edit role {}", role->name);
            else
                context_.log->error("DovaRaze: Error reverting permissions for role {}: {}", role->name, end.error);
        };
        co_await attempt(run.recovery_actions, {rt::kRevertedRole, rt::kFailedRoleRevert}, role->name, revert,
                         log_error);
    }
    if (permission_reverts > 0)
        context_.log->info("DovaRaze: Successfully reverted permissions for {} roles", permission_reverts);
}

// Works like the role pass, but on a channel's whole overwrite list: one entry of the attacker's
// is enough to have every overwrite of that channel compared with the backup.
host::Async<void> RecoveryPhases::revert_channel_overwrites(RecoveryRun& run) {
    context_.log->info("DovaRaze: Checking for channel permission changes to revert...");
    int channel_permission_reverts = 0;
    for (const auto& entry : run.pass.entries) {
        const auto action = entry->action;
        // Creating, updating and deleting an overwrite need no separate handling, since the full
        // lists are compared whichever it was.
        if (action != host::AuditLogAction::overwrite_create && action != host::AuditLogAction::overwrite_update &&
            action != host::AuditLogAction::overwrite_delete)
            continue;
        if (!entry->target || entry->target->id == 0) continue;
        host::ChannelPtr channel = run.guild->get_channel(entry->target->id);
        if (!channel) continue;
        const json* record = channel_record(run, channel->id);
        // A record without an overwrite list is skipped. Reading it as an empty list would make
        // the pass below remove each overwrite the channel has.
        if (!record || !record->contains("overwrites")) continue;

        auto revert = [&]() -> host::Async<std::optional<std::string>> {
            const host::Overwrites backup_overwrites = overwrites_from_backup(*run.guild, *record, &run.made->items());
            // A copy, because the loop below awaits requests while walking it and the channel's
            // own list may change meanwhile.
            const host::Overwrites current_overwrites = channel->overwrites;
            // Returns no name and leaves the counter alone when there is nothing to put back.
            if (!overwrites_differ(current_overwrites, backup_overwrites)) co_return std::nullopt;
            // Overwrites whose target the backup lacks are cleared first, by passing no overwrite.
            // With current {A, B} and backup {B, C}, A is cleared here, then B and C are set
            // below.
            for (const auto& item : current_overwrites) {
                if (overwrite_for(backup_overwrites, item.target.id)) continue;
                co_await channel->set_permissions(item.target, std::nullopt,
                                                  std::string("DovaRaze: Removing malicious permission overwrite"));
            }
            // Each backed-up overwrite is set, including those that already match, so one
            // difference costs a request for each of them. If a request throws, the earlier ones
            // stay applied and the channel is not counted.
            for (const auto& item : backup_overwrites)
                co_await channel->set_permissions(item.target, item.overwrite,
                                                  std::string("DovaRaze: Restoring permissions from backup"));
            ++channel_permission_reverts;
            context_.log->info("DovaRaze: Reverted permissions for channel {}", channel->name);
            co_return channel->name;
        };
        auto log_error = [&](const ItemEnd& end) {
            // A refusal gets its own message; other failures are logged with their error text.
            if (end.refused)
                context_.log->error("DovaRaze: No permission to edit channel permissions for {}", channel->name);
            else
                context_.log->error("DovaRaze: Error reverting channel permissions for {}: {}", channel->name,
                                    end.error);
        };
        co_await attempt(run.recovery_actions, {rt::kRevertedChannel, rt::kFailedChannelRevert}, channel->name, revert,
                         log_error);
    }
    if (channel_permission_reverts > 0)
        context_.log->info("DovaRaze: Successfully reverted permissions for {} channels", channel_permission_reverts);
}

}  // namespace dovaraze
