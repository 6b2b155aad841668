// What every part of the protection is built with: the bot it serves, the logger its records go
// to and the data folders. One protection object makes one and hands it to each of its parts, so
// two bots in one process keep everything apart.
#pragma once
#include "host/async.hpp"
#include "host/models/base.hpp"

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
    // The protection object, once the host holds it (set when it is loaded).
    std::weak_ptr<void> owner;

    host::Clock& clock() const;
    // Runs `task` as a task of its own, as the host runs a listener call: the protection object
    // is kept alive until it ends, and an error escaping it is logged with `what`.
    void start(host::Async<void> task, const char* what) const;
};

}  // namespace dovaraze
