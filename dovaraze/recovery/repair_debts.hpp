// The debts of every guild (RepairDebt) and their run ledgers (RunLedger), and the pinning that
// fills the debts. When the gateway shows a channel or role of a protected guild deleted, the item
// is looked up in the guild's backup as its file holds at that moment (through the record of what
// was made again, for an item made again that was deleted in turn) and its backed-up form is kept,
// whoever deleted it; the backup is read and searched off the loop, so that pinning never holds up
// the count and the punishment of the deletion. A deletion the gateway did not show (its event was
// lost) is pinned when its audit entry is charged. A run waits for the pins still being taken
// before it works from the debt.
//
// While anything of a guild is owed or being pinned, a repair is on its way: the guild is not
// quiet, and its backup is not written over. What each guild is owed is kept in its file
// (DebtFiles) as it changes, and read back at start.
#pragma once
#include "dovaraze/backup/backup_copies.hpp"
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/repair_turns.hpp"
#include "dovaraze/recovery/debt_files.hpp"
#include "dovaraze/recovery/repair_debt.hpp"
#include "dovaraze/recovery/run_ledger.hpp"
#include "host/async.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace host {
class AuditLogEntry;
class Wakeup;
}

namespace dovaraze {

class Backup;
class MadeRecord;

class RepairDebts {
public:
    RepairDebts(const Context& context, Backup& backup, RepairTurns& turns);
    ~RepairDebts();
    RepairDebts(const RepairDebts&) = delete;
    RepairDebts& operator=(const RepairDebts&) = delete;

    // The guild's debt and ledger; made when it has none.
    std::shared_ptr<RepairDebt> debt(Snowflake guild_id);
    std::shared_ptr<RunLedger> ledger(Snowflake guild_id);
    // The same; none when it has none.
    std::shared_ptr<RepairDebt> find(Snowflake guild_id) const;
    std::shared_ptr<RunLedger> find_ledger(Snowflake guild_id) const;

    // The guild's backup as its file holds it now (BackupCopies::read).
    host::Async<std::shared_ptr<const BackupCopy>> backup(Snowflake guild_id);
    // The record of what was made again for the copy's backup, in `guild`.
    MadeRecord& made_record(const BackupCopy& copy, const host::Guild& guild);

    // The gateway shows the channel or role `deleted_id` of the guild deleted: it is pinned, on a
    // task of its own, from the backup file in force now. Never waits.
    void deleted(const host::Guild& guild, Snowflake deleted_id, bool role);
    // An audit entry of a kind a run gives back was charged to `actor`: the ledger notes it, and a
    // deletion's loss is theirs (pinned now, when the gateway did not show it). Never waits.
    void charged(const host::Guild& guild, Snowflake actor, const host::AuditLogEntry& entry);
    // Pins, from `copy` and now, what the deletion `entry` deleted in `guild`, charged to `actor`,
    // unless it is pinned already: a run's own read of a deletion no pin took. True when a loss is
    // pinned for it (now or before). Throws BackupFormatError for a backup whose records are not
    // the backup writer's.
    bool pin_read(RepairDebt& debt, const host::Guild& guild, const BackupCopy& copy, Snowflake actor,
                  const host::AuditLogEntry& entry);
    // Returns once no pin of the guild is being taken.
    host::Async<void> pinned(Snowflake guild_id);
    // The debt of the guild changed (a run owes, makes, or gives up what it owed): whether a
    // repair is on its way is looked at again.
    void settle(Snowflake guild_id);
    // What is no longer owed and older than the memory goes.
    void prune();
    // The guilds whose debt holds anything, for what a start after a restart owes them.
    std::vector<Snowflake> guilds() const;
    // Returns once every write of what is owed asked so far is done.
    host::Async<void> flush() { return files_.flush(); }

private:
    struct Pinning;
    // Starts pinning what the gateway or the charge showed deleted, unless it is being pinned.
    void start_pin(Snowflake guild_id, Snowflake deleted_id, bool role, Snowflake actor, double lost_at);
    // Pins it, from the backup as its file is now.
    host::Async<void> pin(host::GuildPtr guild, Snowflake deleted_id, bool role, Snowflake actor, double lost_at);
    // Keeps `loss` (the form found for it) as what the deletion of `deleted_id` took.
    void keep(RepairDebt& owed, Loss loss, Snowflake deleted_id, Snowflake actor, double lost_at);
    void prune_now_and_then();

    const Context& context_;
    Backup& backup_;
    RepairTurns& turns_;
    DebtFiles files_;
    std::map<Snowflake, std::shared_ptr<RepairDebt>> debts_;
    std::map<Snowflake, std::shared_ptr<RunLedger>> ledgers_;
    // Per guild, the deletions being pinned and a wake for whoever waits for them.
    std::map<Snowflake, std::shared_ptr<Pinning>> pinning_;
    // The guilds a repair is on its way to, for what they are owed or what is being pinned.
    std::map<Snowflake, RepairTurns::Expected> on_the_way_;
    double pruned_at_ = 0;  // monotonic
};

}  // namespace dovaraze
