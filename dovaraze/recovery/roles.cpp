// The third phase of a recovery: the roles the attacker deleted are made again as the backup held
// them when they were lost (unless something made them again already), and the channel
// permissions the backup gave them are given back under their new ids.
#include "dovaraze/recovery/recovery_phases.hpp"

#include "dovaraze/creations/creation_reason.hpp"
#include "dovaraze/recovery/action_texts.hpp"
#include "dovaraze/recovery/recovery_run.hpp"
#include "dovaraze/recovery/repair_debts.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

namespace rt = recovery_text;
using host::json;

namespace {

constexpr const char* kRestoreOverwriteReason = "DovaRaze: Restoring permissions from backup";

}  // namespace

host::Async<void> RecoveryPhases::recreate_deleted_roles(RecoveryRun& run) {
    host::Guild& guild = *run.guild;
    auto there = [&run](Snowflake id) { return run.pass.current_roles.count(id) > 0; };
    note_owed_pending(run, true);
    for (Snowflake lost : run.debt->owed_by(run.member->id)) {
        const Loss* item = run.debt->find(lost);
        if (!item || !item->is_role() || !item->owed()) continue;
        run.deletions_handled.insert(lost);
        const Snowflake backed_up_id = item->backed_up_id();
        if (there(lost)) {
            context_.log->info("DovaRaze: Role {} already exists by ID, skipping restoration", lost);
            run.debt->made(lost, lost);
            run.made->withdraw(backed_up_id);
            continue;
        }
        // Made by this repair before a stop that lost the answer (adopted at the start): taken up
        // as made by it, its channel permissions given back with the rest.
        if (const std::optional<Snowflake> adopted = run.made->made_for(backed_up_id);
            adopted && there(*adopted) && run.made->take_adopted(backed_up_id, lost)) {
            context_.log->info("DovaRaze: Role {} was made again as {} before the stop; its recovery goes on from it",
                               lost, *adopted);
            run.pass.recreated_roles[lost] = *adopted;
            run.debt->made(lost, *adopted);
            debts_.changed(run.guild->id);
            context_.log->info("DovaRaze: Recovered deleted role: {}", item->name());
            run.recovery_actions.push_back(rt::text(rt::kRestoredRole, item->name()));
            continue;
        }
        // Looked up as it is about to be made: another run, or a restoration, may have made it. A
        // role someone gave its name stands for nothing: it is made again beside it.
        if (const std::optional<Snowflake> standing = run.made->standing(backed_up_id, there)) {
            context_.log->info("DovaRaze: Role {} was already made again as {}, skipping restoration", lost, *standing);
            run.debt->made(lost, *standing);
            run.made->withdraw(backed_up_id);
            continue;
        }
        const std::string name = item->name();
        auto make = [&]() -> host::Async<std::optional<std::string>> {
            note_pending(run, *run.debt->find(lost));
            host::RoleCreate create = role_create_from_backup(run.debt->find(lost)->record());
            // The audit log keeps who made it and for which backed-up role: what a start proves it by.
            create.reason = creation_reason("deleted role", name, backed_up_id);
            host::RolePtr restored = co_await guild.create_role(std::move(create));
            run.pass.current_roles[restored->id] = restored;
            run.pass.recreated_roles[lost] = restored->id;
            run.debt->made(lost, restored->id);
            debts_.changed(run.guild->id);
            run.made->note(backed_up_id, restored->id, lost);
            context_.log->info("DovaRaze: Recovered deleted role: {}", name);
            co_return name;
        };
        auto log_error = [&](const ItemEnd& end) {
            context_.log->error("Error recovering role {}: {}", name, end.error);
            run.made->withdraw(backed_up_id);
            run.debt->impossible(lost, end.error);
        };
        co_await attempt(run.recovery_actions, {rt::kRestoredRole, rt::kFailedRole}, name, make, log_error);
    }
}

// Channels made before the roles could not carry the permissions of roles that did not exist yet,
// and the surviving channels may still name the deleted role's id: each channel permission the
// backup gave a role made again is written for its new id in the channel standing for the
// backed-up one, and one left for the id that went is removed.
host::Async<void> RecoveryPhases::restore_recreated_role_overwrites(RecoveryRun& run) {
    if (run.pass.recreated_roles.empty()) co_return;
    host::Guild& guild = *run.guild;
    auto channel_there = [&guild](Snowflake id) { return guild.get_channel(id) != nullptr; };
    for (const auto& [lost, role_id] : run.pass.recreated_roles) {
        host::RolePtr role = guild.get_role(role_id);
        const Loss* item = run.debt->find(lost);
        if (!role || !item) continue;
        const std::vector<RolePlace> places = item->form.places;
        const std::vector<Snowflake> gone_ids{item->backed_up_id(), item->deleted_id};
        int restored = 0;
        bool failed = false;
        bool refused = false;
        for (const RolePlace& place : places) {
            const std::optional<Snowflake> standing = run.made->standing(place.channel, channel_there);
            host::ChannelPtr channel = standing ? guild.get_channel(*standing) : nullptr;
            if (!channel) continue;
            auto give_back = [&]() -> host::Async<std::optional<std::string>> {
                host::OverwriteTarget target(role);
                auto overwrite = host::PermissionOverwrite::from_pair(host::Permissions(place.allow),
                                                                      host::Permissions(place.deny));
                co_await channel->set_permissions(target, overwrite, std::string(kRestoreOverwriteReason));
                for (Snowflake gone : gone_ids) {
                    if (gone == role->id || !channel->find_overwrite(gone)) continue;
                    host::OverwriteTarget stale(gone, host::OverwriteType::role);
                    co_await channel->set_permissions(stale, std::nullopt, std::string(kRestoreOverwriteReason));
                }
                co_return channel->name;
            };
            ItemEnd end = co_await try_item(give_back);
            if (end.done()) {
                ++restored;
                continue;
            }
            failed = true;
            refused = refused || end.refused;
            context_.log->error("Error restoring permissions of role {} in channel {}: {}", role->name, channel->name,
                                end.error);
        }
        if (restored > 0) {
            run.recovery_actions.push_back(rt::text(rt::kRestoredRoleOverwrites, role->name));
            context_.log->info("DovaRaze: Restored permissions of role {} in {} channels", role->name, restored);
        }
        if (failed) run.recovery_actions.push_back(rt::failed(rt::kFailedRoleOverwrites, role->name, refused));
    }
}

}  // namespace dovaraze
