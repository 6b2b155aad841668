/*
 * Keeps the quarantine table in memory and mirrors it to a JSON file. Loading parses the file into
 * a fresh table that replaces the current one, so it has to run before records are added. Saving
 * turns the whole table into text on the caller's side and hands that text to the file thread.
 * Both leave a digest of the file's text behind, which the conditional save compares with the
 * table's present text to skip needless writes.
 */
#include "dovaraze/core/quarantine_store.hpp"

#include "host/clock.hpp"

#include <spdlog/spdlog.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <charconv>
#include <stdexcept>
#include <system_error>

namespace dovaraze {

namespace fs = std::filesystem;

namespace {

// An id key as the save writes it: decimal digits (white space around and a "+" are accepted).
Snowflake parse_id_key(const std::string& key) {
    std::string_view part = key;
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    // from_chars accepts no plus sign itself, so one is dropped here: " +42 " reads as 42, while
    // "++42" still fails.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    Snowflake id = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
    // All three checks are needed: an empty key has no digits, a number too large sets ec, and
    // "12x" parses as 12 but stops before the end.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size())
        throw std::invalid_argument("invalid id key '" + key + "'");
    return id;
}

}  // namespace

QuarantineRecord QuarantineRecord::from_json(const host::json& data) {
    if (!data.is_object())
        throw std::invalid_argument(std::string("a quarantine record must be an object, not ") + data.type_name());
    QuarantineRecord record;
    // A missing key leaves the optional empty, while an empty list is stored as present, so
    // to_json() writes "roles": [] back only for a record that had it.
    if (auto it = data.find("roles"); it != data.end()) {
        if (!it->is_array()) throw std::invalid_argument("the roles of a quarantine record must be a list");
        std::vector<Snowflake> roles;
        roles.reserve(it->size());
        for (const auto& id : *it) {
            // Non-negative integers read as unsigned; anything else is no role id.
            if (!id.is_number_unsigned())
                throw std::invalid_argument("a quarantine record holds a role id that is not one: " + id.dump());
            roles.push_back(id.get<Snowflake>());
        }
        record.roles_ = std::move(roles);
    }
    if (auto it = data.find("timestamp"); it != data.end()) {
        if (!it->is_string()) throw std::invalid_argument("the timestamp of a quarantine record must be text");
        record.timestamp_ = it->get<std::string>();
    }
    return record;
}

host::json QuarantineRecord::to_json() const {
    host::json out = host::json::object();
    if (roles_) {
        host::json ids = host::json::array();
        for (Snowflake id : *roles_) ids.push_back(id);
        out["roles"] = std::move(ids);
    }
    if (timestamp_) out["timestamp"] = *timestamp_;
    return out;
}

QuarantineStore::QuarantineStore(fs::path config_dir, Logger log, host::Clock* clock)
    : path_(std::move(config_dir) / "quarantined_users.json"),
      log_(log),
      clock_(clock),
      files_(std::move(log)),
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
        // Creates the guild's map even when it holds no users, so an empty guild survives a load
        // and the next save. Keys that parse to the same id, such as "7" and "+7", share one map,
        // and a later record for the same user replaces the earlier one.
        auto& guild = table[guild_id];
        for (const auto& [user_key, record] : users.items()) {
            Snowflake user_id = parse_id_key(user_key);
            guild.insert_or_assign(user_id, QuarantineRecord::from_json(record));
        }
    }
    return table;
}

void QuarantineStore::load_quarantined_users() {
    auto report = [&](const std::string& error) { log_->error("Error loading quarantined users data: {}", error); };
    std::optional<QuarantineTable> loaded = files_.load(path_, &QuarantineStore::from_json, report, now());
    quarantined_users_ = loaded ? std::move(*loaded) : QuarantineTable{};
    // What a save would write for the table now is what the file holds (a damaged file has been
    // replaced by the copy of its last save); a file written by hand or by an older version holds
    // the same table, so a save has nothing to add to it either.
    on_disk_.reset();
    std::error_code ec;
    // With no regular file at the path the digest stays empty, so the next conditional save writes
    // the table even if nothing has changed since the load.
    if (loaded && fs::is_regular_file(path_, ec))
        on_disk_ = std::hash<std::string_view>{}(to_json_text(to_json(quarantined_users_)));
    if (loaded) log_->info("Loaded quarantined users data");
}

host::Async<void> QuarantineStore::save_changed_quarantined_users() {
    const std::string text = to_json_text(to_json(quarantined_users_));
    // An empty digest means the file's content is unknown and forces a write. The comparison costs
    // a full serialization of the table but no disk access.
    if (on_disk_ && *on_disk_ == std::hash<std::string_view>{}(text)) co_return;
    co_await save_quarantined_users();
}

host::Async<void> QuarantineStore::save_quarantined_users() {
    // The text is the table at this moment; the file thread writes texts in the order given, so
    // the latest save lands last.
    std::optional<std::string> error;
    std::size_t digest = 0;
    try {
        // The job shares ownership of this finished text and never reads the table, so other tasks
        // may change records while the write is pending.
        auto text = std::make_shared<const std::string>(to_json_text(to_json(quarantined_users_)));
        digest = std::hash<std::string_view>{}(*text);
        const auto when = now();
        // Failures inside the job come back as text, and the outer catch handles those from
        // serializing or from running the job, so both reach the same error branch.
        auto write = [this, text, when]() -> std::optional<std::string> {
            try {
                files_.save(path_, *text, when);
                return std::nullopt;
            } catch (const std::exception& e) {
                return e.what();
            }
        };
        error = co_await file_thread_.run(std::move(write));
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        // After a failed write the file may not match any known text. Forgetting the digest makes
        // the next conditional save try again, even with an unchanged table.
        on_disk_.reset();
        log_->error("Error saving quarantined users data: {}", *error);
    } else {
        // This is the digest of the text written, not of the table now. A record added during the
        // wait gives a different digest, so the next conditional save still picks it up.
        on_disk_ = digest;
        log_->info("Saved quarantined users data");
    }
}

}  // namespace dovaraze
