#include "dovaraze/core/config_store.hpp"

#include "host/clock.hpp"

#include <spdlog/spdlog.h>

#include <cctype>
#include <charconv>
#include <stdexcept>

namespace dovaraze {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = "_config.json";

// The guild id in a file name: the text before the first "_", read as a decimal integer with
// optional surrounding white space and a "+" (ids are never negative).
Snowflake guild_id_from_name(const std::string& name) {
    std::string stem = name.substr(0, name.size() - std::string_view(".json").size());
    std::string_view part = std::string_view(stem).substr(0, stem.find('_'));
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    std::string_view digits = part;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    Snowflake id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        throw std::invalid_argument("invalid guild id '" + std::string(part) + "'");
    return id;
}

bool matches_pattern(const std::string& name) {
    // As a shell glob: "*" does not match a leading dot.
    return name.size() >= kSuffix.size() && name.front() != '.' &&
           name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace

ConfigStore::ConfigStore(fs::path config_dir, Logger log, host::Clock* clock)
    : config_dir_(std::move(config_dir)), log_(log), clock_(clock), files_(std::move(log)) {}

fs::path ConfigStore::config_path(Snowflake guild_id) const {
    return config_dir_ / (std::to_string(guild_id) + std::string(kSuffix));
}

std::chrono::system_clock::time_point ConfigStore::now() const {
    return clock_ ? clock_->now() : std::chrono::system_clock::now();
}

DovaRazeConfig& ConfigStore::get_guild_config(Snowflake guild_id) {
    if (DovaRazeConfig* cached = guild_configs_.get(guild_id)) return *cached;
    return guild_configs_.try_emplace(guild_id, load_config(guild_id)).first->second;
}

DovaRazeConfig ConfigStore::load_config(Snowflake guild_id) {
    auto report = [&](const std::string& error) {
        log_->error("Error loading DovaRaze config for guild {}: {}", guild_id, error);
    };
    std::optional<DovaRazeConfig> loaded = files_.load(config_path(guild_id), &DovaRazeConfig::from_dict, report, now());
    return loaded ? std::move(*loaded) : DovaRazeConfig{};
}

void ConfigStore::load_all_configs() {
    std::error_code ec;
    fs::directory_iterator it(config_dir_, ec);
    if (ec) {
        // A folder that is not there simply holds no files.
        if (ec != std::errc::no_such_file_or_directory)
            log_->error("Error loading all configs: {}", FileError(ec.value(), config_dir_).what());
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path entry = it->path();
        const std::string name = entry.filename().string();
        if (!matches_pattern(name)) continue;
        try {
            Snowflake guild_id = guild_id_from_name(name);
            guild_configs_.insert_or_assign(guild_id, load_config(guild_id));
        } catch (const std::exception& e) {
            log_->error("Error loading config from {}: {}", entry.string(), e.what());
        }
    }
    if (ec) log_->error("Error loading all configs: {}", FileError(ec.value(), config_dir_).what());
}

void ConfigStore::write_config(Snowflake guild_id, const DovaRazeConfig& config) {
    files_.save(config_path(guild_id), to_json_text(config.to_dict()), now());
}

host::Async<bool> ConfigStore::save_config(Snowflake guild_id) {
    // The file is small and written in one step, so the text is the record as it stands now and
    // no other task's save of the same file can interleave with this one.
    if (const DovaRazeConfig* config = guild_configs_.get(guild_id)) {
        try {
            write_config(guild_id, *config);
        } catch (const std::exception& e) {
            log_->error("Error saving DovaRaze config for guild {}: {}", guild_id, e.what());
            co_return false;
        }
    }
    co_return true;
}

void ConfigStore::save_all_configs() {
    for (Snowflake guild_id : guild_configs_.keys()) {
        const DovaRazeConfig* config = guild_configs_.get(guild_id);
        if (!config) continue;
        try {
            write_config(guild_id, *config);
        } catch (const std::exception& e) {
            log_->error("Error saving config for guild {}: {}", guild_id, e.what());
        }
    }
}

}  // namespace dovaraze
