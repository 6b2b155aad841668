// The extension's entry: the host loads libdovaraze.so, asks it for its module definition, then
// awaits setup(bot).
#include "dovaraze/cog/dovaraze.hpp"
#include "host/bot.hpp"
#include "host/extension.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

// Set up DovaRaze cog
host::Async<void> setup(host::Bot& bot) {
    Settings settings = settings_from(bot);
    Logger log = settings.log;
    auto cog = std::make_shared<DovaRaze>(bot, std::move(settings));
    co_await bot.add_cog(cog);
    log->info("DovaRaze cog loaded successfully");
}

}  // namespace dovaraze

extern "C" __attribute__((visibility("default"))) const host::ExtensionModule* host_extension_module() {
    static const host::ExtensionModule module{"dovaraze", &dovaraze::setup};
    return &module;
}
