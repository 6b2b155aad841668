// Role permission changes: newly granted administrator-level rights are stripped every time (a
// warning below the limit, a stopped attack with punishment at it), a newly granted right to
// mention everyone likewise, and any other permission change is counted.
#include "dovaraze/revert/revert.hpp"

#include "dovaraze/attribution/audit_guard.hpp"
#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/revert/audit_match.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>


namespace dovaraze {

using namespace revert_detail;

namespace {

// Reacts to a change in a role's permissions by finding the audit entry behind it, taking back
// dangerous rights and counting the change against its actor. The event handler notes the arrival
// time and the old permissions before it pauses, and the check then matches the entry against
// those two values and reads the new permissions from the entry. The counting step sorts the
// change into administrator-level, mention-everyone or other, and the first two have their own
// strip routine that edits the role and reports. A bool travels back to the check, which punishes
// last.
constexpr const char* kCriticalAlert = "Bot lacks permissions to revert changes. Immediate action required!";

// Both sides have to parse before they are compared. Without the two presence tests, a pair of
// unreadable values would compare equal as empty optionals and tie an unrelated entry to the
// event.
bool same_permissions(const host::json& recorded, const host::json& shown) {
    auto a = permission_bits(recorded), b = permission_bits(shown);
    return a && b && *a == *b;
}

// A right counts as granted only when it was off before and is on after, so rights the role
// already had are left out. If a role with kick_members gains ban_members and manage_roles, the
// result is manage_roles, ban_members: the order of the table, not of the change.
template <std::size_t N>
std::vector<std::string> granted(const std::array<const char*, N>& names, host::Permissions before,
                                 host::Permissions after) {
    std::vector<std::string> out;
    for (const char* name : names)
        if (!before.get(name) && after.get(name)) out.emplace_back(name);
    return out;
}

// The role's current permissions without the named grants; every other flag stays as it is now.
host::Permissions without(const host::Role& role, const std::vector<std::string>& names) {
    // Works on a copy, so the shared role object keeps its value until the edit itself takes
    // effect.
    host::Permissions safe = role.permissions;
    for (const auto& name : names) safe.set(name, false);
    return safe;
}

std::string role_text(const host::Role& role) { return fmt::format("{} ({})", role.mention(), role.id); }

}  // namespace

host::Async<void> Revert::on_guild_role_update(host::RolePtr before, host::RolePtr after) {
    if (!before || !after) co_return;
    host::GuildPtr guild = after->guild();
    if (!guild || !configs_.get_guild_config(guild->id).enabled) co_return;
    if (before->permissions == after->permissions) co_return;
    // A bot's own role takes its permissions from the bot's authorisation, which Discord records
    // as an integration update (the integration monitor counts those), not as a role update.
    if (after->is_bot_managed()) co_return;
    // Read before the pause, because the entry's time is compared with the moment of the event; a
    // reading taken afterwards would be late by kSettlePause.
    const double arrived = context_.clock().time();
    // Copied by value before the first suspension. The check looks for an entry that starts from
    // exactly these permissions.
    const host::Permissions before_perms = before->permissions;
    co_await context_.clock().sleep(kSettlePause);
    co_await audit_guarded(context_, guild, "Error in role update monitoring: ",
                           check_role_update(after, before_perms, arrived));
}

// An entry has to name this role, lie close to the arrival time, start from the old permissions
// and carry readable new ones. The old state tells apart two quick edits of one role: for 0 to 8
// and then 8 to 0, the first event accepts only the entry whose old value is 0.
host::Async<void> Revert::check_role_update(host::RolePtr after, host::Permissions before_perms, double arrived) {
    host::GuildPtr guild = after->guild();
    const Snowflake role_id = after->id;
    // The old value goes in as decimal text, for example "8" for a value of 8, and
    // same_permissions then compares the parsed bits rather than the text.
    const host::json old_bits = std::to_string(before_perms.value);
    EntryFilter about = [=](const host::AuditLogEntry& entry) {
        return entry.target_id == role_id && near_event(arrived, Attribution::entry_time(entry)) &&
               records_change_from(entry, "permissions", old_bits, same_permissions) &&
               permission_bits(side_value(entry.after, "permissions"));
    };
    // The filter accepts an entry only if its new permissions parse, which is what allows the
    // result to be dereferenced below without another test.
    auto entry = co_await attribution_.find_entry(guild, host::AuditLogAction::role_update, role_id, std::move(about));
    if (!entry) co_return;
    // What this change granted, as its entry records it.
    const host::Permissions after_perms(*permission_bits(side_value(entry->after, "permissions")));
    // The actor as the log names them, member or not: a grant is stripped whoever made it, and
    // only the punishment needs them to be a member.
    host::AccountPtr actor = co_await attribution_.countable_actor(guild, entry);
    // With no actor to charge, the check ends here: nothing is counted and the role is not edited.
    if (!actor) co_return;
    if (co_await count_role_update(guild, after, actor, entry, before_perms, after_perms))
        co_await enforcement_.apply_punishment(guild, actor);
}

// Each entry takes a single path, with administrator-level rights tested first, so a change that
// grants both ban_members and mention_everyone goes down the admin path. Removing rights leaves
// both lists empty and ends as "permissions_update". The guild, actor and entry are dereferenced
// and must not be null; only the role may be.
host::Async<bool> Revert::count_role_update(host::GuildPtr guild, host::RolePtr role, host::AccountPtr actor,
                                            AuditEntryPtr entry, host::Permissions before, host::Permissions after) {
    auto added = granted(kAdminPermissions, before, after);
    auto dangerous = granted(kCriticalPermissions, before, after);
    // A role gone since has nothing left to strip: the grant is counted all the same.
    if (!role) {
        // Uses the same order and the same type names as the paths for a role that still exists,
        // so a grant found late is counted under the type it would have had live.
        const char* type = !added.empty() ? "admin_grant" : !dangerous.empty() ? "dangerous_permissions"
                                                                               : "permissions_update";
        co_return co_await attribution_.count(*guild, *actor, *entry, type);
    }
    if (!added.empty()) co_return co_await strip_admin_grant(guild, role, actor, entry, std::move(added));
    if (!dangerous.empty()) co_return co_await strip_mention_grant(guild, role, actor, entry, std::move(dangerous));
    co_return co_await attribution_.count(*guild, *actor, *entry, "permissions_update");
}

// Counts first and edits second, because the result of the count picks the audit reason and the
// report. The edit is attempted in both cases; the limit changes only the wording and whether the
// actor is punished.
host::Async<bool> Revert::strip_admin_grant(host::GuildPtr guild, host::RolePtr role, host::AccountPtr actor,
                                            AuditEntryPtr entry, std::vector<std::string> added) {
    context_.log->warn("DovaRaze: Admin permissions added to role {} by {}: {}", role->name, actor->id,
                       permission_list_text(added));
    const bool at_limit = co_await attribution_.count(*guild, *actor, *entry, "admin_grant");
    bool refused = false;
    try {
        host::RoleEdit edit;
        // Built after the count has been awaited, from the role as it stands now rather than from
        // the entry, so permissions changed in the meantime are not overwritten with old values.
        edit.permissions = without(*role, added);
        edit.reason = at_limit ? "DovaRaze: Reverting mass admin privilege grant attack"
                               : "DovaRaze: Reverting admin privilege grant (first warning)";
        co_await host::with_priority(kRepairing, role->edit(std::move(edit)));
        std::vector<host::EmbedField> fields;
        if (at_limit) {
            fields.push_back({"Target Role", role_text(*role), true});
            fields.push_back({"Permissions Reverted", permission_bullets(added), false});
            fields.push_back({"Action Taken", "Admin permissions automatically removed. User will be punished.", false});
            co_await enforcement_.log_action(
                guild, fmt::format("{} DovaRaze: Mass Admin Grant Attack Stopped", kFireball),
                fmt::format("User {} was detected granting admin privileges rapidly and has been stopped.",
                            actor->mention()),
                host::Color::red(), std::move(fields), actor);
            context_.log->info("DovaRaze: Successfully reverted admin privilege grant for role {}", role->name);
        } else {
            fields.push_back({"Permissions Reverted", permission_bullets(added), false});
            fields.push_back({"Action Taken", "Permissions reverted. Further attempts will result in punishment.", false});
            co_await enforcement_.log_action(
                guild, "<:warningcircle:1394409293532364900> DovaRaze: Admin Privilege Grant Detected",
                fmt::format("User {} granted admin privileges and they have been reverted. This is a warning.",
                            actor->mention()),
                host::Color::gold(), std::move(fields), actor);
        }
    } catch (const host::Forbidden&) {
        // C++ does not allow co_await inside a catch handler, so the refusal is only noted here
        // and its report is sent after the block.
        refused = true;
    }
    // A refusal at the limit gets the red report with the list of rights, while one below it gets
    // the shorter gold warning.
    if (refused && at_limit) {
        context_.log->error("DovaRaze: Failed to revert admin privileges for role {} - insufficient permissions",
                            role->name);
        std::vector<host::EmbedField> fields;
        fields.push_back({"Permissions Granted", permission_bullets(added), false});
        fields.push_back({"Critical Alert", kCriticalAlert, false});
        co_await enforcement_.log_action(
            guild, "🚨 DovaRaze: Critical Admin Privilege Grant",
            fmt::format("User {} granted admin privileges to role {} and bot cannot revert them!", actor->mention(),
                        role->mention()),
            host::Color::red(), std::move(fields), actor);
    } else if (refused) {
        std::vector<host::EmbedField> no_fields;
        co_await enforcement_.log_action(
            guild, "<:warningcircle:1394409293532364900> DovaRaze: Admin Privilege Grant Detected",
            fmt::format("User {} granted admin privileges but bot cannot revert them.", actor->mention()),
            host::Color::gold(), std::move(no_fields), actor);
    }
    // A refused edit does not alter the answer: punishment depends on the count alone, unlike in
    // strip_mention_grant.
    co_return at_limit;
}

// Edits first and counts afterwards, the reverse of strip_admin_grant, since neither the audit
// reason nor the first report depends on the limit. A successful strip can therefore be followed
// by a second report when the count reaches it.
host::Async<bool> Revert::strip_mention_grant(host::GuildPtr guild, host::RolePtr role, host::AccountPtr actor,
                                              AuditEntryPtr entry, std::vector<std::string> added) {
    context_.log->warn("DovaRaze: Dangerous permissions added to role {} by {}: {}", role->name, actor->id,
                       permission_list_text(added));
    bool refused = false;
    try {
        host::RoleEdit edit;
        edit.permissions = without(*role, added);
        edit.reason = "DovaRaze: Automatically reverting dangerous permission escalation";
        co_await host::with_priority(kRepairing, role->edit(std::move(edit)));
        std::vector<host::EmbedField> fields;
        fields.push_back({"Permissions Reverted", permission_bullets(added), false});
        fields.push_back({"Action Taken",
                          "Permissions automatically removed. User will be punished if they continue attempting "
                          "permission escalation.",
                          false});
        co_await enforcement_.log_action(
            guild, fmt::format("{} DovaRaze: Dangerous Permissions Reverted", kFireball),
            fmt::format("Automatically reverted dangerous permissions added to role {} by {}", role->mention(),
                        actor->mention()),
            host::Color::orange(), std::move(fields), actor);
        context_.log->info("DovaRaze: Successfully reverted dangerous permissions for role {}", role->name);
    } catch (const host::Forbidden&) {
        refused = true;
    }
    if (refused) {
        context_.log->error("DovaRaze: Failed to revert permissions for role {} - insufficient permissions",
                            role->name);
        std::vector<host::EmbedField> fields;
        fields.push_back({"Permissions Added", permission_bullets(added), false});
        fields.push_back({"Critical Alert", kCriticalAlert, false});
        co_await enforcement_.log_action(
            guild, "🚨 DovaRaze: Critical Permission Escalation",
            fmt::format("User {} added dangerous permissions to role {} and bot cannot revert them!",
                        actor->mention(), role->mention()),
            host::Color::red(), std::move(fields), actor);
        // A grant the bot may not take back calls for punishment at once, without waiting for the
        // limit.
        co_return true;
    }
    // Reached only when the edit went through. Below the limit the strip and its report are the
    // whole response.
    if (!co_await attribution_.count(*guild, *actor, *entry, "dangerous_permissions")) co_return false;
    std::vector<host::EmbedField> no_fields;
    co_await enforcement_.log_action(
        guild, "🚨 DovaRaze: Repeated Permission Escalation Attempts",
        fmt::format("User {} has repeatedly attempted to escalate permissions. Taking action.", actor->mention()),
        host::Color::red(), std::move(no_fields), actor);
    co_return true;
}

}  // namespace dovaraze
