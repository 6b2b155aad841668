// Server backups: a guild's structure written to its backup file (and kept as a version in the
// history), the hourly pass that keeps every protected guild's backup fresh, the lookup of a
// guild's file, and the message cache each backup refreshes.
//
// A backup is taken on time, whatever the guild is doing: it never waits for a repair or an
// attack, and one guild's backup never waits for another's. Which backup describes the guild
// before an attack is the repair's choice (BackupVersions), not the backup's.
#pragma once
#include "dovaraze/backup/message_cache.hpp"
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/core/keyed_locks.hpp"
#include "dovaraze/history/history.hpp"
#include "host/clock.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dovaraze {

class ConfigStore;
class RateLimiter;
class RedisCache;

class Backup {
public:
    Backup(const Context& context, ConfigStore& configs, RateLimiter& rate_limiter, RedisCache& redis_cache,
           History& history);
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    // Writes the guild's backup file: (true, the file's path) or (false, the error's text as a
    // channel may show it, a file named by its name alone). It never waits for anything but its
    // own requests (and another backup of the same guild under way).
    host::Async<std::pair<bool, std::string>> create_backup(host::GuildPtr guild);
    // The guild's backup file when one exists; never waits.
    host::Async<std::optional<std::filesystem::path>> get_latest_backup(Snowflake guild_id);
    // One run of the hourly pass: every protected guild with no backup, or whose newest backup is
    // older than its interval, is backed up, three at a time, each next one as soon as one of the
    // three is done (and a pause of five seconds); then the versions no repair needs any more go.
    host::Async<void> backup_servers();

    // Waits for a snapshot of the guild read before `moment` and not written yet, if one is under
    // way: true once it is written (or failed). What was deleted while it was being written takes
    // its form from it.
    host::Async<bool> snapshot_written(Snowflake guild_id, double moment);

    MessageCache& message_cache() noexcept { return message_cache_; }
    // Every guild's backup versions, and which describes the guild before an attack.
    BackupVersions& versions() noexcept { return history_.versions(); }
    // The versions' documents as read for the repairs.
    BackupCopies& copies() noexcept { return history_.copies(); }
    History& history() noexcept { return history_; }

private:
    // Per guild, the snapshot read and not written yet: when it was read, and a wake for whoever
    // waits for it.
    struct InFlight {
        double read_at = 0;
        std::shared_ptr<host::Wakeup> done;
        bool over = false;
        bool wanted = false;  // something waits for it: written without waiting for others
    };
    // A snapshot in flight for as long as it lives.
    class Flight {
    public:
        Flight(std::map<Snowflake, std::shared_ptr<InFlight>>& table, Snowflake guild_id, double read_at,
               host::Clock& clock);
        ~Flight();
        Flight(const Flight&) = delete;
        Flight& operator=(const Flight&) = delete;
        bool wanted() const { return mine_->wanted; }

    private:
        std::map<Snowflake, std::shared_ptr<InFlight>>& table_;
        Snowflake guild_id_;
        std::shared_ptr<InFlight> mine_;
    };
    // A guild's snapshot read into its document, not written yet: it holds the guild's backup
    // lock, and stays in flight.
    struct Read {
        host::GuildPtr guild;
        double asked_at = 0;  // wall seconds
        double read_at = 0;
        std::string text;
        KeyedLocks::Hold held;
        std::unique_ptr<Flight> flight;
    };
    // The due guilds of one pass, taken one by one by its lanes, and the snapshots they read,
    // written together.
    struct PassQueue {
        explicit PassQueue(host::Clock& clock) : wake(std::make_shared<host::Wakeup>(clock)) {}
        double began = 0;  // wall seconds
        std::vector<host::GuildPtr> guilds;
        std::size_t next = 0;
        std::size_t lanes = 0;  // still reading
        std::vector<std::unique_ptr<Read>> reads;
        std::size_t read_bytes = 0;
        double first_read_at = 0;
        // A lane handed a snapshot over or ended, or something waits for a snapshot.
        std::shared_ptr<host::Wakeup> wake;
        void add(std::unique_ptr<Read> read, double now);
        // Whether the snapshots read are to be written now.
        bool due(double now) const;
    };
    // create_backup, asked for at `asked_at` (wall seconds): what the next pass counts its age from.
    host::Async<std::pair<bool, std::string>> take_backup(host::GuildPtr guild, double asked_at);
    // One of the pass's three lanes: a snapshot at a time, beginning with `first`, then the next
    // guild left five seconds after the last one is read. A guild whose snapshot takes long holds
    // up its own lane alone.
    host::Async<void> backup_lane(std::shared_ptr<PassQueue> queue, host::GuildPtr first);
    // The pass's snapshots written as they fall due, until its lanes are done.
    host::Async<void> write_pass(std::shared_ptr<PassQueue> queue);
    host::Async<void> write_group(std::vector<std::unique_ptr<Read>> group);
    host::Async<void> finish(std::unique_ptr<Read> read, History::Recorded recorded);
    // The guild's snapshot, asked for at `asked_at` (wall seconds), written: the file's path.
    host::Async<std::filesystem::path> snapshot(host::GuildPtr guild, double asked_at);
    // The guild's snapshot read, not written.
    host::Async<std::unique_ptr<Read>> read_snapshot(host::GuildPtr guild, double asked_at);
    // What follows a snapshot's version and file written: the log, the older versions no repair
    // needs any more let go (when `prune`), the report. The file's path.
    host::Async<std::filesystem::path> written(const Read& read, const BackupVersion& version, bool prune);
    // A snapshot of the guild in flight is waited for: the pass writes it without waiting for others.
    void wanted_now(Snowflake guild_id);
    // Logs a backup's failure: the text a channel may show.
    std::string failed(Snowflake guild_id, const std::exception& error);
    // The guilds of this pass that are due, in the order of their configurations.
    std::vector<host::GuildPtr> due_guilds();

    const Context& context_;
    ConfigStore& configs_;
    RateLimiter& rate_limiter_;
    MessageCache message_cache_;
    History& history_;
    // One lock per guild, so two backups of a guild (the hourly pass and a command) run one
    // after the other instead of racing on the same file.
    KeyedLocks _backup_locks;
    std::map<Snowflake, std::shared_ptr<InFlight>> in_flight_;
    // The pass under way.
    std::weak_ptr<PassQueue> pass_;
    // Per guild, the last backup this process wrote: its version, and when it was asked for.
    struct Asked {
        std::int64_t version = 0;
        double asked_at = 0;
    };
    std::map<Snowflake, Asked> asked_;
};

}  // namespace dovaraze
