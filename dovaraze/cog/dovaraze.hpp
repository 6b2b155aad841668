// The protection object the host adds as a cog: it composes the parts of the protection, binds
// their listeners and commands, and runs the three background loops. It owns no protection logic
// of its own.
#pragma once
#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/backup/backup.hpp"
#include "dovaraze/cog/settings.hpp"
#include "dovaraze/commands/commands.hpp"
#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/folder_lock.hpp"
#include "dovaraze/core/quarantine_store.hpp"
#include "dovaraze/core/repair_turns.hpp"
#include "dovaraze/detection/detection.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/enforcement/rate_limiter.hpp"
#include "dovaraze/enforcement/redis_cache.hpp"
#include "dovaraze/enforcement/settings_gate.hpp"
#include "dovaraze/history/history.hpp"
#include "dovaraze/messages/message_protection.hpp"
#include "dovaraze/recovery/recovery.hpp"
#include "dovaraze/restore/restorations.hpp"
#include "dovaraze/restore/restore.hpp"
#include "dovaraze/revert/revert.hpp"
#include "dovaraze/views/views.hpp"
#include "host/cog.hpp"
#include "host/task_group.hpp"
#include "host/tasks.hpp"

#include <optional>

namespace dovaraze {

class DovaRaze : public host::Cog {
public:
    DovaRaze(host::Bot& bot, Settings settings);
    ~DovaRaze() override;

    // ---- lifecycle ----
    host::Async<void> cog_load() override;
    // Awaited by the host's ready handler: starts the loops that are not running.
    host::Async<void> start_dovaraze_tasks();
    // The before-loop hook of the three loops: waits until the bot is ready.
    host::Async<void> before_tasks();
    // Ends every task the protection started (the loops, the repairs, the backups, the retries),
    // writes what the history holds and every configuration, then lets the data folder go; the
    // host awaits it before the protection object goes.
    host::Async<void> cog_unload() override;

    // ---- the loops: hourly backups, six-hourly clean-up, ten-minute saves ----
    host::TaskLoop& backup_servers() noexcept { return backup_servers_; }
    host::TaskLoop& clear_old_actions() noexcept { return clear_old_actions_; }
    host::TaskLoop& save_configs() noexcept { return save_configs_; }

    // ---- the parts ----
    const std::optional<Snowflake>& APP_ID() const noexcept { return context_.app_id; }
    const DataFolders& folders() const noexcept { return context_.folders; }
    ConfigStore& configs() noexcept { return configs_; }
    QuarantineStore& quarantine() noexcept { return quarantine_; }
    RedisCache& redis_cache() noexcept { return redis_cache_; }
    RateLimiter& rate_limiter() noexcept { return rate_limiter_; }
    Enforcement& enforcement() noexcept { return enforcement_; }
    SettingsGate& settings_gate() noexcept { return settings_gate_; }
    Attribution& attribution() noexcept { return attribution_; }
    History& history() noexcept { return history_; }
    Backup& backup() noexcept { return backup_; }
    Recovery& recovery() noexcept { return recovery_; }
    Detection& detection() noexcept { return detection_; }
    Revert& revert() noexcept { return revert_; }
    Restore& restore() noexcept { return restore_; }
    Restorations& restorations() noexcept { return restorations_; }
    MessageProtection& messages() noexcept { return messages_; }
    Commands& commands() noexcept { return commands_; }
    Views& views() noexcept { return views_; }

private:
    // What keeps the punishments intended, and what was counted, across a stop: the history.
    Enforcement::Keeper punishment_keeper();
    // What the history held at start of what the bot was about to do: the punishments intended and
    // not known carried out, and the attacks' reports, each to its owner.
    void pending_acts_read();
    // A step of the start, once the bot is ready: the punishments intended before the stop are
    // carried out (or found carried out), once.
    void carry_out_pending_punishments();
    // Protection was just turned on in the guild: since when is kept (a read-back counts nothing
    // done before it), and what it was owed goes on.
    void protection_turned_on(host::GuildPtr guild);
    host::Async<void> save_configs_run();
    host::Async<void> clear_old_actions_run();
    void bind_listeners();
    // At the start, once: what a stop cut is taken up again, the repairs first, then the owner's
    // restorations.
    host::Async<void> resume_after_stop();

    // Every task the protection starts, declared first: it outlives every part that starts one.
    host::TaskGroup tasks_;
    // Held from before anything in the data folder is read until the unload has written its last.
    FolderLock folder_lock_;
    Context context_;
    ConfigStore configs_;
    QuarantineStore quarantine_;
    // The guild's repair turn, shared by the recovery, the restoration and the punishments that
    // lead to a repair.
    RepairTurns repair_turns_;
    RedisCache redis_cache_;
    RateLimiter rate_limiter_;
    Enforcement enforcement_;
    SettingsGate settings_gate_;
    Attribution attribution_;
    // What the bot remembers of each guild: read whole as the cog loads, before any event.
    History history_;
    Backup backup_;
    Recovery recovery_;
    Detection detection_;
    Revert revert_;
    Restore restore_;
    // The owner's restorations from their confirmation to their end, across a stop.
    Restorations restorations_;
    MessageProtection messages_;
    Views views_;
    Commands commands_;
    bool resuming_ = false;

    // Declared last: their tasks use every part above.
    host::TaskLoop backup_servers_;
    host::TaskLoop clear_old_actions_;
    host::TaskLoop save_configs_;
};

}  // namespace dovaraze
