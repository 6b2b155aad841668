// The record of what restorations from a backup made, kept beside the backup file: for each item
// a restoration made again, the id the backup knows it by and the id it has now. It is written
// whole, atomically, after each item, so a restoration cut short by a failure or a crash still
// leaves what it made recognisable to the next.
#include "dovaraze/restore/restore_run.hpp"

#include "dovaraze/core/json_file.hpp"

#include <spdlog/spdlog.h>

#include <set>
#include <string>

namespace dovaraze {

using host::json;

namespace {

constexpr const char* kLists[] = {"roles",          "categories", "text_channels", "voice_channels",
                                  "forum_channels", "emojis",     "stickers"};

}  // namespace

std::filesystem::path made_record_path(const std::filesystem::path& backup_file) {
    // Not a ".json" name of its own: nothing that looks for backups takes it for one.
    return backup_file.parent_path() / (backup_file.filename().string() + ".restored");
}

std::map<Snowflake, Snowflake> read_made_record(const std::filesystem::path& path, const Logger& log) {
    std::map<Snowflake, Snowflake> made;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return made;
    try {
        const json record = read_json_file(path);
        const json& items = record.at("made");
        for (const auto& [backed_up, now] : items.items()) made[std::stoull(backed_up)] = now.get<Snowflake>();
    } catch (const std::exception& e) {
        // Without it the restoration still makes what is missing; only what an earlier run made
        // may be made a second time.
        log->error("Error reading the restoration record {}: {}; items earlier restorations made are not recognised",
                   path.filename().string(), e.what());
        made.clear();
    }
    return made;
}

std::string made_record_text(const json& backup, const std::string& backup_name,
                             const std::map<Snowflake, Snowflake>& made) {
    // Only the items of this backup are kept: the record never outgrows the backup it belongs to.
    std::set<Snowflake> backed_up;
    for (const char* list : kLists)
        for (const json* record : backup_records(backup, list)) backed_up.insert(record_id(*record));
    json items = json::object();
    for (const auto& [old_id, new_id] : made)
        if (backed_up.count(old_id)) items[std::to_string(old_id)] = new_id;
    json record = json::object();
    record["backup"] = backup_name;
    record["made"] = std::move(items);
    return to_json_text(record);
}

}  // namespace dovaraze
