// The check of a whole backup document before a restoration makes anything: every list, record
// and member the phases read, with the type they read it as.
#include "dovaraze/restore/restore_run.hpp"

#include <fmt/format.h>

#include <climits>
#include <cstdint>

namespace dovaraze {

using host::json;

namespace {

enum class Kind { id, integer, small_integer, colour, flag, text };
enum class Need { required, optional };

struct Key {
    const char* name;
    Kind kind;
    Need need = Need::optional;  // optional: absent or null is fine
};

bool is_count(const json& v) {
    return v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0);
}

bool fits(const json& v, Kind kind) {
    switch (kind) {
        case Kind::id:
        case Kind::integer:
            return is_count(v);
        case Kind::small_integer:
            return v.is_number_integer() && (v.is_number_unsigned() ? v.get<std::uint64_t>() <= INT_MAX
                                                                    : v.get<std::int64_t>() >= INT_MIN &&
                                                                          v.get<std::int64_t>() <= INT_MAX);
        case Kind::colour:
            return is_count(v) && v.get<std::uint64_t>() <= UINT32_MAX;
        case Kind::flag:
            return v.is_boolean();
        case Kind::text:
            return v.is_string();
    }
    return false;
}

const char* kind_text(Kind kind) {
    switch (kind) {
        case Kind::id:
            return "an id";
        case Kind::integer:
        case Kind::small_integer:
        case Kind::colour:
            return "a whole number";
        case Kind::flag:
            return "true or false";
        case Kind::text:
            return "text";
    }
    return "";
}

void check_keys(const json& record, const std::vector<Key>& keys, const std::string& where) {
    for (const Key& key : keys) {
        auto it = record.find(key.name);
        const bool absent = it == record.end() || it->is_null();
        if (absent && key.need == Need::optional) continue;
        if (absent) throw BackupFormatError(fmt::format("{} has no \"{}\"", where, key.name));
        if (!fits(*it, key.kind))
            throw BackupFormatError(fmt::format("{} has a \"{}\" that is not {}", where, key.name, kind_text(key.kind)));
    }
}

void check_overwrites(const json& record, bool required, const std::string& where) {
    auto list = record.find("overwrites");
    if (list == record.end() || list->is_null()) {
        if (required) throw BackupFormatError(fmt::format("{} has no \"overwrites\"", where));
        return;
    }
    if (!list->is_array()) throw BackupFormatError(fmt::format("{} has \"overwrites\" that are not a list", where));
    static const std::vector<Key> kOverwrite{{"type", Kind::text, Need::required},
                                             {"id", Kind::id, Need::required},
                                             {"allow", Kind::integer},
                                             {"deny", Kind::integer}};
    std::size_t n = 0;
    for (const json& entry : *list) {
        const std::string at = fmt::format("{}, overwrite {}", where, ++n);
        if (!entry.is_object()) throw BackupFormatError(at + " is not a record");
        check_keys(entry, kOverwrite, at);
    }
}

struct ListRule {
    const char* list;
    std::vector<Key> keys;  // besides "id" and "name", which every record has
    bool overwrites = false;
    bool overwrites_required = false;
};

const std::vector<ListRule>& list_rules() {
    static const std::vector<ListRule> rules{
        {"roles",
         {{"position", Kind::small_integer, Need::required},
          {"permissions", Kind::integer},
          {"color", Kind::colour},
          {"hoist", Kind::flag},
          {"mentionable", Kind::flag},
          {"icon", Kind::text},
          {"unicode_emoji", Kind::text}}},
        {"categories", {{"position", Kind::small_integer, Need::required}}, true},
        {"text_channels",
         {{"position", Kind::small_integer, Need::required},
          {"topic", Kind::text},
          {"nsfw", Kind::flag},
          {"slowmode_delay", Kind::small_integer},
          {"default_auto_archive_duration", Kind::small_integer},
          {"category_id", Kind::id},
          {"category_name", Kind::text}},
         true},
        {"voice_channels",
         {{"position", Kind::small_integer, Need::required},
          {"bitrate", Kind::small_integer},
          {"user_limit", Kind::small_integer},
          {"rtc_region", Kind::text},
          {"video_quality_mode", Kind::small_integer},
          {"category_id", Kind::id},
          {"category_name", Kind::text}},
         true},
        {"forum_channels",
         {{"position", Kind::small_integer, Need::required},
          {"topic", Kind::text},
          {"nsfw", Kind::flag, Need::required},
          {"category_id", Kind::id},
          {"category_name", Kind::text}},
         true, true},
        {"emojis", {{"url", Kind::text, Need::required}}},
        {"stickers", {{"url", Kind::text, Need::required}, {"description", Kind::text}}},
    };
    return rules;
}

void check_icon(const json& backup) {
    auto icon = backup.find("guild_icon");
    if (icon == backup.end() || icon->is_null()) return;
    if (!icon->is_object()) throw BackupFormatError("the backup's \"guild_icon\" is not a record");
    if (icon->empty()) return;
    const std::string where = "the backup's \"guild_icon\"";
    check_keys(*icon, {{"hash", Kind::text}, {"url", Kind::text}, {"data", Kind::text}}, where);
    if (backup_text(*icon, "url").empty() && backup_text(*icon, "data").empty())
        throw BackupFormatError(where + " has neither \"url\" nor \"data\"");
}

}  // namespace

void check_backup_document(const json& backup) {
    for (const ListRule& rule : list_rules()) {
        std::size_t n = 0;
        for (const json* record : backup_records(backup, rule.list)) {
            ++n;
            // Name the entry by its name where it has one, so that it can be found in the file.
            auto name = record->find("name");
            const std::string where =
                name != record->end() && name->is_string()
                    ? fmt::format("the backup's \"{}\" entry {} (\"{}\")", rule.list, n, name->get<std::string>())
                    : fmt::format("the backup's \"{}\" entry {}", rule.list, n);
            check_keys(*record, {{"id", Kind::id, Need::required}, {"name", Kind::text, Need::required}}, where);
            check_keys(*record, rule.keys, where);
            if (rule.overwrites) check_overwrites(*record, rule.overwrites_required, where);
        }
    }
    check_icon(backup);
}

}  // namespace dovaraze
