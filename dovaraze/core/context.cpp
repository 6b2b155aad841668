#include "dovaraze/core/context.hpp"

#include "dovaraze/core/private_files.hpp"
#include "host/bot.hpp"
#include "host/light_spawn.hpp"
#include "host/spawn.hpp"

#include <system_error>

namespace dovaraze {

namespace fs = std::filesystem;

namespace {

// An existing folder is fine (and made the owner's alone with what it holds), a file in the way
// is not.
fs::path make_folder(const fs::path& path, const Logger& log) {
    make_private_folders(path);
    keep_folder_private(path, log);
    return path;
}

}  // namespace

DataFolders DataFolders::create(const fs::path& root, const Logger& log) {
    return DataFolders{root, make_folder(root / "config", log), make_folder(root / "backups", log),
                       make_folder(root / "cache", log)};
}

host::Clock& Context::clock() const { return bot.clock(); }

void Context::start(host::Async<void> task, const char* what) const {
    // What the error handler holds lives as long as the task: the owner too.
    host::spawn_light(bot.executor(), std::move(task),
                      [keep = owner.lock(), log = log, what](std::exception_ptr error) {
                          host::log_escaped_error(*log, what, error);
                      });
}

}  // namespace dovaraze
