#include "dovaraze/core/config_store.hpp"

#include "host/clock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Lets every handler that is ready run before the task goes on.
host::Async<void> yield_to_loop() {
    auto executor = co_await host::asio::this_coro::executor;
    co_await host::asio::post(executor, host::asio::use_awaitable);
}

bool matches_pattern(const std::string& name) {
    // As a shell glob: "*" does not match a leading dot.
    return name.size() >= kSuffix.size() && name.front() != '.' &&
           name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace

ConfigStore::ConfigStore(fs::path config_dir, Logger log, host::Clock* clock)
    : config_dir_(std::move(config_dir)), log_(log), clock_(clock), files_(std::move(log)), file_thread_(clock) {}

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
    if (!loaded) {
        on_disk_.erase(guild_id);
        return DovaRazeConfig{};
    }
    // What a save would write for it now: the file's own text unless the file was written by hand
    // or by an older version, and then a save has nothing to add either.
    on_disk_[guild_id] = pending(guild_id, *loaded).digest;
    return std::move(*loaded);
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

ConfigStore::Pending ConfigStore::pending(Snowflake guild_id, const DovaRazeConfig& config) const {
    std::string text = to_json_text(config.to_dict());
    std::size_t digest = std::hash<std::string_view>{}(text);
    return Pending{guild_id, config_path(guild_id), std::move(text), digest};
}

ConfigStore::Failures ConfigStore::write_all(const std::vector<Pending>& batch,
                                             std::chrono::system_clock::time_point now) {
    Failures failures;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        try {
            files_.save(batch[i].path, batch[i].text, now);
        } catch (const std::exception& e) {
            failures.emplace_back(i, e.what());
        }
    }
    return failures;
}

void ConfigStore::settle(const std::vector<Pending>& batch, const Failures& failures, const char* what) {
    auto failure = failures.begin();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (failure != failures.end() && failure->first == i) {
            log_->error("{} for guild {}: {}", what, batch[i].guild_id, failure->second);
            // Unknown now: the next save writes it again.
            on_disk_.erase(batch[i].guild_id);
            ++failure;
        } else {
            on_disk_[batch[i].guild_id] = batch[i].digest;
        }
    }
}

host::Async<bool> ConfigStore::write_batch(std::vector<Pending> batch, const char* what) {
    if (batch.empty()) co_return true;
    // The texts go to the file thread; the loop keeps the records and goes on changing them.
    auto shared = std::make_shared<const std::vector<Pending>>(std::move(batch));
    const auto when = now();
    auto write = [this, shared, when] { return write_all(*shared, when); };
    Failures failures = co_await file_thread_.run(std::move(write));
    settle(*shared, failures, what);
    co_return failures.empty();
}

host::Async<bool> ConfigStore::save_config(Snowflake guild_id) {
    // The text is the record as it stands now; the file thread writes in the order it is given
    // texts, so a later save of the same guild always lands last.
    const DovaRazeConfig* config = guild_configs_.get(guild_id);
    if (!config) co_return true;
    std::vector<Pending> batch;
    batch.push_back(pending(guild_id, *config));
    co_return co_await write_batch(std::move(batch));
}

host::Async<void> ConfigStore::save_changed_configs() {
    co_await save_in_stretches(true, "Error saving DovaRaze config");
}

host::Async<void> ConfigStore::save_all_configs() {
    // The file thread writes in the order it is given texts: everything queued before these goes
    // first, so no older text lands after them.
    co_await save_in_stretches(false, "Error saving config");
}

host::Async<void> ConfigStore::save_in_stretches(bool changed_only, const char* what) {
    using steady = std::chrono::steady_clock;
    // Serialising is the loop's share of the work: it gives the loop back every few milliseconds,
    // and while a stretch's texts are written on the file thread, events are handled.
    constexpr auto kStretch = std::chrono::milliseconds(4);
    std::vector<Pending> batch;
    auto stretch_start = steady::now();
    // Guilds added meanwhile are saved by the next run; none is ever removed.
    for (Snowflake guild_id : guild_configs_.keys()) {
        if (const DovaRazeConfig* config = guild_configs_.get(guild_id)) {
            Pending next = pending(guild_id, *config);
            auto known = on_disk_.find(guild_id);
            if (!changed_only || known == on_disk_.end() || known->second != next.digest) batch.push_back(std::move(next));
        }
        if (steady::now() - stretch_start >= kStretch) {
            std::vector<Pending> stretch = std::move(batch);
            batch.clear();
            co_await write_batch(std::move(stretch), what);
            co_await yield_to_loop();
            stretch_start = steady::now();
        }
    }
    co_await write_batch(std::move(batch), what);
}

}  // namespace dovaraze
