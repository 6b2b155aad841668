/*
 * Finds the shared logger by name in spdlog's registry, creating a silent one at debug level when
 * nobody has registered it yet.
 */
#include "dovaraze/core/logger.hpp"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace dovaraze {

namespace {
constexpr const char* kLoggerName = "vk_dovaraze";
std::mutex creation;
}  // namespace

std::shared_ptr<spdlog::logger> prepare_logger() {
    // Check and registration must happen under one lock: spdlog throws when a name is registered
    // twice, which two simultaneous first calls could otherwise cause.
    std::lock_guard lock(creation);
    if (auto existing = spdlog::get(kLoggerName)) {
        // A logger the host registered without any sink still gets exactly one, which discards.
        if (existing->sinks().empty()) existing->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
        return existing;
    }
    auto made = std::make_shared<spdlog::logger>(kLoggerName, std::make_shared<spdlog::sinks::null_sink_mt>());
    made->set_level(spdlog::level::debug);
    spdlog::register_logger(made);
    return made;
}

std::shared_ptr<spdlog::logger> logger() {
    if (auto existing = spdlog::get(kLoggerName)) return existing;
    return prepare_logger();
}

}  // namespace dovaraze
