// The third phase of a recovery: the roles the attacker deleted are made again from the backup
// (unless something made them again already), and the channel overwrites that named them are
// given back to them under their new ids.
#include "dovaraze/recovery/recovery_phases.hpp"

#include "dovaraze/recovery/action_texts.hpp"
#include "dovaraze/recovery/recovery_run.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/text.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

namespace rt = recovery_text;
using host::json;

namespace {

constexpr const char* kRestoreOverwriteReason = "DovaRaze: Restoring permissions from backup";

}  // namespace

host::Async<void> RecoveryPhases::recreate_deleted_roles(RecoveryRun& run) {
    host::Guild& guild = *run.guild;
    std::map<std::string, host::RolePtr> current_role_names;
    for (const auto& role : guild.roles()) current_role_names[host::unicode_lower(role->name)] = role;

    auto there = [&run](Snowflake id) { return run.pass.current_roles.count(id) > 0; };
    for (Snowflake role_id : run.pass.deleted_role_ids) {
        if (there(role_id)) {
            context_.log->info("DovaRaze: Role {} already exists by ID, skipping restoration", role_id);
            continue;
        }
        // As itself, or, for a role made again that the attacker deleted in turn, as the one it was
        // made again for; looked up in the record as it is about to be made.
        const std::optional<Snowflake> backed_up_id = run.made->backed_up_id(role_id);
        if (!backed_up_id) continue;
        if (const std::optional<Snowflake> standing = run.made->standing(*backed_up_id, there)) {
            context_.log->info("DovaRaze: Role {} was already made again as {}, skipping restoration", role_id,
                               *standing);
            continue;
        }
        const json* record = find_backup_record(run.backup, "roles", *backed_up_id);
        if (!record) continue;
        const std::string name = record_name(*record);
        const std::string folded = host::unicode_lower(name);
        if (current_role_names.count(folded)) {
            context_.log->info("DovaRaze: Role '{}' already exists by name, skipping restoration", name);
            continue;
        }
        bool refused = false;
        std::string error;
        try {
            host::RoleCreate create = role_create_from_backup(*record);
            host::RolePtr restored = co_await guild.create_role(std::move(create));
            run.pass.current_roles[restored->id] = restored;
            current_role_names[folded] = restored;
            run.pass.recreated_roles[*backed_up_id] = restored->id;
            co_await run.made->note(*backed_up_id, restored->id);
            run.recovery_actions.push_back(rt::text(rt::kRestoredRole, name));
            context_.log->info("DovaRaze: Recovered deleted role: {}", name);
            continue;
        } catch (const host::Forbidden& e) {
            refused = true;
            error = e.what();
        } catch (const std::exception& e) {
            error = e.what();
        }
        context_.log->error("Error recovering role {}: {}", name, error);
        run.recovery_actions.push_back(
            rt::failed(rt::kFailedRole, name, refused));
    }
}

// Channels made before the roles could not carry the overwrites of roles that did not exist yet,
// and the surviving channels still name the deleted role's old id: each overwrite the backup
// gives a recreated role is written for its new id, and one left for the old id is removed.
host::Async<void> RecoveryPhases::restore_recreated_role_overwrites(RecoveryRun& run) {
    if (run.pass.recreated_roles.empty()) co_return;
    host::Guild& guild = *run.guild;
    for (const auto& replaced : run.pass.recreated_roles) {
        const Snowflake old_id = replaced.first;
        host::RolePtr role = guild.get_role(replaced.second);
        if (!role) continue;
        int restored = 0;
        bool failed = false;
        bool refused = false;
        for (const auto& channel : guild.channels()) {
            // The channel itself, or the one it was made again for (by this run or an earlier one).
            const json* record = channel_record(run, run.made->backed_up_id(channel->id).value_or(channel->id));
            if (!record) continue;
            const json* entry = nullptr;
            if (auto list = record->find("overwrites"); list != record->end() && list->is_array())
                for (const json& candidate : *list)
                    if (candidate.is_object() && candidate.value("type", json()) == "role" &&
                        candidate.value("id", json()) == old_id)
                        entry = &candidate;
            if (!entry) continue;
            std::string error;
            try {
                auto allow = host::Permissions(entry->at("allow").get<std::uint64_t>());
                auto deny = host::Permissions(entry->at("deny").get<std::uint64_t>());
                host::OverwriteTarget target(role);
                auto overwrite = host::PermissionOverwrite::from_pair(allow, deny);
                co_await channel->set_permissions(target, overwrite, std::string(kRestoreOverwriteReason));
                if (channel->find_overwrite(old_id)) {
                    host::OverwriteTarget stale(old_id, host::OverwriteType::role);
                    co_await channel->set_permissions(stale, std::nullopt, std::string(kRestoreOverwriteReason));
                }
                ++restored;
                continue;
            } catch (const host::Forbidden& e) {
                refused = true;
                error = e.what();
            } catch (const std::exception& e) {
                error = e.what();
            }
            failed = true;
            context_.log->error("Error restoring permissions of role {} in channel {}: {}", role->name, channel->name,
                                error);
        }
        if (restored > 0) {
            run.recovery_actions.push_back(rt::text(rt::kRestoredRoleOverwrites, role->name));
            context_.log->info("DovaRaze: Restored permissions of role {} in {} channels", role->name, restored);
        }
        if (failed)
            run.recovery_actions.push_back(rt::failed(rt::kFailedRoleOverwrites, role->name, refused));
    }
}

}  // namespace dovaraze
