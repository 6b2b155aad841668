// Log records kept for tests to read back: one capturing sink, and a logger that writes to it.
#pragma once
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string text;
};

using Level = spdlog::level::level_enum;

// Keeps every record of the loggers it is attached to.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> records();
    // The texts, of every level or of one.
    std::vector<std::string> texts(std::optional<Level> level = std::nullopt);
    // Whether a record's text contains `needle`.
    bool contains(const std::string& needle);
    // Whether a record's text is exactly `line`, and how many are.
    bool has_line(const std::string& line) { return count_lines(line) > 0; }
    std::size_t count_lines(const std::string& line);
    std::size_t count(Level level);
    // Records at `level` whose text starts with `prefix`.
    std::size_t count_starting(Level level, const std::string& prefix);
    // Their texts, in order.
    std::vector<std::string> starting(const std::string& prefix, std::optional<Level> level = std::nullopt);
    void clear();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogRecord> records_;
};

// A logger of the given name at every level, with its capturing sink. Never registered: it is
// handed to what logs, as a host hands a bot its loggers.
class CapturedLog {
public:
    explicit CapturedLog(const std::string& name = "vk_dovaraze");
    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
    CaptureSink& sink() { return *sink_; }
    CaptureSink* operator->() { return sink_.get(); }

private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace testing_support
