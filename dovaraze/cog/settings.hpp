// What the host decides for one protection object, and how the extension's entry reads it from
// the bot.
#pragma once
#include "dovaraze/core/context.hpp"

#include <filesystem>

namespace host {
class Bot;
}

namespace dovaraze {

struct Settings {
    // Holds "config", "backups" and "cache" (made when missing).
    std::filesystem::path data_folder = kDefaultDataFolder;
    // Where the records go; none: the bot's "vk_dovaraze" logger.
    Logger log;
};

// The settings as the extension's entry makes them: the data folder from the bot's
// VK_DOVARAZE_DIR setting (read once; "vk_dovaraze_data" when unset, the working directory when
// empty) and the bot's "vk_dovaraze" logger.
Settings settings_from(host::Bot& bot);

}  // namespace dovaraze
