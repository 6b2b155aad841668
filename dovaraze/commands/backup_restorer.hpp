// What the restore commands need of the restoration: rebuild a guild from one backup file.
#pragma once
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <filesystem>
#include <string>
#include <utility>

namespace dovaraze {

class BackupRestorer {
public:
    virtual ~BackupRestorer() = default;
    // Rebuilds what the guild lacks from `backup_file`: (true, a summary) or (false, the reason).
    // Reports its own failures through the result rather than raising.
    virtual host::Async<std::pair<bool, std::string>> restore_from_backup(host::GuildPtr guild,
                                                                         std::filesystem::path backup_file) = 0;
};

}  // namespace dovaraze
