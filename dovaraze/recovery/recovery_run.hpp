// What one recovery run works on, made by the run and shared by its passes: the guild's backup from
// before the attack, the record of what was made again for it, what the
// guild lost and is owed (the debt, which outlives the run) and which of the attacker's actions
// runs took up (the ledger), how far back the attacker's entries are read, what the run handled and
// did, and the stage it has reached. Each pass works on a `RecoveryPass`
// of its own: what the guild held when it began and what the attacker's entries it takes up name.
#pragma once
#include "dovaraze/backup_format/backup_reader.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/history/backup_copies.hpp"
#include "dovaraze/history/backup_versions.hpp"
#include "dovaraze/history/made_record.hpp"
#include "dovaraze/recovery/repair_debt.hpp"
#include "dovaraze/recovery/run_ledger.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"
#include "host/time_text.hpp"

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace host {
class AuditLogEntry;
}

namespace dovaraze {

// Where a run is. A pass holds the guild's repair turn; between the passes the turn is free.
enum class RunStage {
    // The backup read, the attacker's entries read and undone, the report made.
    first_pass,
    // Open for the attacker while the audit log may still show what they did late: the turn free,
    // the run waiting to look again.
    open,
    // What the look again found, undone and reported.
    late_pass,
    // Nothing more to do.
    settled,
};

// One pass over the attacker's entries that no earlier pass of the run saw.
struct RecoveryPass {
    // The entries, oldest first.
    std::vector<std::shared_ptr<host::AuditLogEntry>> entries;
    // The guild's channels and roles as Discord had them once the entries were read (the default
    // role included), so that what went while the log was read is seen as gone; the recreations
    // add what they make.
    std::map<Snowflake, host::ChannelPtr> current_channels;
    std::map<Snowflake, host::RolePtr> current_roles;
    // The targets of the entries. What the deletions deleted is owed in the guild's debt, from
    // which the recreations work.
    std::set<Snowflake> deleted_channel_ids;
    std::set<Snowflake> deleted_role_ids;
    std::set<Snowflake> created_channel_ids;
    std::set<Snowflake> created_role_ids;
    std::set<Snowflake> banned_user_ids;
    std::set<Snowflake> kicked_user_ids;
    // Roles made again in this pass: the deletion each stands for -> the id it has now.
    std::map<Snowflake, Snowflake> recreated_roles;
};

struct RecoveryRun {
    host::GuildPtr guild;
    host::AccountPtr member;  // the attacker
    // A nuker's run takes the guild's turn ahead of the raiders' runs.
    AttackerKind kind = AttackerKind::raider;
    // The attacker could not be punished: they are still there.
    bool unpunished = false;
    // The run goes on after the bot was stopped while it was owed.
    bool resumed = false;
    // No report of the attack went out before the stop: this run's first report goes out whatever it
    // did.
    bool unreported = false;
    // Its reports may have gone out before a stop from this moment on (wall seconds), nothing of them
    // kept: each is looked for first.
    std::optional<double> reported_since;
    // Ten minutes before the attacker was caught, or further back to their earliest action or loss
    // no run repaired yet: how far back the attacker's entries are read; and the same moment on the
    // loop's monotonic clock, for what the gateway showed since.
    host::TimePoint cutoff_time;
    double window_start = 0;

    // The attack as the guild's backups know it: from the attacker's first action the run undoes
    // (wall seconds) until the run is over. A backup read meanwhile describes the attack, not the
    // guild before it.
    BackupVersions::Held span;
    double attack_from = 0;
    // The backup that describes the guild before the attack: the newest version read before the
    // attacker's first action that no other attack or repair holds; none when there was none, and
    // why when it could not be read.
    std::shared_ptr<const BackupCopy> backup_copy;
    std::string backup_error;
    const host::json& backup() const { return backup_copy->document; }
    // What was made again in place of the backup's items, by every run working from this backup:
    // looked up as each item is about to be made, added to as items are made.
    MadeRecord* made = nullptr;
    // What the guild lost, captured as it was lost, and what of it is owed: the run makes what is
    // owed to its attacker's repair, and what waits for what it makes.
    std::shared_ptr<RepairDebt> debt;
    // Which of the guild's attackers' actions runs took up.
    std::shared_ptr<RunLedger> ledger;

    RunStage stage = RunStage::first_pass;
    // When the run looks again at the attacker's entries (monotonic seconds).
    double look_again_at = 0;
    RecoveryPass pass;

    // Across the passes: every entry taken up, every deletion of the attacker's the run handled (made
    // again, found made already, or failed and reported so), and what the run deleted itself.
    std::set<Snowflake> entries_taken_up;
    std::set<Snowflake> deletions_handled;
    std::set<Snowflake> removed;
    // What the run could not read at its last look, one line each: the run may be incomplete.
    std::vector<std::string> not_looked_at;
    // Why nothing could be read, when nothing could.
    std::string read_error;
    std::exception_ptr read_failure;
    // How many reports the run made, and whether the last one said everything the guild lost is
    // back (nothing owed, nothing the audit log may still name the attacker for): one that did not
    // is put right once it is.
    int reports = 0;
    bool last_report_settled = true;

    std::vector<std::string> recovery_actions;
};

// The run's backup record of the channel (of any kind) or role `id` stands for: its own, else that
// of the item it was made again in place of (and so on back); none when the backup holds none.
const host::json* channel_record(const RecoveryRun& run, Snowflake id);
const host::json* role_record(const RecoveryRun& run, Snowflake id);

}  // namespace dovaraze
