// What the bot remembers of each guild, in one SQLite database in the data folder
// (`dovaraze.sqlite3`): every backup (when its snapshot was read and written, and its document),
// the attacks and restorations, what each guild lost and is owed and to whom, what was made again
// and for which loss, the actions the repairs took up, what the bot was about to do and whether it
// did it (each punishment intended, each of an attack's reports about to be sent), and the bot's own
// runs (when each started, its last sign of life, a beat every few minutes, and whether it stopped
// cleanly). Every fact holds its own moment on the bot's clock; nothing is taken from a file's time.
//
// This object owns the database. It is read whole at start, off the loop, before any guild's events
// are handled; from then on the parts ask it in their own words (the version that describes a guild
// before a moment, what was made again for an id, what a guild is owed) and note what changes, which
// it writes off the loop, a burst in one transaction. `backup_<guild id>.json` stays the newest
// backup, in its own format, written after the version is committed; a newest file the bot did not
// write (an operator's copy) is taken as a backup from the moment it is found.
//
// At the first start the files the bot kept before the database (what was owed and its journal,
// the attacks' spans, the record of what was made again, the older versions) are imported, then
// moved aside as `<name>.imported`.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/backup_copies.hpp"
#include "dovaraze/history/backup_versions.hpp"
#include "dovaraze/history/history_database.hpp"
#include "dovaraze/history/history_rows.hpp"
#include "dovaraze/history/legacy_files.hpp"
#include "dovaraze/history/made_record.hpp"
#include "host/async.hpp"
#include "host/spawn.hpp"
#include "host/worker_thread.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dovaraze {

class History {
public:
    // How often a running bot notes that it is alive. The start after a stop reads the audit log
    // back from its last sign of life less a repair's reach, so a coarse beat only reads back a
    // little more, and an idle bot wakes and writes once in five minutes. Every backup written is
    // a sign of life too, so that the spans a stop leaves open hold each backup taken in them.
    static constexpr double kBeatSeconds = 300;

    History(const Context& context, std::filesystem::path data_folder);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // How long the start waits for Discord's answers to confirm the bot's clock before it judges the
    // history on the machine's.
    static constexpr double kClockConfirmSeconds = 30;

    // Opens the database and reads it whole, on its thread, once Discord's answers have confirmed
    // the bot's clock (or kClockConfirmSeconds have passed, said in the log); the newest backup
    // files are checked against it (an operator's copy taken, one a stop kept from being written
    // written now), and what fell due while the bot was stopped is pruned. Once per object. The
    // files of before the history are imported at the first start that can write it, what each
    // guild was owed in them read by `read_debt`.
    host::Async<void> open(legacy_files::DebtReader read_debt);
    // The bot stops: it says so, and returns once everything noted is written, or once the write
    // has failed a few more times (what it could not write is lost, and the log says so).
    host::Async<void> close();
    // Returns once everything noted before it is written (true): what a report or an answer states
    // is in the database before it is sent. False when it could not be written (the database
    // read-only, a full disk, a lock another holds): the report then says so (unkept_text()).
    host::Async<bool> noted_written() { return database_.noted_written(); }
    // Why what the bot notes is not written now, since when; none when it is.
    const std::optional<HistoryDatabase::Trouble>& trouble() const { return database_.trouble(); }
    // What a report says of what it states when that could not be kept in the history.
    std::string unkept_text() const;

    // The run before this one: when it started and was last alive, and whether it stopped
    // cleanly; none on the first start (or after a damaged database).
    const std::optional<history_rows::Run>& previous_run() const { return previous_; }
    // Where the previous runs' watch of each guild had reached (the bot's clock): the guild's
    // events and audit entries up to then were seen. None for a guild no run noted.
    const std::map<Snowflake, double>& seen_before() const { return seen_before_; }
    // Since when each guild's protection has been on, as the runs before noted it (the bot's clock).
    const std::map<Snowflake, double>& protected_before() const { return protected_before_; }
    // The guild's protection was turned on at `since`. Never waits.
    void note_protected(Snowflake guild_id, double since);
    // Asked at each beat (and at the close) for the guilds' moments to write with it. Must never wait.
    using SeenMoments = std::function<std::vector<history_rows::Seen>(bool last)>;
    void set_seen_moments(SeenMoments moments) { seen_moments_ = std::move(moments); }
    // The audit entries counted in the guild at `since` (wall seconds) or after, as committed.
    host::Async<std::vector<Snowflake>> counted_since(Snowflake guild_id, double since);

    BackupVersions& versions() noexcept { return versions_; }
    BackupCopies& copies() noexcept { return copies_; }
    MadeRecord& made(Snowflake guild_id) { return made_.record(guild_id); }
    // The guilds with a creation a stop cut before its answer (read at start).
    std::vector<Snowflake> guilds_with_pending_creations() const { return made_.guilds_with_pending_creations(); }
    // The guilds with any entry of what was made again.
    std::vector<Snowflake> made_guilds() const { return made_.guilds(); }

