// The files the bot kept in the backups folder before the history database, read at the first
// start so that nothing they hold is lost: what each guild was owed (`.owed`, its last good copy and
// its `.journal`), the attacks' and restorations' spans (`.repairs`), the record of what was made
// again (`.restored`), and the older backup versions (`backup_<guild id>.json.<UTC moment>`, the
// moment read strictly from the name, none ahead of now taken) beside the newest (`backup_<guild
// id>.json`, whose moment is the one its document holds, or else its modification time, where those
// files kept it). Each file is a version of its own, two alike included. Each is judged as the bot
// judged it: a damaged file falls back to its copy, an entry no run could have written is refused
// alone. Once imported, each is moved aside as `<name>.imported`; the newest backup stays where it
// is, the format's own file.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/history_store.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace dovaraze::legacy_files {

struct Found {
    HistoryStore::Imported imported;
    // Moved aside once what they hold is committed.
    std::vector<std::filesystem::path> files;
    bool empty() const { return files.empty() && imported.versions.empty(); }
};

// What a guild was owed in its `.owed` file (with its copy and journal), as rows: the recovery
// judges the files it wrote itself. None when they hold nothing sound.
using DebtReader = std::function<std::optional<history_rows::DebtChanges>(
    const std::filesystem::path& path, Snowflake guild_id, const Logger& log, double now)>;

// What the folder holds; `now` closes a span the files left open. Runs on the history thread.
Found read(const std::filesystem::path& backups, const Logger& log, double now, const DebtReader& read_debt);
// Each moved aside as `<name>.imported`; one that cannot be is logged and left.
void set_aside(const std::vector<std::filesystem::path>& files, const Logger& log);

}  // namespace dovaraze::legacy_files
