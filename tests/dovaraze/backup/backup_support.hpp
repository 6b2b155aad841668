// Shared bits of the backup tests: running a backup, reading its file and the log records.
#pragma once
#include "dovaraze/core/dovaraze.hpp"
#include "host/clock.hpp"
#include "host/spawn.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace backup_testing {

using namespace testing_support;

inline std::pair<bool, std::string> run_backup(Harness& h, Snowflake guild_id = 0) {
    auto guild = h.bot->get_guild(guild_id ? guild_id : h.g.guild);
    return h.run(h.cog().backup().create_backup(guild));
}

inline std::filesystem::path backup_path(Harness& h, Snowflake guild_id = 0) {
    return h.backup_dir() / ("backup_" + std::to_string(guild_id ? guild_id : h.g.guild) + ".json");
}

inline host::json read_backup(Harness& h, Snowflake guild_id = 0) {
    return host::json::parse(read_file(backup_path(h, guild_id)));
}

// The records at `level` that start with `prefix`, in order.
inline std::vector<std::string> lines_starting(Harness& h, const std::string& prefix,
                                               std::optional<spdlog::level::level_enum> level = std::nullopt) {
    return h.logs.extension().starting(prefix, level);
}

// Sets the process's time zone for the life of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

inline double now_monotonic(Harness& h) { return h.loop.clock().monotonic(); }

}  // namespace backup_testing
