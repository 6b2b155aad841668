// The core tests' fixture: a fresh configuration folder per test and the captured records of the
// "vk_dovaraze" logger the stores are given.
#pragma once
#include "tests/support/files.hpp"
#include "tests/support/logs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace core_test {

namespace fs = std::filesystem;

using testing_support::CaptureSink;
using testing_support::listing;
using testing_support::LogRecord;
using testing_support::read_file;
using testing_support::write_file;

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(config_dir); }

    std::vector<LogRecord> logs() { return captured->records(); }
    // Records at `level` whose text starts with `prefix`.
    int count_logs(spdlog::level::level_enum level, const std::string& prefix) {
        return static_cast<int>(captured->count_starting(level, prefix));
    }
    std::string all_logs() {
        std::string out;
        for (const auto& r : captured->records())
            out += std::string(spdlog::level::to_string_view(r.level).data()) + ": " + r.text + "\n";
        return out;
    }

    testing_support::TempDir temp;
    fs::path root = temp.path();
    fs::path config_dir = root / "config";
    testing_support::CapturedLog captured;
    std::shared_ptr<spdlog::logger> log = captured.logger();
};

}  // namespace core_test
