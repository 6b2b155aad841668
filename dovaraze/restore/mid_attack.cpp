// A restoration from a backup read during an attack (the only one there was, or the one the owner
// confirmed): what the attacker deleted before it was read is not in it, so the restoration cannot
// make it. Each such item the guild still lacks, as the audit log names the attacker's deletions
// since the attack began, is named among what was not restored; when the log cannot be read, that
// what they deleted before the backup may be missing is. The answer never says the server was
// restored while it may not be.
#include "dovaraze/restore/restore.hpp"

#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/attribution/entry_text.hpp"
#include "dovaraze/backup/backup.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/creations/creation_reason.hpp"
#include "dovaraze/restore/restore_run.hpp"
#include "host/models.hpp"
#include "host/time_text.hpp"

#include <spdlog/spdlog.h>

#include <set>

namespace dovaraze {

namespace {

// The attacker's entries read at most: far more than an attack makes before the limits stop it.
constexpr int kMostAttackEntries = 1000;

// The kind of what a deletion's entry deleted (a role, or a channel of the type it records).
MadeKind deleted_kind(const host::AuditLogEntry& entry) {
    if (entry.action == host::AuditLogAction::role_delete) return MadeKind::role;
    const std::string type = before_text(entry, "type");
    return type == "4" ? MadeKind::category : type == "2" ? MadeKind::voice_channel
                                            : type == "15" ? MadeKind::forum
                                                           : MadeKind::text_channel;
}

}  // namespace

host::Async<void> Restore::name_what_the_backup_lacks(RestoreRun& run, const BackupVersion& version) {
    host::Guild& guild = *run.guild;
    for (const RepairSpan& span : backup_.versions().spans(guild.id)) {
        if (span.what != RepairSpan::What::attack || !span.holds(version.read_at)) continue;
        const std::string taken = host::format_discord_time(host::time_point_at(version.read_at), 'f');
        std::vector<std::shared_ptr<host::AuditLogEntry>> entries;
        std::string error;
        try {
            host::AuditLogQuery query;
            query.limit = kMostAttackEntries;
            query.user = span.who;
            query.after = host::time_point_at(span.from - Attribution::kClockSkew);
            entries = co_await host::with_priority(kRepairing, guild.audit_logs(query));
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!error.empty()) {
            context_.log->warn("Restoration of guild {}: what {} deleted before its backup was read cannot be read: {}",
                               guild.id, span.who, error);
            run.failed(fmt::format("whatever <@{}> deleted during their attack before the backup restored from was "
                                   "taken ({}): that backup does not hold it, and the audit log could not be read to "
                                   "name it ({})",
                                   span.who, taken, error));
            continue;
        }
        // What they made during the attack and deleted again was never the guild's.
        std::set<Snowflake> made_by_them;
        for (const auto& entry : entries)
            if (entry->target_id && (entry->action == host::AuditLogAction::channel_create ||
                                     entry->action == host::AuditLogAction::role_create))
                made_by_them.insert(*entry->target_id);
        auto stands = [&guild](Snowflake id) { return guild.get_channel(id) || guild.get_role(id); };
        for (const auto& entry : entries) {
            const bool deletion = entry->action == host::AuditLogAction::channel_delete ||
                                  entry->action == host::AuditLogAction::role_delete;
            if (!deletion || !entry->target_id || made_by_them.count(*entry->target_id) ||
                Attribution::entry_time(*entry) >= version.read_at || run.made->standing(*entry->target_id, stands))
                continue;
            std::string name = before_text(*entry, "name");
            if (name.empty()) name = std::to_string(*entry->target_id);
            context_.log->warn("Restoration of guild {}: {} {} was deleted by {} before its backup was read, and is not "
                               "in it",
                               guild.id, made_kind_words(deleted_kind(*entry)), name, span.who);
            run.failed(fmt::format("{} {}: deleted by <@{}> during their attack, before the backup restored from was "
                                   "taken ({}), so that backup does not hold it",
                                   made_kind_words(deleted_kind(*entry)), name, span.who, taken));
        }
    }
}

}  // namespace dovaraze
