/*
 * Builds the settings from the bot; the data folder keeps its initial value when the environment
 * gives none.
 */
#include "dovaraze/cog/settings.hpp"

#include "host/bot.hpp"

namespace dovaraze {

Settings settings_from(host::Bot& bot) {
    Settings settings;
    if (auto folder = bot.environment(kDataFolderSetting)) settings.data_folder = *folder;
    settings.log = bot.logger(kLoggerName);
    return settings;
}

}  // namespace dovaraze
