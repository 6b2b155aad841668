/*
 * Gives tests their view of what was logged. Each query works on a copy that records() takes under
 * the sink's mutex, so other threads may go on logging while a test searches, and a result
 * describes the moment of its copy. CapturedLog ties one such sink to a logger of its own.
 */
#include "tests/support/logs.hpp"

#include <algorithm>

namespace testing_support {

std::vector<LogRecord> CaptureSink::records() {
    // This is the mutex spdlog's base_sink holds while it calls sink_it_, so the copy cannot meet
    // a record half added.
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> CaptureSink::texts(std::optional<Level> level) {
    std::vector<std::string> out;
    for (const auto& record : records())
        if (!level || record.level == *level) out.push_back(record.text);
    return out;
}

bool CaptureSink::contains(const std::string& needle) {
    for (const auto& record : records())
        if (record.text.find(needle) != std::string::npos) return true;
    return false;
}

std::size_t CaptureSink::count_lines(const std::string& line) {
    // Kept in a variable because both iterators must come from one vector; two calls to records()
    // would give two separate copies.
    auto all = records();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const LogRecord& r) { return r.text == line; }));
}

std::size_t CaptureSink::count(Level level) {
    auto all = records();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const LogRecord& r) { return r.level == level; }));
}

std::size_t CaptureSink::count_starting(Level level, const std::string& prefix) {
    return starting(prefix, level).size();
}

std::vector<std::string> CaptureSink::starting(const std::string& prefix, std::optional<Level> level) {
    std::vector<std::string> out;
    // rfind with position 0 can match at the very start and nowhere else: "ban" matches "ban done"
    // but not "a ban". An empty prefix matches every text.
    for (const auto& record : records())
        if ((!level || record.level == *level) && record.text.rfind(prefix, 0) == 0) out.push_back(record.text);
    return out;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    // Gives the records' memory back too, so a probe of live heap bytes can set them aside.
    std::vector<LogRecord>().swap(records_);
}

CapturedLog::CapturedLog(const std::string& name)
    : sink_(std::make_shared<CaptureSink>()), logger_(std::make_shared<spdlog::logger>(name, sink_)) {
    // A spdlog logger starts at info level and would drop trace and debug records before they
    // reach the sink.
    logger_->set_level(spdlog::level::trace);
}

}  // namespace testing_support
