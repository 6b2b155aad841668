// Log lines that a raid would write once per message (a score, a threshold passed, a punishment
// already under way): the first of each member and kind is written as it comes, and the repeats
// are counted and summed up in one line per member and kind each interval, so that an hour of
// raid writes a few lines per raider rather than millions. A member and kind quiet for a whole
// interval is forgotten: their next line is written again as the first.
#pragma once
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"

#include <fmt/format.h>
#include <spdlog/common.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace dovaraze {

class RepeatedLines {
public:
    // How often a member's repeats of one kind are summed up, seconds.
    static constexpr double kInterval = 60;

    explicit RepeatedLines(const Context& context) : context_(context) {}
    RepeatedLines(const RepeatedLines&) = delete;
    RepeatedLines& operator=(const RepeatedLines&) = delete;

    // The line about the member, its kind being its format: written when it is the first of its
    // member and kind, else counted for the summary (which quotes the latest).
    template <class... Args>
    void log(spdlog::level::level_enum level, Snowflake guild_id, Snowflake user_id,
             fmt::format_string<Args...> format, Args&&... args) {
        const fmt::string_view kind = format;
        write(level, guild_id, user_id, std::string_view(kind.data(), kind.size()),
              fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void info(Snowflake guild_id, Snowflake user_id, fmt::format_string<Args...> format, Args&&... args) {
        log(spdlog::level::info, guild_id, user_id, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warn(Snowflake guild_id, Snowflake user_id, fmt::format_string<Args...> format, Args&&... args) {
        log(spdlog::level::warn, guild_id, user_id, format, std::forward<Args>(args)...);
    }

private:
    // Guild, member and the line's format (a literal: it outlives every record).
    using Key = std::tuple<Snowflake, Snowflake, std::string_view>;
    struct Repeats {
        double since = 0;         // monotonic: the start of the interval being counted
        std::size_t count = 0;    // lines held back in it
        spdlog::level::level_enum level = spdlog::level::info;
        std::string latest;       // the newest of them
    };

    void write(spdlog::level::level_enum level, Snowflake guild_id, Snowflake user_id, std::string_view kind,
               std::string text);
    // Writes the summary of the interval ending now, and starts the next.
    void sum_up(const Key& key, Repeats& repeats, double now);
    // Sums up every interval that has ended and forgets what was quiet through one; returns when
    // the next interval ends (monotonic), or none is left.
    double sweep(double now);
    host::Async<void> drive();

    const Context& context_;
    std::map<Key, Repeats> lines_;
    bool driving_ = false;
};

}  // namespace dovaraze
