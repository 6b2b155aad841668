// The debts of every guild (RepairDebt) and their run ledgers (RunLedger), and the capture that
// fills the debts. When the gateway shows a channel or role of a protected guild deleted, the item
// is looked up in the newest backup version from before the deletion that no attack or repair
// holds (through the record of what was made again, for an item made again that was deleted in
// turn), and its backed-up form is kept, whoever deleted it; the backup is read and searched off
// the loop, so that capturing never holds up the count and the punishment of the deletion. A deletion
// the gateway did not show (its event was lost) is captured when its audit entry is charged. A run
// waits for the captures still going before it works from the debt, and takes the forms of what
// it owes from the backup that describes the guild before its attacker's first action.
//
// What each guild is owed is kept in the history as it changes, and read from it at start, before
// any guild's events are handled.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/history.hpp"
#include "dovaraze/recovery/repair_debt.hpp"
#include "dovaraze/recovery/run_ledger.hpp"
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"
#include "host/spawn.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace host {
class AuditLogEntry;
}

namespace dovaraze {

class Backup;
class MadeRecord;

class RepairDebts {
public:
    RepairDebts(const Context& context, Backup& backup);
    ~RepairDebts();
    RepairDebts(const RepairDebts&) = delete;
    RepairDebts& operator=(const RepairDebts&) = delete;

    // The guild's debt and ledger; made when it has none.
    std::shared_ptr<RepairDebt> debt(Snowflake guild_id);
    std::shared_ptr<RunLedger> ledger(Snowflake guild_id);
    // The same; none when it has none.
    std::shared_ptr<RepairDebt> find(Snowflake guild_id) const;
    std::shared_ptr<RunLedger> find_ledger(Snowflake guild_id) const;

    // The guild's backup that describes it before `moment` (wall seconds; none: now): the newest
    // version read before it that no attack or repair holds (BackupVersions::describing, for the
    // repair of `attacker` when one is named); none when there is none.
    // What a run is told of the backup it works from, beside the backup itself: whether it was
    // taken after the attack began, and the newer ones it could not read (when each was read).
    // When no version can be read (each damaged in the history), the forms of the guild's open
    // losses stand in for one (`from_forms`): the run makes what they hold.
    struct Chosen {
        std::shared_ptr<const BackupCopy> copy;
        bool after_attack_began = false;
        std::vector<double> unreadable;
        bool from_forms = false;
    };
    host::Async<Chosen> backup_before(Snowflake guild_id, std::optional<double> moment, Snowflake attacker = 0);
    // When the attacker's attack on the guild began: their earliest loss not back and their earliest
    // action no run took up, and `also` (what else is known of it: when they were caught, the
    // entries a run read), whichever came first. The one answer every decision about the attack
    // reads.
    double attack_began(Snowflake guild_id, Snowflake attacker, double also) const;
    // The record of what was made again in the guild.
    MadeRecord& made_record(const host::Guild& guild);

