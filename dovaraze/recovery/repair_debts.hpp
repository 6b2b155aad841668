// The debts of every guild (RepairDebt), and the pinning that fills them: when an attacker's
// deletion is charged to them, the deleted item is looked up in the guild's backup as its file
// holds it at that moment (through the record of what was made again, for an item made again that
// was deleted in turn) and its backed-up form is kept with the guild's debt. The backup is read
// once per version of its file and shared with the runs that work from it.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/recovery/repair_debt.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

namespace host {
class AuditLogEntry;
}

namespace dovaraze {

class Backup;
class MadeRecord;

// A guild's backup document as one version of its file held it.
struct BackupCopy {
    std::filesystem::path file;
    host::json document;
    std::filesystem::file_time_type written{};
    std::uintmax_t size = 0;
};

class RepairDebts {
public:
    RepairDebts(const Context& context, Backup& backup);

    // The guild's debt; made when it has none.
    std::shared_ptr<RepairDebt> of(Snowflake guild_id);
    // The guild's debt; none when it has none.
    std::shared_ptr<RepairDebt> find(Snowflake guild_id) const;

    // The guild's backup as its file holds it now, read once per version of the file. None when the
    // guild has none; throws what reading it threw when it cannot be read.
    std::shared_ptr<const BackupCopy> backup(Snowflake guild_id);
    // The record of what was made again for the copy's backup, in `guild`.
    MadeRecord& made_record(const BackupCopy& copy, const host::Guild& guild);

    // An audit entry of a kind a run gives back was charged to `attacker`: the action is noted,
    // and the backed-up form of what a deletion deleted is pinned now. Never waits; a backup that
    // cannot be read pins nothing (the run that follows reads it again, and reports it).
    void note(const host::Guild& guild, Snowflake attacker, const host::AuditLogEntry& entry);
    // Pins what the deletion `entry` (a channel's or a role's) deleted in `guild` as `copy` holds
    // it, charged to `attacker`. True when something is owed for it now (pinned now or before). Throws
    // BackupFormatError for a backup whose records are not the backup writer's.
    bool pin(RepairDebt& debt, const host::Guild& guild, const BackupCopy& copy, Snowflake attacker,
             const host::AuditLogEntry& entry);
    // A run is done with the guild: what is no longer owed and older than the memory goes, and so
    // do the copies of backups nothing works from.
    void prune();

private:
    struct KeptCopy {
        std::shared_ptr<const BackupCopy> copy;
        double used_at = 0;  // monotonic
    };

    const Context& context_;
    Backup& backup_;
    std::map<Snowflake, std::shared_ptr<RepairDebt>> debts_;
    std::map<Snowflake, KeptCopy> copies_;
    double pruned_at_ = 0;  // monotonic
};

}  // namespace dovaraze
