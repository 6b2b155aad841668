// Loggers for the targets: every record is formatted in full (formatting hostile text is part of
// what runs) and then dropped.
#pragma once
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace fuzz {

inline std::shared_ptr<spdlog::logger> quiet_logger(const std::string& name) {
    auto log = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_st>());
    log->set_level(spdlog::level::trace);
    return log;
}

}  // namespace fuzz
