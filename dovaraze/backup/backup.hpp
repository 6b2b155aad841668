// Server backups: a guild's structure written to its backup file, the hourly pass that keeps
// every protected guild's file fresh, the lookup of a guild's file, the message cache each
// backup refreshes, the copies of the files read for repairs, and the record of what was made
// again in place of a backup's items.
//
// A backup is the guild to come back to, never an attack's or a repair's half-way state. A guild
// being repaired (a repair holding, waiting for or on its way to its turn: a deletion whose actor
// is still being looked for, a punishment, a loss still owed) is not backed up until it is quiet;
// and a backup whose snapshot a repair or an attack overlapped (one began between the snapshot and
// the write) leaves the file as it was and is taken again once the guild is quiet.
#pragma once
#include "dovaraze/backup/backup_copies.hpp"
#include "dovaraze/backup/made_record.hpp"
#include "dovaraze/backup/message_cache.hpp"
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/core/keyed_locks.hpp"
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/spawn.hpp"
#include "host/models/base.hpp"

#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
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

    // How long a backup someone asked for (a command, a button) waits for a guild being repaired
    // before it answers that it could not be taken.
    static constexpr host::Duration kAskedPatience = std::chrono::minutes{10};

    // Writes the guild's backup file: (true, the file's path) or (false, the error's text as a
    // channel may show it, a file named by its name alone). While the guild is being repaired it
    // waits until the guild is quiet, and says so through `waiting`; it gives up once it has
    // waited `patience` in all (none: it waits as long as it takes).
    host::Async<std::pair<bool, std::string>> create_backup(host::GuildPtr guild, BackupWaiting waiting = nullptr,
                                                            std::optional<host::Duration> patience = kAskedPatience);
    // The guild's backup file when one exists; never waits.
    host::Async<std::optional<std::filesystem::path>> get_latest_backup(Snowflake guild_id);
    // One run of the hourly pass: every protected guild whose file is missing or older than its
    // interval is backed up, three at a time; one being repaired is backed up as soon as it is
    // quiet, on a task of its own.
    host::Async<void> backup_servers();
    // Ends the backups waiting for a guild to be quiet; the files stay as they are.
    host::Async<void> stop();

    MessageCache& message_cache() noexcept { return message_cache_; }
    // The guilds' backup files as read for the repairs.
    BackupCopies& copies() noexcept { return copies_; }
    // What the recovery and the restoration made again in place of the backups' items.
    MadeRecords& made_records() noexcept { return made_records_; }

private:
    // The backup of a guild the hourly pass found being repaired, once it is quiet.
    host::Async<void> backup_when_quiet(host::GuildPtr guild);
    // The guild's snapshot, written unless a repair or an attack overlapped it: the file's path;
    // none when it was overlapped (the file is left as it was).
    host::Async<std::optional<std::filesystem::path>> snapshot(host::GuildPtr guild);

    const Context& context_;
    ConfigStore& configs_;
    RateLimiter& rate_limiter_;
    RepairTurns& turns_;
    MessageCache message_cache_;
    BackupCopies copies_;
    MadeRecords made_records_;
    AtomicFileWriter writer_;
    // One lock per guild, so two backups of a guild (the hourly pass and a command) run one
    // after the other instead of racing on the same file.
    KeyedLocks _backup_locks;
    // The guilds whose backup waits for them to be quiet, and its task.
    std::map<Snowflake, host::TaskHandle> waiting_;
};

}  // namespace dovaraze
