// A pass's frame: the attacker's entries it takes up, the guild as it stands, the phases in the
// order a pass takes them, and what they are about to make, noted as they make it.
#include "dovaraze/recovery/recovery_phases.hpp"

#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/attribution/entry_text.hpp"
#include "dovaraze/backup/backup.hpp"
#include "dovaraze/recovery/action_texts.hpp"
#include "dovaraze/recovery/recovery_run.hpp"
#include "dovaraze/history/history.hpp"
#include "dovaraze/recovery/repair_debts.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <optional>
#include <set>

namespace dovaraze {

namespace rt = recovery_text;

namespace {

// The name the target still carries (a channel, role or user the cache knows), or none.
std::optional<std::string> name_of(const host::ObjectPtr& target) {
    if (auto channel = std::dynamic_pointer_cast<host::GuildChannel>(target)) return channel->name;
    if (auto role = std::dynamic_pointer_cast<host::Role>(target)) return role->name;
    if (auto user = std::dynamic_pointer_cast<host::User>(target)) return user->name;
    return std::nullopt;
}

// What a deletion's entry deleted: a role, or a channel of the kind the entry tells (4 a category, 2
// a voice channel).
LostKind kind_deleted(const host::AuditLogEntry& entry) {
    if (entry.action == host::AuditLogAction::role_delete) return LostKind::role;
    const std::string type = before_text(entry, "type");
    return type == "4" ? LostKind::category : type == "2" ? LostKind::voice_channel : LostKind::text_channel;
}

}  // namespace

history_rows::PendingCreation pending_creation_row(const Loss& loss, double now) {
    history_rows::PendingCreation row;
    row.backed_up_id = loss.backed_up_id();
    row.kind = loss.kind() == LostKind::role            ? MadeKind::role
               : loss.kind() == LostKind::category      ? MadeKind::category
               : loss.kind() == LostKind::voice_channel ? MadeKind::voice_channel
                                                        : MadeKind::text_channel;
    row.name = loss.name();
    row.at = now;
    row.for_loss = loss.deleted_id;
    return row;
}

host::Async<bool> RecoveryPhases::read_attacker_entries(RecoveryRun& run) {
    if (run.stage == RunStage::first_pass)
        context_.log->info("DovaRaze: Analyzing audit logs for malicious actions by {}", run.member->id);
    else
        context_.log->info("DovaRaze: Looking again at the audit logs for what {} did", run.member->id);
    run.pass = RecoveryPass{};
    run.not_looked_at.clear();
    const bool read = co_await attacker_window(run);
    if (!read) co_return false;
    RecoveryPass& pass = run.pass;
    // A pass takes up only what no earlier pass took up. Every entry read is the run's: counted late,
    // it starts no other.
    std::erase_if(pass.entries, [&run](const auto& entry) { return run.entries_taken_up.count(entry->id) > 0; });
    for (const auto& entry : pass.entries) {
        run.entries_taken_up.insert(entry->id);
        run.ledger->take_up(run.member->id, entry->id, Attribution::entry_time(*entry));
    }

    struct Kind {
        host::AuditLogAction action;
        std::set<Snowflake>* ids;
        const char* fallback;
        const char* record;
    };
    const Kind kinds[] = {
        {host::AuditLogAction::channel_delete, &pass.deleted_channel_ids, "Unknown Channel", "DovaRaze: Found deleted channel: "},
        {host::AuditLogAction::role_delete, &pass.deleted_role_ids, "Unknown Role", "DovaRaze: Found deleted role: "},
        {host::AuditLogAction::channel_create, &pass.created_channel_ids, "Unknown Channel", "DovaRaze: Found created channel: "},
        {host::AuditLogAction::role_create, &pass.created_role_ids, "Unknown Role", "DovaRaze: Found created role: "},
        {host::AuditLogAction::ban, &pass.banned_user_ids, "Unknown User", "DovaRaze: Found banned user: "},
        {host::AuditLogAction::kick, &pass.kicked_user_ids, "Unknown User", "DovaRaze: Found kicked user: "},
    };
    for (const auto& entry : pass.entries) {
        if (!entry->target) continue;
        for (const Kind& kind : kinds) {
            if (entry->action != kind.action) continue;
            kind.ids->insert(entry->target->id);
            context_.log->info("{}{} (ID: {})", kind.record, name_of(entry->target).value_or(kind.fallback),
                               entry->target->id);
            break;
        }
    }
    run.deletions_handled.insert(pass.deleted_channel_ids.begin(), pass.deleted_channel_ids.end());
    run.deletions_handled.insert(pass.deleted_role_ids.begin(), pass.deleted_role_ids.end());
    co_return true;
}

host::Async<void> RecoveryPhases::capture_deletions(RecoveryRun& run) {
    RecoveryPass& pass = run.pass;
    // What the gateway showed deleted of these is captured first, from before each deletion; the
    // guild's other captures (another member's deletions) are not waited for.
    std::set<Snowflake> deleted = pass.deleted_channel_ids;
    deleted.insert(pass.deleted_role_ids.begin(), pass.deleted_role_ids.end());
    co_await debts_.captured(run.guild->id, std::move(deleted));
    const double now = context_.clock().time();
    for (const auto& entry : pass.entries) {
        if (!entry->target) continue;
        // What a deletion deleted is owed: captured as it was lost when the gateway showed it, else
        // from the backup the run works from. One the backup never held cannot be made again:
        // the reports name it.
        const bool role = entry->action == host::AuditLogAction::role_delete;
        if (!role && entry->action != host::AuditLogAction::channel_delete) continue;
        // Deleted longer ago than a repair reaches (read back after a long stop): named, not made.
        if (now - Attribution::entry_time(*entry) >= kDebtMemorySeconds && !run.debt->find(entry->target->id)) {
            std::string name = before_text(*entry, "name");
            if (name.empty()) name = std::to_string(entry->target->id);
            run.recovery_actions.push_back(rt::too_late(rt::failed_restore(kind_deleted(*entry)), name));
            continue;
        }
        const bool captured =
            co_await debts_.capture_entry(*run.debt, *run.guild, run.backup_copy, run.member->id, *entry);
        if (captured) continue;
        // What they made and deleted again in the window is nothing the guild lost.
        if (pass.created_channel_ids.count(entry->target->id) || pass.created_role_ids.count(entry->target->id))
            continue;
        std::string name = before_text(*entry, "name");
        if (name.empty()) name = std::to_string(entry->target->id);
        context_.log->warn("DovaRaze: {} {} ({}) deleted by {} is not in the backup of guild {}; it cannot be made again",
                           role ? "Role" : "Channel", name, entry->target->id, run.member->id, run.guild->id);
        run.recovery_actions.push_back(rt::not_in_backup(rt::failed_restore(kind_deleted(*entry)), name));
    }
    debts_.changed(run.guild->id);
}

host::Async<void> RecoveryPhases::take_stock(RecoveryRun& run) {
    host::Guild& guild = *run.guild;
    // Taken after the read, and from Discord: whatever went while the read waited is gone, not
    // "already there", even when the events saying so are still queued.
    std::string stale;
    try {
        co_await guild.fetch_channels();
        co_await guild.fetch_roles();
    } catch (const std::exception& e) {
        stale = e.what();
    }
    if (!stale.empty())
        context_.log->warn("DovaRaze: Could not read the channels and roles of guild {}: {}; working from what "
                           "the gateway showed",
                           guild.id, stale);
    run.pass.current_channels.clear();
    run.pass.current_roles.clear();
    for (const auto& channel : guild.channels()) run.pass.current_channels[channel->id] = channel;
    for (const auto& role : guild.roles()) run.pass.current_roles[role->id] = role;
    // The same record every run of the guild shares.
    run.made = &debts_.made_record(guild);
    // What the run owes is made as the guild was before the attack.
    co_await debts_.reform(guild.id, run.member->id, run.backup_copy, *run.made);
}

host::Async<void> RecoveryPhases::undo(RecoveryRun& run) {
    co_await undo_attacker_additions(run);
    co_await recreate_deleted_channels(run);
    co_await recreate_deleted_roles(run);
    co_await restore_recreated_role_overwrites(run);
    co_await revert_role_permissions(run);
    co_await revert_channel_overwrites(run);
}

void RecoveryPhases::note_owed_pending(RecoveryRun& run, bool roles) {
    const double now = context_.clock().time();
    for (Snowflake lost : run.debt->owed_by(run.member->id)) {
        const Loss* loss = run.debt->find(lost);
        if (!loss || loss->is_role() != roles || run.made->pending_creations().count(loss->backed_up_id())) continue;
        auto there = [&run, roles](Snowflake id) {
            return roles ? run.pass.current_roles.count(id) > 0 : run.pass.current_channels.count(id) > 0;
        };
        if (there(loss->deleted_id) || run.made->standing(loss->backed_up_id(), there)) continue;
        run.made->note_pending(pending_creation_row(*loss, now));
    }
}

void RecoveryPhases::note_pending(RecoveryRun& run, const Loss& loss) {
    if (run.made->pending_creations().count(loss.backed_up_id())) return;
    run.made->note_pending(pending_creation_row(loss, context_.clock().time()));
}

}  // namespace dovaraze
