// What the restore commands need of the restoration: rebuild a guild from one backup file.
#pragma once
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <filesystem>
#include <string>

namespace dovaraze {

// How a restoration ended.
enum class RestoreStatus {
    restored,    // everything the guild lacked came back (also when it lacked nothing)
    incomplete,  // some of it came back, some could not be made
    failed,      // nothing came back, or the restoration could not run at all
};

struct RestoreOutcome {
    RestoreStatus status = RestoreStatus::failed;
    // Ready to show: what came back and what did not, or why nothing was done.
    std::string message;
};

class BackupRestorer {
public:
    virtual ~BackupRestorer() = default;
    // Rebuilds what the guild lacks from `backup_file` and tells how that went. Reports its own
    // failures through the outcome rather than raising.
    virtual host::Async<RestoreOutcome> restore_from_backup(host::GuildPtr guild, std::filesystem::path backup_file) = 0;
};

}  // namespace dovaraze
