// The extension's one logger, "vk_dovaraze". The host registers it with its own sinks before it
// loads the extension when it wants the records; otherwise loading gives it one sink that
// discards them.
#pragma once
#include <memory>

namespace spdlog {
class logger;
}

namespace dovaraze {

// Makes the logger with a discarding sink when the host registered none, or adds that sink to a
// registered logger that has no sink at all. Run once when the extension is loaded.
std::shared_ptr<spdlog::logger> prepare_logger();

// Looked up on every call, so a logger that a test or the host registers later is the one used.
std::shared_ptr<spdlog::logger> logger();

}  // namespace dovaraze
