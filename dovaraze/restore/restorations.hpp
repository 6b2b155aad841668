// The owner's restorations as tasks of the extension, from their confirmation to their end. Each is
// recorded in the history as it is confirmed, before anything is made (who asked, the backup
// confirmed, its message), and as it goes (the stage it reached, what it made and could not), so
// that no stop leaves one untold. When it ends its record says how, committed before its message
// is edited with it. At the start, one a stop cut goes on from the backup it confirmed, from the
// guild as it stands (what it made before the stop is not made again); or, where it cannot (that
// backup gone or unreadable, protection off, the guild gone, the bot stopped for longer than a
// repair reaches back), its message and the guild's owner are told it was cut, what was made and
// what was not. An unload ends every restoration: nothing it started acts after it, and the next
// start goes on with it, once.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/history_rows.hpp"
#include "dovaraze/restore/backup_restorer.hpp"
#include "dovaraze/restore/restore_texts.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"
#include "host/spawn.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace dovaraze {

class Backup;
class ConfigStore;
class UnansweredCreations;
struct BackupCopy;

class Restorations {
public:
    // `restore` makes what a restoration that goes on after a stop makes; `unanswered` finds what the
    // bot made before the stop that the record of what was made does not say.
    Restorations(const Context& context, ConfigStore& configs, Backup& backup, BackupRestorer& restore,
                 UnansweredCreations& unanswered);
    ~Restorations();
    Restorations(const Restorations&) = delete;
    Restorations& operator=(const Restorations&) = delete;

    // A restoration an administrator confirmed.
    struct Confirmed {
        host::GuildPtr guild;
        Snowflake who = 0;
        BackupVersion version;
        host::MessagePtr message;  // the one that tells it is under way, edited with its end
        std::string command;       // "restore" or "recover": the texts its message is in
    };
    // Records it (committed before anything is made while the history takes writes; a history that
    // does not holds nothing back) and runs it through `restorer` as a task of its
    // own, which ends with its message edited. False, with nothing done, while one of the guild is
    // under way (one a start took up again).
    host::Async<bool> start(Confirmed confirmed, BackupRestorer& restorer);
    // Whether a restoration of the guild is under way, from its record to its end.
    bool under_way(Snowflake guild_id) const { return rows_.count(guild_id) > 0; }
    // At the start, once the guilds are in and what a stop cut before its answer is known: every
    // restoration a stop cut goes on, or is told cut. Once.
    host::Async<void> resume_cut();
    // The extension unloads: every restoration ends where it is, its record left open for the next
    // start. Nothing starts after it.
    host::Async<void> stop();

private:
    using Row = history_rows::Restoration;
    // The restoration through `restorer`, to its end: its message edited, its record ended.
    host::Async<void> run(Row row, host::GuildPtr guild, BackupVersion version, host::MessagePtr message,
                          BackupRestorer& restorer, std::optional<RestoreProgress> resumed);
    void spawn(host::Async<void> task);
    // The record, as it is now, for the history to write with whatever else this turn changed.
    void note(const Row& row);
    // One restoration a stop cut: goes on, or is told cut.
    host::Async<void> resume(Row row, bool stopped_too_long);
    // The backup it confirmed, while the history keeps it.
    std::optional<BackupVersion> confirmed_version(const Row& row) const;
    // Why it cannot go on, when it cannot (the backup it confirmed read into `copy` when it can be).
    host::Async<std::optional<std::string>> why_not(const Row& row, const host::GuildPtr& guild, bool stopped_too_long,
                                                    std::shared_ptr<const BackupCopy>& copy);
    // Its message and the owner told it was cut, why, what was made and what was not.
    host::Async<void> tell_cut(Row row, host::GuildPtr guild, std::string why, std::shared_ptr<const BackupCopy> copy);
    // Its end, recorded and committed before it is shown: its message edited, and (`to_owner`) the
    // owner told by direct message. The record ends once it is shown.
    host::Async<void> end(Row row, host::GuildPtr guild, host::MessagePtr message, host::Embed shown, bool to_owner);
    // What the bot made for the backup since the restoration was confirmed, the record of what was
    // made not saying so, is taken as made (the audit log's creations by the bot, by the backed-up
    // id their reasons name): it goes on from the guild as it stands.
    host::Async<void> take_up_made(const Row& row, const host::GuildPtr& guild, const BackupCopy& copy);
    // Its message, as Discord has it now; none when it is gone.
    host::Async<host::MessagePtr> message_of(const host::GuildPtr& guild, const Row& row);
    host::Async<void> tell_owner(const host::GuildPtr& guild, const Row& row, host::Embed shown);

    const Context& context_;
    ConfigStore& configs_;
    Backup& backup_;
    BackupRestorer& restore_;
    UnansweredCreations& unanswered_;
    // The restorations under way, by guild, as their records stand.
    std::map<Snowflake, Row> rows_;
    // Their tasks, which the unload ends.
    std::map<std::uint64_t, host::TaskHandle> tasks_;
    std::uint64_t next_task_ = 0;
    bool resumed_ = false;
    bool stopping_ = false;
};

// What the record holds of a restoration's progress, and back.
RestoreProgress progress_of(const history_rows::Restoration& row);
void set_progress(history_rows::Restoration& row, const RestoreProgress& progress);

}  // namespace dovaraze
