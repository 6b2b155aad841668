// The record of what was made again for a backup: read once per backup and kept, added to as items
// are made, and written whole after each, so the recovery after an attack and a restoration (and
// their retries) share one view of what stands in for each backed-up item.
#include "dovaraze/backup/made_record.hpp"

#include "dovaraze/backup/backup_reader.hpp"
#include "dovaraze/core/json_file.hpp"
#include "host/clock.hpp"

#include <spdlog/spdlog.h>

#include <charconv>
#include <set>
#include <stdexcept>
#include <string>

namespace dovaraze {

using host::json;

namespace {

constexpr const char* kLists[] = {"roles",          "categories", "text_channels", "voice_channels",
                                  "forum_channels", "emojis",     "stickers"};
// Beside the file's name, which every backup of a guild shares, what tells this backup apart.
// Records written before it was kept carry none and are read as they always were.
constexpr const char* kStampKey = "backup_timestamp";

// An id written as a key: plain decimal digits and nothing else, above 0.
Snowflake key_id(const std::string& text) {
    Snowflake id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || id == 0)
        throw std::runtime_error("\"" + text + "\" is not an id");
    return id;
}

// An id written as a value: a whole number above 0.
Snowflake value_id(const json& value) {
    if (!value.is_number_unsigned() || value.get<Snowflake>() == 0)
        throw std::runtime_error(value.dump() + " is not an id");
    return value.get<Snowflake>();
}

}  // namespace

std::filesystem::path made_record_path(const std::filesystem::path& backup_file) {
    // Not a ".json" name of its own: nothing that looks for backups takes it for one.
    return backup_file.parent_path() / (backup_file.filename().string() + ".restored");
}

std::string backup_stamp(const json& backup) {
    if (!backup.is_object()) return {};
    auto it = backup.find("timestamp");
    return it != backup.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string made_record_text(const json& backup, const std::string& backup_name, const MadeItems& made) {
    // Only the items of this backup are kept: the record never outgrows the backup it belongs to.
    std::set<Snowflake> backed_up;
    for (const char* list : kLists)
        for (const json* record : backup_records(backup, list)) backed_up.insert(record_id(*record));
    json items = json::object();
    for (const auto& [old_id, new_id] : made)
        if (backed_up.count(old_id)) items[std::to_string(old_id)] = new_id;
    json record = json::object();
    record["backup"] = backup_name;
    record[kStampKey] = backup_stamp(backup);
    record["made"] = std::move(items);
    return to_json_text(record);
}

MadeRecords::MadeRecords(const Context& context) : context_(context), writer_(&context.clock()) {}

MadeRecords::Kept& MadeRecords::kept_for(const std::filesystem::path& backup_file, const json& backup) {
    const std::string stamp = backup_stamp(backup);
    if (auto known = kept_.find(backup_file); known != kept_.end() && known->second.backup == stamp)
        return known->second;
    Kept& kept = kept_[backup_file];
    kept = Kept{stamp, {}};
    const std::filesystem::path path = made_record_path(backup_file);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return kept;
    try {
        const json record = read_json_file(path);
        if (!record.is_object()) throw std::runtime_error("the record is not a JSON object");
        if (auto named = record.find(kStampKey); named != record.end() && *named != json(stamp)) {
            // Made for an earlier backup of the guild: the ids it names may stand for other items.
            context_.log->warn("The restoration record {} belongs to the backup of {}, not to the one of {}; items "
                               "made for that backup are not recognised",
                               path.filename().string(), named->dump(), json(stamp).dump());
            return kept;
        }
        for (const auto& [backed_up, now] : record.at("made").items()) kept.items[key_id(backed_up)] = value_id(now);
    } catch (const std::exception& e) {
        // Without it what is missing is still made; only what an earlier run made may be made a
        // second time.
        context_.log->error("Error reading the restoration record {}: {}; items earlier restorations made are not "
                            "recognised",
                            path.filename().string(), e.what());
        kept.items.clear();
    }
    return kept;
}

MadeItems MadeRecords::read(const std::filesystem::path& backup_file, const json& backup) {
    return kept_for(backup_file, backup).items;
}

host::Async<void> MadeRecords::note(const std::filesystem::path& backup_file, const json& backup,
                                    Snowflake backed_up_id, Snowflake made_id) {
    Kept& kept = kept_for(backup_file, backup);
    kept.items[backed_up_id] = made_id;
    std::string text = made_record_text(backup, backup_file.filename().string(), kept.items);
    const std::filesystem::path path = made_record_path(backup_file);
    std::string error;
    // Named, not a temporary inside the co_await: GCC 12 destroys such a lambda twice.
    auto write = [path, text = std::move(text)] { write_file_atomic(path, text); };
    try {
        co_await writer_.run(std::move(write));
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    // The item is made all the same; only a retry may not know it for one made again.
    context_.log->error("Error writing the restoration record {}: {}", path.filename().string(), error);
}

}  // namespace dovaraze
