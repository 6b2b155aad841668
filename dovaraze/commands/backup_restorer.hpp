// What the restore commands need of the restoration: rebuild a guild from one backup file.
#pragma once
#include "dovaraze/history/history_rows.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <filesystem>
#include <functional>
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

// Told once, when a restoration has to wait for another repair of the guild to finish first: what
// it waits for, ready to show.
using RestoreWaiting = std::function<host::Async<void>(std::string)>;

class BackupRestorer {
public:
    virtual ~BackupRestorer() = default;
    // Rebuilds what the guild lacks from the backup `version` (the one confirmed, whatever is
    // written while it waits) and tells how that went. Reports its own failures through the
    // outcome rather than raising. `waiting` (when given) hears when it has to wait for another
    // repair first.
    virtual host::Async<RestoreOutcome> restore_version(host::GuildPtr guild, BackupVersion version,
                                                        RestoreWaiting waiting) = 0;
};

}  // namespace dovaraze
