// The per-guild configurations: the live record of every guild the system has seen, and the
// "<guild id>_config.json" files in the configuration folder.
#pragma once
#include "dovaraze/core/config.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/core/ordered_map.hpp"
#include "host/async.hpp"

#include <chrono>
#include <filesystem>
#include <functional>

namespace host {
class Clock;
}

namespace dovaraze {

class ConfigStore {
public:
    // `clock`, when given, supplies the time for the names of damaged files moved aside.
    ConfigStore(std::filesystem::path config_dir, Logger log, host::Clock* clock = nullptr);

    const std::filesystem::path& config_dir() const noexcept { return config_dir_; }
    // config_dir / "<guild id>_config.json"
    std::filesystem::path config_path(Snowflake guild_id) const;

    // The live record of the guild, loaded or made on first use. The reference stays valid for
    // the life of the store: records are never removed or replaced once handed out.
    DovaRazeConfig& get_guild_config(Snowflake guild_id);
    // A new record from the guild's file, or the constructor's defaults when there is none. A
    // damaged file is logged and moved aside, and the copy of its last save loaded instead; the
    // defaults come only when that fails too. Never touches the cache.
    DovaRazeConfig load_config(Snowflake guild_id);
    // Fills the cache from every "*_config.json" of the folder. Used once, at construction.
    void load_all_configs();
    // Writes the guild's cached record, and then the copy of it kept for a damaged file (see
    // previous_copy_path); nothing for a guild that is not cached. Never throws: false when the
    // write failed (logged), so an answer can say the change is not on disk.
    host::Async<bool> save_config(Snowflake guild_id);
    // Writes every cached record, blocking; at unload. Never throws.
    void save_all_configs();

    // guild id -> live record, in the order the guilds were first seen.
    OrderedMap<Snowflake, DovaRazeConfig>& guild_configs() noexcept { return guild_configs_; }
    const OrderedMap<Snowflake, DovaRazeConfig>& guild_configs() const noexcept { return guild_configs_; }

private:
    OrderedMap<Snowflake, DovaRazeConfig> guild_configs_;
    // Writes one record; throws on failure.
    void write_config(Snowflake guild_id, const DovaRazeConfig& config);
    std::chrono::system_clock::time_point now() const;

    std::filesystem::path config_dir_;
    Logger log_;
    host::Clock* clock_;
    KeptJsonFiles files_;
};

}  // namespace dovaraze
