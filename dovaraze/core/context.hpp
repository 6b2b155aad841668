// What every part of the protection is built with: the bot it serves, the logger its records go
// to and the data folders. One protection object makes one and hands it to each of its parts, so
// two bots in one process keep everything apart.
#pragma once
#include "host/async.hpp"
#include "host/models/base.hpp"
#include "host/task_group.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace host {
class Bot;
class Clock;
}  // namespace host
namespace spdlog {
class logger;
}

namespace dovaraze {

using host::Snowflake;
using Logger = std::shared_ptr<spdlog::logger>;

// The logger name the host configures the extension's records under.
inline constexpr const char* kLoggerName = "vk_dovaraze";
// The setting that names the data folder, and its default (relative to the working directory).
inline constexpr const char* kDataFolderSetting = "VK_DOVARAZE_DIR";
inline constexpr const char* kDefaultDataFolder = "vk_dovaraze_data";

// The data folder, and "config", "backups" and "cache" under it.
struct DataFolders {
    std::filesystem::path root;
    std::filesystem::path config;
    std::filesystem::path backups;
    std::filesystem::path cache;

    // Creates the three folders (with their parents) under `root`, each the bot's user's alone, and
    // tightens what an earlier version left in them readable by others (logged to `log` where it
    // cannot); throws when one cannot be made or a file stands in the way.
    static DataFolders create(const std::filesystem::path& root, const Logger& log);
};

struct Context {
    host::Bot& bot;
    Logger log;
    DataFolders folders;
    // The bot's own id when it was logged in at construction; the bot itself is always exempt.
    std::optional<Snowflake> app_id;
    // Every task the protection starts: the unload ends them all, and each keeps the protection
    // object alive until it is gone.
    host::TaskGroup* tasks = nullptr;

    host::Clock& clock() const;
    // Runs `task` as a task of the protection's own, as the host runs a listener call: an error
    // escaping it is logged with `what`, and the unload ends it.
    void start(host::Async<void> task, const char* what) const;
    // The same, with its handle, for a part that waits for or ends its task itself.
    host::TaskHandle spawn(host::Async<void> task, const char* what) const;
    // Runs `task` as a task of the protection's own and waits for it (its result or its error): a
    // wait that the unload ends, the caller then hearing host::Cancelled. For work that acts on
    // Discord or the folder (a snapshot, a punishment's retries) started from a task the host
    // runs, so that none of it goes on once the protection is unloaded.
    template <class T>
    host::Async<T> owned(host::Async<T> task, const char* what) const {
        return tasks->run(std::move(task), what);
    }
};

}  // namespace dovaraze
