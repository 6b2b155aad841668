// Server backups: a guild's structure written to its backup file, the hourly pass that keeps
// every protected guild's file fresh, the lookup of a guild's file, the message cache each
// backup refreshes, and the record of what was made again in place of a backup's items. A guild
// being repaired (a repair holding, waiting for or on its way to its turn) is not backed up until
// it is quiet: its structure is the attack's, not the one to come back to.
#pragma once
#include "dovaraze/backup/made_record.hpp"
#include "dovaraze/backup/message_cache.hpp"
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/core/keyed_locks.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace dovaraze {

class ConfigStore;
class RateLimiter;
class RedisCache;
class RepairTurns;

// Tells whoever asked for a backup what it waits for (a line to show them).
using BackupWaiting = std::function<host::Async<void>(std::string)>;

class Backup {
public:
    Backup(const Context& context, ConfigStore& configs, RateLimiter& rate_limiter, RedisCache& redis_cache,
           RepairTurns& turns);
    ~Backup();
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    // Writes the guild's backup file: (true, the file's path) or (false, the error's text as a
    // channel may show it, a file named by its name alone). While the guild is being repaired it
    // waits until the guild is quiet, and says so through `waiting`.
    host::Async<std::pair<bool, std::string>> create_backup(host::GuildPtr guild, BackupWaiting waiting = nullptr);
    // The guild's backup file when one exists; never waits.
    host::Async<std::optional<std::filesystem::path>> get_latest_backup(Snowflake guild_id);
    // One run of the hourly pass: every protected guild whose file is missing or older than its
    // interval is backed up, three at a time; one being repaired is left to the next round.
    host::Async<void> backup_servers();

    MessageCache& message_cache() noexcept { return message_cache_; }
    // What the recovery and the restoration made again in place of the backups' items.
    MadeRecords& made_records() noexcept { return made_records_; }

private:
    const Context& context_;
    ConfigStore& configs_;
    RateLimiter& rate_limiter_;
    RepairTurns& turns_;
    MessageCache message_cache_;
    MadeRecords made_records_;
    AtomicFileWriter writer_;
    // One lock per guild, so two backups of a guild (the hourly pass and a command) run one
    // after the other instead of racing on the same file.
    KeyedLocks _backup_locks;
};

}  // namespace dovaraze
