#include "dovaraze/core/quarantine_store.hpp"

#include "host/clock.hpp"

#include <spdlog/spdlog.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <charconv>
#include <stdexcept>

namespace dovaraze {

namespace fs = std::filesystem;

namespace {

// An id key as the save writes it: decimal digits (white space around and a "+" are accepted).
Snowflake parse_id_key(const std::string& key) {
    std::string_view part = key;
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    Snowflake id = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size())
        throw std::invalid_argument("invalid id key '" + key + "'");
    return id;
}

}  // namespace

QuarantineStore::QuarantineStore(fs::path config_dir, Logger log, host::Clock* clock)
    : path_(std::move(config_dir) / "quarantined_users.json"),
      log_(log),
      clock_(clock),
      damaged_(std::move(log)),
      file_thread_(clock) {}

std::chrono::system_clock::time_point QuarantineStore::now() const {
    return clock_ ? clock_->now() : std::chrono::system_clock::now();
}

host::json QuarantineStore::to_json(const QuarantineTable& table) {
    host::json out = host::json::object();
    for (const auto& [guild_id, users] : table) {
        host::json guild = host::json::object();
        for (const auto& [user_id, record] : users) guild[std::to_string(user_id)] = record.to_json();
        out[std::to_string(guild_id)] = std::move(guild);
    }
    return out;
}

QuarantineTable QuarantineStore::from_json(const host::json& data) {
    if (!data.is_object())
        throw std::invalid_argument(std::string("the quarantine file must hold a JSON object, not ") + data.type_name());
    QuarantineTable table;
    for (const auto& [guild_key, users] : data.items()) {
        Snowflake guild_id = parse_id_key(guild_key);
        if (!users.is_object())
            throw std::invalid_argument("guild " + guild_key + " must hold an object, not " + users.type_name());
        auto& guild = table[guild_id];
        for (const auto& [user_key, record] : users.items()) {
            Snowflake user_id = parse_id_key(user_key);
            guild.insert_or_assign(user_id, QuarantineRecord::from_json(record));
        }
    }
    return table;
}

void QuarantineStore::load_quarantined_users() {
    std::error_code ec;
    if (!fs::exists(path_, ec)) {
        quarantined_users_ = QuarantineTable{};
        return;
    }
    try {
        QuarantineTable loaded = from_json(host::json::parse(read_text_file(path_)));
        quarantined_users_ = std::move(loaded);
        log_->info("Loaded quarantined users data");
    } catch (const std::exception& e) {
        log_->error("Error loading quarantined users data: {}", e.what());
        quarantined_users_ = QuarantineTable{};
        damaged_.set_aside(path_, now());
    }
}

host::Async<void> QuarantineStore::save_quarantined_users() {
    // The text is the table at this moment; the file thread writes texts in the order given, so
    // the latest save lands last.
    std::optional<std::string> error;
    try {
        auto text = std::make_shared<const std::string>(to_json_text(to_json(quarantined_users_)));
        const auto when = now();
        auto write = [this, text, when]() -> std::optional<std::string> {
            try {
                damaged_.clear_for_save(path_, when);
                writer_.write(path_, *text);
                return std::nullopt;
            } catch (const std::exception& e) {
                return e.what();
            }
        };
        error = co_await file_thread_.run(std::move(write));
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error)
        log_->error("Error saving quarantined users data: {}", *error);
    else
        log_->info("Saved quarantined users data");
}

}  // namespace dovaraze
