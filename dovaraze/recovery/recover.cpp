// Recovering a guild after a punishment: one recovery per guild at a time, from its backup.
#include "dovaraze/recovery/recovery.hpp"

#include "dovaraze/backup/backup.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/core/error_text.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

Recovery::Recovery(const Context& context, Enforcement& enforcement, Backup& backup)
    : context_(context), enforcement_(enforcement), backup_(backup) {}

bool Recovery::in_progress(Snowflake guild_id) const {
    const bool* busy = recovery_locks.get(guild_id);
    return busy && *busy;
}

host::Async<void> Recovery::recover_changes(host::GuildPtr guild, host::UserPtr member) {
    const Snowflake guild_id = guild->id;
    if (in_progress(guild_id)) {
        context_.log->info("DovaRaze: Recovery already in progress for guild {}, skipping duplicate recovery", guild_id);
        co_return;
    }
    recovery_locks[guild_id] = true;
    // Reset however the recovery ends (early return, error or cancellation).
    struct Release {
        OrderedMap<Snowflake, bool>& locks;
        spdlog::logger& log;
        Snowflake guild_id;
        ~Release() {
            locks[guild_id] = false;
            try {
                log.info("DovaRaze: Released recovery lock for guild {}", guild_id);
            } catch (...) {
            }
        }
    } release{recovery_locks, *context_.log, guild_id};

    try {
        std::optional<std::filesystem::path> backup_path = co_await backup_.get_latest_backup(guild_id);
        if (!backup_path) {
            context_.log->warn("No backup available for recovery in guild {}", guild_id);
            co_return;
        }
        host::json backup;
        bool loaded = true;
        try {
            backup = read_json_file(*backup_path);
        } catch (const std::exception& e) {
            context_.log->error("Error loading backup for recovery: {}", e.what());
            loaded = false;
        }
        if (!loaded) co_return;

        // ---- recovery body (attack recovery) ----
        // Undoing `member`'s audit-log actions of the last ten minutes from `backup`, the message
        // clean-up and the owner alert go here.
        (void)member;
        (void)backup;
        (void)enforcement_;
    } catch (const std::exception& e) {
        context_.log->error("Error during recovery process: {}", e.what());
        context_.log->error("{}", traceback_text(e, "DovaRaze.recover_changes"));
    }
}

}  // namespace dovaraze