    // Writes a backup of the guild whose snapshot was read at `read_at`: its version committed
    // (the durable write), then `backup_<guild id>.json`, a copy of it written without a wait for
    // the disk of its own. Throws FileError (the version is then gone again) or what the database
    // threw.
    host::Async<BackupVersion> record_backup(Snowflake guild_id, std::string text, double read_at);
    // A guild's backup to write: its document, whose snapshot was read at `read_at`.
    struct NewBackup {
        Snowflake guild_id = 0;
        std::string text;
        double read_at = 0;
    };
    // What came of one: its version, or what record_backup would have thrown.
    struct Recorded {
        std::optional<BackupVersion> version;
        std::exception_ptr error;
    };
    // Writes the backups of several guilds as record_backup does each, their versions committed
    // in one transaction (one wait for the disk for all of them) before any file is written: what
    // each came to, in the order given.
    host::Async<std::vector<Recorded>> record_backups(std::vector<NewBackup> backups);
    // Checks the guild's newest file against the history: a file the bot did not write that holds
    // a backup of the guild is taken as one, from now. Before a restore chooses its backup.
    host::Async<void> notice_newest(Snowflake guild_id);
    // Lets go of the guild's versions and made entries no repair can need any more (the versions
    // its open losses' forms were read from are needed, and stay). Never waits.
    void prune(Snowflake guild_id);
    // The rows of what changed in a guild's debt and ledger, from their owner. Never waits.
    void note_debt(history_rows::DebtChanges rows);

    // The rows of the debts and ledgers the database held at start, for their owner.
    std::map<Snowflake, history_rows::DebtChanges> take_debts() { return std::exchange(debts_, {}); }
    // What was counted within the hour before the start, oldest first, for the counts' owners.
    std::vector<history_rows::Counted> take_counted() { return std::exchange(counted_, {}); }
    // The owner's restorations a stop cut, for their owner.
    std::vector<history_rows::Restoration> take_restorations() { return std::exchange(restorations_, {}); }
    // The restoration of the guild as it is now, for the history to write with whatever else this
    // turn of the loop changed. Never waits.
    void note_restoration(history_rows::Restoration row);
    // An action counted against `actor` for the audit entry `entry_id`, at `at`: kept for the hour
    // the guild's limits count over. Never waits.
    void note_counted(Snowflake guild_id, Snowflake entry_id, const std::string& action_type, Snowflake actor,
                      double at);
    // The same (when `counted` is given) with the punishment the count calls for, intended: both in
    // one transaction, so that no stop finds the one committed without the other. Never waits.
    void note_counted(const std::optional<history_rows::Counted>& counted,
                      const history_rows::PendingPunishment& punishment);
    // A punishment intended, or its end; one of an attack's reports about to be sent, or sent.
    // Never waits.
    void note_pending_punishment(const history_rows::PendingPunishment& punishment);
    void note_report(const history_rows::PendingPost& report);
    // What was intended and reported within the hour before the start (and every punishment not
    // known carried out, every report not known sent), for their owners.
    history_rows::PendingActs take_pending_acts() { return std::exchange(pending_acts_, {}); }
    HistoryDatabase& database() noexcept { return database_; }

private:
    // Asks Discord to confirm the bot's clock; says so when it could not.
    host::Async<void> confirm_clock();
    host::Async<void> beat();
    // The guilds' moments that moved since the last beat (all of them, the last time).
    std::vector<history_rows::Seen> seen(bool last) const;
    // Which versions a guild's open losses need, as its rows say.
    void note_needed(const history_rows::DebtChanges& rows);

    const Context& context_;
    std::filesystem::path data_folder_;
    HistoryDatabase database_;
    BackupVersions versions_;
    MadeRecords made_;
    BackupCopies copies_;
    std::optional<history_rows::Run> previous_;
    std::map<Snowflake, history_rows::DebtChanges> debts_;
    // When the backup each open loss's form was read from was read, by guild and deletion: the
    // versions read then are needed, and kept, while the loss is open.
    std::map<Snowflake, std::map<Snowflake, double>> needed_read_at_;
    std::vector<history_rows::Counted> counted_;
    history_rows::PendingActs pending_acts_;
    std::map<Snowflake, double> seen_before_;
    std::map<Snowflake, double> protected_before_;
    SeenMoments seen_moments_;
    std::vector<history_rows::Restoration> restorations_;
    // Where it is: opened once (the clock confirmed, then the database read), closed once.
    enum class Stage { unopened, opening, open, closed };
    Stage stage_ = Stage::unopened;
    host::TaskHandle beating_;
    // The backups' documents compressed and their newest files written: neither holds the
    // history's thread (what it commits, a count and its punishment's intent first of all, waits
    // for the rows of a group of backups, never for their files), nor a repair's reading of a
    // document. Declared last: its jobs own what they touch, and it is joined first.
    host::WorkerThread files_;
};

}  // namespace dovaraze
