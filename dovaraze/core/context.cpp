#include "dovaraze/core/context.hpp"

#include "host/bot.hpp"
#include "host/light_spawn.hpp"
#include "host/spawn.hpp"

#include <system_error>

namespace dovaraze {

namespace fs = std::filesystem;

namespace {

// An existing folder is fine, a file in the way is not.
fs::path make_folder(const fs::path& path) {
    fs::create_directories(path);
    if (!fs::is_directory(path))
        throw fs::filesystem_error("not a directory", path, std::make_error_code(std::errc::not_a_directory));
    return path;
}

}  // namespace

DataFolders DataFolders::create(const fs::path& root) {
    return DataFolders{root, make_folder(root / "config"), make_folder(root / "backups"), make_folder(root / "cache")};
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
