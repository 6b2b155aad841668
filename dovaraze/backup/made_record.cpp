// The record of what was made again for a backup: read once per backup and kept, added to as items
// are made, and written whole after each, so the recovery after an attack and a restoration (and
// their retries) share one view of what stands in for each backed-up item.
#include "dovaraze/backup/made_record.hpp"

#include "dovaraze/backup/backup_reader.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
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

// Which of the backup's lists each item of the guild would be written to, as a backup taken now
// would sort them; "" for a channel none of them holds (a stage channel, say).
std::map<Snowflake, std::string_view> lists_of_items(const host::Guild& guild) {
    std::map<Snowflake, std::string_view> out;
    for (const auto& channel : guild.channels()) out[channel->id] = "";
    for (const auto& role : guild.roles()) out[role->id] = "roles";
    for (const auto& category : guild.categories()) out[category->id] = "categories";
    for (const auto& channel : guild.text_channels()) out[channel->id] = "text_channels";
    for (const auto& channel : guild.voice_channels()) out[channel->id] = "voice_channels";
    for (const auto& forum : guild.forums()) out[forum->id] = "forum_channels";
    for (const auto& emoji : guild.emojis()) out[emoji->id] = "emojis";
    for (const auto& sticker : guild.stickers()) out[sticker->id] = "stickers";
    return out;
}

// What a record file holds: the backup it names (none for a record from before the stamp was
// kept) and what was made again.
struct RecordFile {
    std::optional<json> stamp;
    MadeItems items;
};

// What the record is checked against as it is read: the backup it must name, the list each
// backed-up id sits in, and the list each item the guild holds now would sit in.
struct RecordCheck {
    std::string stamp;
    std::map<Snowflake, std::string_view> backed_up;
    std::map<Snowflake, std::string_view> live;
};

// Throws for an entry no run could have written, as for a damaged one: an item made again is a
// new item of the backed-up item's kind, made for that one alone. Such an entry would otherwise
// have a backed-up item stand for another (which is then never made again) or an item of another
// kind stand for one (which the lookups of its own kind miss, so it is made a second time).
void check_entries(const MadeItems& items, const RecordCheck& check) {
    std::map<Snowflake, Snowflake> made_for;
    for (const auto& [backed_up, made] : items) {
        if (check.backed_up.count(made))
            throw std::runtime_error(fmt::format("{} is named as made again as {}, an item of the backup itself",
                                                 backed_up, made));
        if (auto [other, fresh] = made_for.try_emplace(made, backed_up); !fresh)
            throw std::runtime_error(
                fmt::format("{} is named as made again for both {} and {}", made, other->second, backed_up));
        auto list = check.backed_up.find(backed_up);
        auto now = check.live.find(made);
        if (list == check.backed_up.end() || now == check.live.end() || now->second == list->second) continue;
        throw std::runtime_error(fmt::format("{} of \"{}\" is named as made again as {}, which is {}", backed_up,
                                             list->second, made,
                                             now->second.empty() ? std::string("a channel of no backed-up kind")
                                                                 : fmt::format("of \"{}\"", now->second)));
    }
}

RecordFile read_record(const json& record, const RecordCheck& check) {
    if (!record.is_object()) throw std::runtime_error("the record is not a JSON object");
    RecordFile out;
    if (auto named = record.find(kStampKey); named != record.end()) out.stamp = *named;
    for (const auto& [backed_up, now] : record.at("made").items()) out.items[key_id(backed_up)] = value_id(now);
    // Another backup's record is refused whole, for what it is, by the caller.
    if (!out.stamp || *out.stamp == json(check.stamp)) check_entries(out.items, check);
    return out;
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

std::optional<Snowflake> MadeRecord::made_for(Snowflake backed_up_id) const {
    auto it = items_.find(backed_up_id);
    return it == items_.end() ? std::nullopt : std::optional<Snowflake>(it->second);
}

std::optional<Snowflake> MadeRecord::backed_up_id(Snowflake id) const {
    if (backed_up_.count(id)) return id;
    auto it = from_.find(id);
    return it == from_.end() ? std::nullopt : std::optional<Snowflake>(it->second);
}

host::Async<void> MadeRecord::note(Snowflake backed_up_id, Snowflake made_id) {
    items_[backed_up_id] = made_id;
    from_[made_id] = backed_up_id;
    // Only the items of this backup are kept: the record never outgrows the backup it belongs to.
    json items = json::object();
    for (const auto& [old_id, new_id] : items_)
        if (backed_up_.count(old_id)) items[std::to_string(old_id)] = new_id;
    json record = json::object();
    record["backup"] = backup_file_.filename().string();
    record[kStampKey] = stamp_.value_or(std::string());
    record["made"] = std::move(items);
    co_await records_->write(backup_file_, to_json_text(record));
}

MadeRecords::MadeRecords(const Context& context)
    : context_(context), files_(context.log, MissingFile::load_copy), writer_(&context.clock()) {}

MadeRecord& MadeRecords::record(const std::filesystem::path& backup_file, const json& backup,
                                const host::Guild& guild) {
    const std::string stamp = backup_stamp(backup);
    MadeRecord& kept = kept_.try_emplace(backup_file, MadeRecord(*this, backup_file)).first->second;
    if (kept.stamp_ == stamp) return kept;
    // Read whole before anything is kept: a backup whose lists cannot be read throws, and is
    // thrown for again at the next ask.
    std::set<Snowflake> backed_up;
    RecordCheck check{stamp, {}, lists_of_items(guild)};
    for (const char* list : kLists)
        for (const json* item : backup_records(backup, list)) {
            backed_up.insert(record_id(*item));
            check.backed_up.try_emplace(record_id(*item), list);
        }
    kept.stamp_ = stamp;
    kept.items_.clear();
    kept.from_.clear();
    kept.backed_up_ = std::move(backed_up);

    const std::filesystem::path path = made_record_path(backup_file);
    const std::string name = path.filename().string();
    std::optional<RecordFile> file;
    try {
        file = files_.load(
            path, [&check](const json& record) { return read_record(record, check); },
            [&](const std::string& error) {
                // Without it what is missing is still made; only what an earlier run made may be
                // made a second time.
                context_.log->error("Error reading the record of what was made again {}: {}", name, error);
            },
            context_.clock().now());
    } catch (const std::exception& e) {
        context_.log->error("Error reading the record of what was made again {}: {}", name, e.what());
    }
    if (!file) return kept;
    if (file->stamp && *file->stamp != json(stamp)) {
        // Made for an earlier backup of the guild: the ids it names may stand for other items.
        context_.log->warn("The record of what was made again {} belongs to the backup of {}, not to the one of {}; "
                           "items made for that backup are not recognised",
                           name, file->stamp->dump(), json(stamp).dump());
        return kept;
    }
    kept.items_ = std::move(file->items);
    for (const auto& [old_id, new_id] : kept.items_) kept.from_[new_id] = old_id;
    return kept;
}

host::Async<void> MadeRecords::write(const std::filesystem::path& backup_file, std::string text) {
    const std::filesystem::path path = made_record_path(backup_file);
    const auto now = context_.clock().now();
    std::string error;
    // Named, not a temporary inside the co_await: GCC 12 destroys such a lambda twice.
    auto save = [this, path, now, text = std::move(text)] { files_.save(path, text, now); };
    try {
        co_await writer_.run(std::move(save));
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    // The item is made all the same; only a retry may not know it for one made again.
    context_.log->error("Error writing the record of what was made again {}: {}", path.filename().string(), error);
}

}  // namespace dovaraze
