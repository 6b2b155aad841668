// Shared fixtures of the core tests: a fresh data folder per test and the captured log records
// of the "vk_dovaraze" logger.
#pragma once
#include "tests/support/capture_sink.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace core_test {

namespace fs = std::filesystem;

using test_logs::CaptureSink;
using test_logs::LogRecord;

// A file that cannot be opened reads as an empty string, just like an empty one.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file whole; the parent folder must already exist, as ofstream creates no
// directories.
inline void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Names in a folder, sorted.
inline std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so tests can compare against a literal list only
    // after this.
    std::sort(names.begin(), names.end());
    return names;
}

// The members are filled in SetUp, not in a constructor, so a derived fixture that overrides SetUp
// must call this one first.
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root = fs::temp_directory_path() / ("dovaraze-core-" + std::to_string(rd()) + std::to_string(rd()));
        config_dir = root / "config";
        fs::create_directories(config_dir);
        sink = std::make_shared<CaptureSink>();
        // Built directly, so it stays out of spdlog's registry and each test can reuse the name.
        log = std::make_shared<spdlog::logger>("vk_dovaraze", sink);
        // A new logger starts at info and would drop trace and debug records before the sink saw
        // them.
        log->set_level(spdlog::level::trace);
    }
    void TearDown() override {
        std::error_code ec;
        // remove_all needs these rights to empty the folder if a test took them away; with ec,
        // neither call throws on a filesystem error.
        fs::permissions(config_dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }

    const std::vector<LogRecord>& logs() const { return sink->records; }
    // Records at `level` whose text starts with `prefix`.
    int count_logs(spdlog::level::level_enum level, const std::string& prefix) const {
        int n = 0;
        // rfind from 0 matches only at the start: "disk" counts "disk full", not "no disk".
        for (const auto& r : sink->records)
            if (r.level == level && r.text.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    std::string all_logs() const {
        std::string out;
        for (const auto& r : sink->records) out += std::string(spdlog::level::to_string_view(r.level).data()) + ": " + r.text + "\n";
        return out;
    }

    fs::path root;
    fs::path config_dir;
    std::shared_ptr<CaptureSink> sink;
    std::shared_ptr<spdlog::logger> log;
};

}  // namespace core_test
