#include "dovaraze/core/context.hpp"

#include "dovaraze/core/private_files.hpp"
#include "host/bot.hpp"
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

void Context::start(host::Async<void> task, const char* what) const { tasks->spawn(std::move(task), what); }

host::TaskHandle Context::spawn(host::Async<void> task, const char* what) const {
    return tasks->spawn(std::move(task), what);
}

}  // namespace dovaraze
