// The extension's entry: the host loads libdovaraze.so, asks it for its module definition (which
// prepares the logger), then awaits setup(bot).
#include "dovaraze/core/dovaraze.hpp"
#include "dovaraze/core/logger.hpp"
#include "host/bot.hpp"
#include "host/extension.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

// Set up DovaRaze cog
host::Async<void> setup(host::Bot& bot) {
    auto cog = std::make_shared<DovaRaze>(bot);
    co_await bot.add_cog(cog);
    logger()->info("DovaRaze cog loaded successfully");
}

}  // namespace dovaraze

extern "C" __attribute__((visibility("default"))) const host::ExtensionModule* host_extension_module() {
    dovaraze::prepare_logger();
    static const host::ExtensionModule module{"dovaraze", &dovaraze::setup};
    return &module;
}
