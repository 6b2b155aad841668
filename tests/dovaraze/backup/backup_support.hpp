// Shared bits of the backup tests: running a backup, reading its file and the log records.
#pragma once
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/core/config.hpp"
#include "host/clock.hpp"
#include "host/spawn.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>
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

// Backups of the guilds written into the history as if their snapshots had been read `hours`
// before the clock's now (a backup from the future for a negative age), each a document naming its
// guild: the extension is unloaded meanwhile and reads them at its next load, as after a restart.
// Returns the documents' text, by guild.
inline std::map<Snowflake, std::string> write_aged_backups(Harness& h,
                                                           const std::vector<std::pair<Snowflake, double>>& ages) {
    std::map<Snowflake, std::string> out;
    std::vector<HistoryBackup> backups;
    const double now = h.loop.clock().time();
    for (const auto& [guild_id, hours] : ages) {
        out[guild_id] = fmt::format("{{\"guild_id\": {}, \"aged\": {}}}", guild_id, hours);
        backups.push_back(HistoryBackup{guild_id, out[guild_id], now - hours * 3600.0});
    }
    write_history_backups(h, backups);
    return out;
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

// Guilds of their own ("Guild 0", …) with the bot in them, each with `channels` text channels,
// made before the bot connects.
inline std::vector<Snowflake> make_guilds(Harness& h, int count, int channels = 0) {
    std::vector<Snowflake> ids;
    for (int i = 0; i < count; ++i) {
        const Snowflake id = h.discord.create_guild("Guild " + std::to_string(i), h.g.owner);
        h.discord.add_bot(id, h.bot_user);
        for (int c = 0; c < channels; ++c) h.discord.create_channel(id, emulator::ChannelSpec("c-" + std::to_string(c)));
        ids.push_back(id);
    }
    return ids;
}

// Protection and automatic backups on in the guild, every `interval` hours.
inline void protect_backups(Harness& h, Snowflake guild_id, std::int64_t interval) {
    auto& config = h.cog().configs().get_guild_config(guild_id);
    config.enabled = true;
    config.backups_enabled = true;
    config.backup_interval = interval;
}

}  // namespace backup_testing
