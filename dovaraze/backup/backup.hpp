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
    // The due guilds of one pass, taken one by one by its lanes.
    struct PassQueue {
        double began = 0;  // wall seconds
        std::vector<host::GuildPtr> guilds;
        std::size_t next = 0;
    };
    // create_backup, asked for at `asked_at` (wall seconds): what the next pass counts its age from.
    host::Async<std::pair<bool, std::string>> take_backup(host::GuildPtr guild, double asked_at);
    // One of the pass's three lanes: a backup at a time, beginning with `first`, then the next
    // guild left five seconds after the last one is done. A guild whose backup takes long holds up
    // its own lane alone.
    host::Async<void> backup_lane(std::shared_ptr<PassQueue> queue, host::GuildPtr first);
    // The guild's snapshot, asked for at `asked_at` (wall seconds), written: the file's path.
    host::Async<std::filesystem::path> snapshot(host::GuildPtr guild, double asked_at);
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
    // Per guild, the snapshot read and not written yet: when it was read, and a wake for whoever
    // waits for it.
    struct InFlight {
        double read_at = 0;
        std::shared_ptr<host::Wakeup> done;
        bool over = false;
    };
    std::map<Snowflake, std::shared_ptr<InFlight>> in_flight_;
    // Per guild, the last backup this process wrote: its version, and when it was asked for.
    struct Asked {
        std::int64_t version = 0;
        double asked_at = 0;
    };
    std::map<Snowflake, Asked> asked_;
};

}  // namespace dovaraze
