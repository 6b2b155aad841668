// The per-guild configurations: the live record of every guild the system has seen, and the
// "<guild id>_config.json" files in the configuration folder.
#pragma once
#include "dovaraze/core/config.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/core/ordered_map.hpp"
#include "host/async.hpp"
#include "host/worker_thread.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace host {
class Clock;
}

namespace dovaraze {

class ConfigStore {
public:
    // `clock`, when given, supplies the time for the names of damaged files moved aside, and
    // keeps virtual time from running ahead of a write in progress.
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
    // previous_copy_path), on the store's file thread; nothing for a guild that is not cached.
    // Never throws: false when the write failed (logged), so an answer can say the change is not
    // on disk.
    host::Async<bool> save_config(Snowflake guild_id);
    // Writes every cached record that changed since it was loaded or last written, on the
    // store's file thread; the loop is given back between short stretches of serialising, so a
    // save of many guilds never holds up event handling. Never throws.
    host::Async<void> save_changed_configs();
    // Writes every cached record the same way, after the writes already under way; at unload.
    // Never throws.
    host::Async<void> save_all_configs();

    // guild id -> live record, in the order the guilds were first seen.
    OrderedMap<Snowflake, DovaRazeConfig>& guild_configs() noexcept { return guild_configs_; }
    const OrderedMap<Snowflake, DovaRazeConfig>& guild_configs() const noexcept { return guild_configs_; }

private:
    // One record's file text, ready to be written on any thread.
    struct Pending {
        Snowflake guild_id;
        std::filesystem::path path;
        std::string text;
        std::size_t digest;
    };
    // The error text of each Pending text that was not written, by its index.
    using Failures = std::vector<std::pair<std::size_t, std::string>>;

    Pending pending(Snowflake guild_id, const DovaRazeConfig& config) const;
    // Writes each text in turn, on the calling thread; throws nothing.
    Failures write_all(const std::vector<Pending>& batch, std::chrono::system_clock::time_point now);
    // Writes the batch on the file thread and notes what was written (logging a failure under
    // `what`); false when any failed.
    host::Async<bool> write_batch(std::vector<Pending> batch, const char* what = "Error saving DovaRaze config");
    // Writes every cached record, or those that changed, in stretches (see save_changed_configs).
    host::Async<void> save_in_stretches(bool changed_only, const char* what);
    // Records which text is on disk, or logs (under `what`) why it is not.
    void settle(const std::vector<Pending>& batch, const Failures& failures, const char* what);
    std::chrono::system_clock::time_point now() const;

    OrderedMap<Snowflake, DovaRazeConfig> guild_configs_;
    // Hash of the text each guild's file holds as far as this store knows (loaded or written).
    std::unordered_map<Snowflake, std::size_t> on_disk_;

    std::filesystem::path config_dir_;
    Logger log_;
    host::Clock* clock_;
    KeptJsonFiles files_;
    // Last, so it finishes its jobs before the rest goes.
    host::WorkerThread file_thread_;
};

}  // namespace dovaraze
