// The record of what was made again for a guild's backed-up items: read once and kept, added to as
// items are made, and written whole after each, so the recovery after an attack and a restoration
// (and their retries) share one view of what stands in for each backed-up item.
#include "dovaraze/backup/made_record.hpp"

#include "dovaraze/backup/backup_document.hpp"
#include "dovaraze/backup/backup_reader.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"
#include "host/snowflake.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>

namespace dovaraze {

using host::json;

namespace {

constexpr const char* kLists[] = {"roles",          "categories", "text_channels", "voice_channels",
                                  "forum_channels", "emojis",     "stickers"};
// Beside the file's name, which every backup of a guild shares: the backup the record was last
// written beside.
constexpr const char* kStampKey = "backup_timestamp";

// An id written as a key: plain decimal digits and nothing else, above 0.
std::optional<Snowflake> key_id(const std::string& text) {
    Snowflake id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || id == 0) return std::nullopt;
    return id;
}

// An id written as a value: a whole number above 0.
std::optional<Snowflake> value_id(const json& value) {
    if (!value.is_number_unsigned() || value.get<Snowflake>() == 0) return std::nullopt;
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

// Every id the backup holds, with the list it is in. Throws BackupFormatError for lists the
// backup writer does not write.
std::map<Snowflake, std::string_view> lists_of_backup(const json& backup) {
    std::map<Snowflake, std::string_view> out;
    for (const char* list : kLists)
        for (const json* item : backup_records(backup, list)) out.try_emplace(record_id(*item), list);
    return out;
}

// What a record file holds: its entries as written, each key and value still to be judged.
json made_of(const json& record) {
    if (!record.is_object()) throw std::runtime_error("the record is not a JSON object");
    auto made = record.find("made");
    if (made == record.end() || !made->is_object()) throw std::runtime_error("the record has no \"made\" object");
    return *made;
}

// The entries of a record file judged against a version of the guild's backup and the guild:
// backed-up id -> the id made again for it.
using Judged = JudgedEntries<Snowflake, Snowflake>;

// An entry no run could have written is refused: an item made again is a new item of the backed-up
// item's kind, made for that one alone. Such an entry would otherwise have a backed-up item stand
// for another (which is then never made again) or an item of another kind stand for one (which the
// lookups of its own kind miss, so it is made a second time).
Judged judge(const json& made, const std::map<Snowflake, std::string_view>& backed_up,
             const std::map<Snowflake, std::string_view>& live) {
    Judged out;
    std::map<Snowflake, std::vector<Snowflake>> made_for;
    for (const auto& [key, value] : made.items()) {
        const std::optional<Snowflake> old_id = key_id(key);
        const std::optional<Snowflake> new_id = value_id(value);
        if (!old_id) {
            out.unkeyed.push_back(fmt::format("\"{}\" is not an id", key));
            continue;
        }
        if (!new_id) {
            out.refused[*old_id] = fmt::format("{} is not an id", value.dump());
            continue;
        }
        auto list = backed_up.find(*old_id);
        if (backed_up.count(*new_id) && list != backed_up.end()) {
            out.refused[*old_id] =
                fmt::format("{} is named as made again as {}, an item of the backup itself", *old_id, *new_id);
            continue;
        }
        auto now = live.find(*new_id);
        if (list != backed_up.end() && now != live.end() && now->second != list->second) {
            out.refused[*old_id] = fmt::format("{} of \"{}\" is named as made again as {}, which is {}", *old_id,
                                               list->second, *new_id,
                                               now->second.empty() ? std::string("a channel of no backed-up kind")
                                                                   : fmt::format("of \"{}\"", now->second));
            continue;
        }
        out.sound[*old_id] = *new_id;
        made_for[*new_id].push_back(*old_id);
    }
    for (const auto& [new_id, old_ids] : made_for) {
        if (old_ids.size() < 2) continue;
        for (Snowflake old_id : old_ids) {
            out.sound.erase(old_id);
            out.refused[old_id] =
                fmt::format("{} is named as made again for both {} and {}", new_id, old_ids[0], old_ids[1]);
        }
    }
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

std::optional<Snowflake> MadeRecord::made_in_place_of(Snowflake id) const {
    auto it = from_.find(id);
    return it == from_.end() ? std::nullopt : std::optional<Snowflake>(it->second);
}

Snowflake MadeRecord::first_of(Snowflake id) const {
    for (int step = 0; step < kMostRemakes; ++step) {
        const std::optional<Snowflake> before = made_in_place_of(id);
        if (!before) break;
        id = *before;
    }
    return id;
}

std::string MadeRecord::text() const {
    json items = json::object();
    for (const auto& [old_id, new_id] : items_) items[std::to_string(old_id)] = new_id;
    json record = json::object();
    record["backup"] = backup_file_.filename().string();
    record[kStampKey] = stamp_;
    record["made"] = std::move(items);
    return to_json_text(record);
}

host::Async<void> MadeRecord::note(Snowflake backed_up_id, Snowflake made_id) {
    items_[backed_up_id] = made_id;
    from_[made_id] = backed_up_id;
    co_await records_->write(backup_file_, text());
}

MadeRecords::MadeRecords(const Context& context)
    : context_(context), files_(context.log, MissingFile::load_copy), writer_(&context.clock()) {}

MadeRecord& MadeRecords::record(const json& backup, const host::Guild& guild) {
    const std::filesystem::path backup_file = backup_file_path(context_.folders.backups, guild.id);
    MadeRecord& kept = kept_.try_emplace(backup_file, MadeRecord(*this, backup_file)).first->second;
    if (kept.loaded_) return kept;
    // Read whole before anything is kept: a backup whose lists cannot be read throws, and is
    // thrown for again at the next ask.
    const std::map<Snowflake, std::string_view> backed_up = lists_of_backup(backup);
    kept.loaded_ = true;
    kept.stamp_ = backup_stamp(backup);
    load(kept, backed_up, guild);
    return kept;
}

void MadeRecords::load(MadeRecord& kept, const std::map<Snowflake, std::string_view>& backed_up,
                       const host::Guild& guild) {
    const std::filesystem::path path = made_record_path(kept.backup_file_);
    const std::string name = path.filename().string();
    const std::map<Snowflake, std::string_view> live = lists_of_items(guild);
    // Without it what is missing is still made; only what an earlier run made may be made a second
    // time.
    auto error = [&](const std::string& why) {
        context_.log->error("Error reading the record of what was made again {}: {}", name, why);
    };
    auto refused = [&](std::size_t count, const std::vector<std::string>& why) {
        error(fmt::format("{} entries refused ({})", count, fmt::join(why, "; ")));
    };
    // An entry of the copy may not name an item an entry of the file names already.
    auto fits = [](Snowflake, Snowflake made_id, const Judged& judged) {
        return std::none_of(judged.sound.begin(), judged.sound.end(),
                            [made_id](const auto& entry) { return entry.second == made_id; });
    };
    auto taken = [&](Snowflake old_id) {
        context_.log->info("The entry of {} in the record of what was made again {} is taken from its last good copy",
                           old_id, name);
    };
    std::optional<Judged> judged;
    try {
        judged = files_.load_entries(
            path, [&](const json& record) { return judge(made_of(record), backed_up, live); }, fits, error, refused,
            taken, context_.clock().now());
    } catch (const std::exception& e) {
        error(e.what());
    }
    if (!judged) return;
    kept.items_ = std::move(judged->sound);
    for (const auto& [old_id, new_id] : kept.items_) kept.from_[new_id] = old_id;
}

void MadeRecords::versions_kept(Snowflake guild_id, const std::vector<BackupVersion>& kept_versions) {
    if (kept_versions.empty()) return;
    auto known = kept_.find(backup_file_path(context_.folders.backups, guild_id));
    if (known == kept_.end() || !known->second.loaded_) return;
    MadeRecord& kept = known->second;
    double oldest = kept_versions.front().read_at;
    for (const BackupVersion& version : kept_versions) oldest = std::min(oldest, version.read_at);
    std::size_t done_with = 0;
    for (auto entry = kept.items_.begin(); entry != kept.items_.end();) {
        const auto [old_id, new_id] = *entry;
        // Made after every kept version was read: the item it was made for was gone by then, so
        // no version a repair may read holds it.
        const double made_at = std::chrono::duration<double>(host::snowflake_time(new_id).time_since_epoch()).count();
        if (made_at >= oldest) {
            ++entry;
            continue;
        }
        kept.from_.erase(new_id);
        entry = kept.items_.erase(entry);
        ++done_with;
    }
    if (done_with == 0) return;
    context_.log->info("The record of what was made again {} is done with {} entries no kept backup holds the item of",
                       made_record_path(kept.backup_file_).filename().string(), done_with);
    context_.start(write(kept.backup_file_, kept.text()), "writing the record of what was made again");
}

host::Async<void> MadeRecords::write(const std::filesystem::path& backup_file, std::string text) {
    const std::filesystem::path path = made_record_path(backup_file);
    const std::optional<std::string> error = co_await files_.save_on(writer_, path, std::move(text), context_.clock().now());
    // The item is made all the same; only a retry may not know it for one made again.
    if (error)
        context_.log->error("Error writing the record of what was made again {}: {}", path.filename().string(), *error);
}

}  // namespace dovaraze