    // The gateway shows the channel or role `deleted_id` of the guild deleted: it is captured, on a
    // task of its own, from the backup that describes the guild before the deletion. Never waits.
    void deleted(const host::Guild& guild, Snowflake deleted_id, bool role);
    // An audit entry of a kind a run gives back was charged to `actor`: the ledger notes it, and a
    // deletion's loss is theirs (captured now, when the gateway did not show it). Never waits.
    void charged(const host::Guild& guild, Snowflake actor, const host::AuditLogEntry& entry);
    // Captures what the deletion `entry` deleted in `guild`, charged to `actor`, unless it is
    // captured already: a run's own read of a deletion no capture took, from `copy` (the run's
    // backup) when it holds the item. True when a loss is captured for it (now or before). Throws
    // BackupFormatError for a backup whose records are not the backup writer's.
    host::Async<bool> capture_entry(RepairDebt& debt, const host::Guild& guild,
                                    std::shared_ptr<const BackupCopy> copy, Snowflake actor,
                                    const host::AuditLogEntry& entry);
    // The actor's losses not back whose forms came from a later backup than `copy` take them from
    // `copy` where it holds the item: what a run owes is given back as the guild was before the
    // attack. The search runs off the loop.
    host::Async<void> reform(Snowflake guild_id, Snowflake actor, std::shared_ptr<const BackupCopy> copy,
                             const MadeRecord& made);
    // Returns once none of these deletions of the guild is being captured.
    host::Async<void> captured(Snowflake guild_id, std::set<Snowflake> deleted);
    // Returns once nothing of the guild is being captured.
    host::Async<void> all_captured(Snowflake guild_id);
    // Every loss owed in the guild whose item stands again (the deleted item itself, or one made
    // again in its place, as `made` traces it, in the guild as its cache holds it) is closed as
    // made: whoever made it, nobody owes it any more. Never waits.
    void close_standing(const host::Guild& guild, const MadeRecord& made);
    // The debt of the guild changed (a run owes, makes, or gives up what it owed): it is told of
    // and kept in its file.
    void changed(Snowflake guild_id);
    // What is no longer owed and older than the memory goes.
    void prune();
    // What the history held at start: the debts from before it, made of their rows off the loop
    // (a thousand guilds' records parsed and judged would keep it from events for a quarter second).
    host::Async<void> adopt(std::map<Snowflake, history_rows::DebtChanges> debts);
    // Returns once what the history held at start is in the debts.
    host::Async<void> loaded();
    // The guilds whose debt holds anything, for what a start after a restart owes them: once
    // what the history held is read.
    host::Async<std::vector<Snowflake>> guilds();
    // Ends the captures still going: nothing changes the debts after it.
    host::Async<void> stop();

private:
    struct Capturing;
    // What the deletion of `deleted_id` at `lost_at` took, as the backups hold it: `first` (when
    // given) or the version that describes the guild before the deletion, else the newest version
    // read before it (during an attack or a repair) that holds the item; and the item, as the
    // record of what was made again traces it back (0 when no backup was there to read).
    struct Form {
        std::optional<LostForm> form;
        Snowflake item = 0;
    };
    // The version as read; none (logged) when it cannot be.
    host::Async<std::shared_ptr<const BackupCopy>> readable(Snowflake guild_id, BackupVersion version);
    // A backup document holding the forms of the guild's open losses; none when none is open.
    std::shared_ptr<const BackupCopy> forms_copy(Snowflake guild_id) const;
    host::Async<Form> form_before(const host::Guild& guild, Snowflake deleted_id, bool role, double lost_at,
                                  std::shared_ptr<const BackupCopy> first);
    // Starts capturing what the gateway or the charge showed deleted, unless it is being captured.
    void start_capture(Snowflake guild_id, Snowflake deleted_id, bool role, Snowflake actor, double lost_at);
    // Captures it, from the backup that describes the guild before it was lost.
    host::Async<void> capture(host::GuildPtr guild, Snowflake deleted_id, bool role, Snowflake actor, double lost_at);
    // Keeps `form` as what the deletion of `deleted_id` took: the item `item` (as the record of
    // what was made again traces it back).
    void keep(RepairDebt& owed, LostForm form, Snowflake deleted_id, Snowflake item, Snowflake actor, double lost_at);
    void prune_now_and_then();

    const Context& context_;
    Backup& backup_;
    std::map<Snowflake, std::shared_ptr<RepairDebt>> debts_;
    std::map<Snowflake, std::shared_ptr<RunLedger>> ledgers_;
    // Per guild, the deletions being captured and a wake for whoever waits for them.
    std::map<Snowflake, std::shared_ptr<Capturing>> capturing_;
    // The captures' tasks, which the stop ends.
    std::vector<host::TaskHandle> captures_;
    double pruned_at_ = 0;  // monotonic
    bool loaded_ = false;
    host::Wakeup load_done_;
    // Gone with this object: a read that comes back after it touches nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace dovaraze
