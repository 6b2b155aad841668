// The checks of a backup before a restoration makes anything from it: of the whole document, what
// the restoration cannot go on without (the lists, and the id, name and position of each entry);
// of each entry as it is made, the members its creation reads, with the type it reads them as.
#include "dovaraze/restore/restore_run.hpp"

#include <fmt/format.h>

#include <climits>
#include <stdexcept>
#include <cstdint>

namespace dovaraze {

using host::json;

namespace {

// Some kinds share a range check or a wording: id and integer accept the same values, and the
// three number kinds read alike in an error. They stay apart because the ranges of small_integer
// and colour are narrower.
enum class Kind { id, integer, small_integer, colour, flag, text };
enum class Need { required, optional };

struct Key {
    const char* name;
    Kind kind;
    Need need = Need::optional;  // optional: absent or null is fine
};

// True for a whole number of zero or more. The unsigned test comes first because a large unsigned
// value read as int64 can turn negative: 18446744073709551615 would come out as -1 and be refused.
bool is_count(const json& v) {
    return v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0);
}

// Tells whether a value has the type and range of its kind, so that reading it later neither
// throws on its type nor cuts it short.
bool fits(const json& v, Kind kind) {
    switch (kind) {
        case Kind::id:
        case Kind::integer:
            return is_count(v);
        case Kind::small_integer:
            // Negative values pass here, unlike for integer: a position of -1 fits. Unsigned
            // values are compared as uint64, so 4294967296 is refused instead of being narrowed to
            // 0.
            return v.is_number_integer() && (v.is_number_unsigned() ? v.get<std::uint64_t>() <= INT_MAX
                                                                    : v.get<std::int64_t>() >= INT_MIN &&
                                                                          v.get<std::int64_t>() <= INT_MAX);
        case Kind::colour:
            // is_count runs first, so text or a fraction is turned down before get is called.
            // 4294967295 is the highest value that passes.
            return is_count(v) && v.get<std::uint64_t>() <= UINT32_MAX;
        case Kind::flag:
            return v.is_boolean();
        case Kind::text:
            return v.is_string();
    }
    // Reached only by a value outside the enumerators; the switch returns for each of them.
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

// `what` names the record as the error begins ("it", "its overwrite 2").
void check_keys(const json& record, const std::vector<Key>& keys, const std::string& what) {
    // Stops at the first key that fails, so one error names one fault. Members of the record that
    // no key names are ignored.
    for (const Key& key : keys) {
        auto it = record.find(key.name);
        // Null counts as absent: it passes for an optional key and gives the "has no" error for a
        // required one. A value of the wrong type is refused even when the key is optional.
        const bool absent = it == record.end() || it->is_null();
        if (absent && key.need == Need::optional) continue;
        if (absent) throw BackupFormatError(fmt::format("{} has no \"{}\"", what, key.name));
        if (!fits(*it, key.kind))
            throw BackupFormatError(fmt::format("{} has a \"{}\" that is not {}", what, key.name, kind_text(key.kind)));
    }
}

// Describes one list of the backup for both checks: the document check reads required and
// positioned, the entry check reads keys and overwrites. A member that the making of an entry
// starts to read needs its key added here, or it goes unchecked.
struct ListRule {
    const char* list;
    bool required;        // the backup writer always writes it, and a phase cannot run without it
    bool positioned;      // its entries are ordered by their "position"
    std::vector<Key> keys;  // what making one entry reads, besides "id", "name" and "position"
    bool overwrites = false;
};

// Built on the first call and kept for the life of the program, which is why rule_for can hand out
// references into it.
const std::vector<ListRule>& list_rules() {
    static const std::vector<ListRule> rules{
        {"roles",
         true,
         true,
         {{"permissions", Kind::integer},
          {"color", Kind::colour},
          {"hoist", Kind::flag},
          {"mentionable", Kind::flag},
          {"icon", Kind::text},
          {"unicode_emoji", Kind::text}}},
        {"categories", true, true, {}, true},
        {"text_channels",
         true,
         true,
         {{"topic", Kind::text},
          {"nsfw", Kind::flag},
          {"slowmode_delay", Kind::small_integer},
          {"default_auto_archive_duration", Kind::small_integer},
          {"category_id", Kind::id},
          {"category_name", Kind::text}},
         true},
        {"voice_channels",
         true,
         true,
         {{"bitrate", Kind::small_integer},
          {"user_limit", Kind::small_integer},
          {"rtc_region", Kind::text},
          {"video_quality_mode", Kind::small_integer},
          {"category_id", Kind::id},
          {"category_name", Kind::text}},
         true},
        {"forum_channels",
         false,
         true,
         {{"topic", Kind::text},
          {"nsfw", Kind::flag, Need::required},
          {"category_id", Kind::id},
          {"category_name", Kind::text}},
         true},
        {"emojis", false, false, {{"url", Kind::text, Need::required}}},
        {"stickers", false, false, {{"url", Kind::text, Need::required}, {"description", Kind::text}}},
    };
    return rules;
}

const ListRule& rule_for(std::string_view list) {
    for (const ListRule& rule : list_rules())
        if (list == rule.list) return rule;
    // A logic_error and not a BackupFormatError: an unknown list name is the calling code's
    // mistake, not a fault of the backup.
    throw std::logic_error("no rule for the backup list " + std::string(list));
}

}  // namespace

// Throws at the first fault, before anything is made. It leaves rule.keys alone, so a role whose
// "color" is text passes here and is refused only when check_backup_entry sees that role.
void check_backup_document(const json& backup) {
    for (const ListRule& rule : list_rules()) {
        // contains has to come before the subscript, since indexing a const json object with a
        // missing key is undefined. An empty required list is accepted.
        if (rule.required && (!backup.contains(rule.list) || backup[rule.list].is_null()))
            throw BackupFormatError(fmt::format("the backup has no \"{}\"", rule.list));
        std::size_t n = 0;
        for (const json* record : backup_records(backup, rule.list)) {
            ++n;
            // Name the entry by its name where it has one, so that it can be found in the file.
            auto name = record->find("name");
            // The name is quoted only when it is a string, because get would throw on another type
            // and hide the error being reported. The third role, named Mods, reads: the backup's
            // "roles" entry 3 ("Mods").
            const std::string where =
                name != record->end() && name->is_string()
                    ? fmt::format("the backup's \"{}\" entry {} (\"{}\")", rule.list, n, name->get<std::string>())
                    : fmt::format("the backup's \"{}\" entry {}", rule.list, n);
            std::vector<Key> keys{{"id", Kind::id, Need::required}, {"name", Kind::text, Need::required}};
            if (rule.positioned) keys.push_back({"position", Kind::small_integer, Need::required});
            check_keys(*record, keys, where);
        }
    }
    // The icon may be absent or null. Only its shape is looked at here; its members are left to
    // check_backup_icon.
    auto icon = backup.find("guild_icon");
    if (icon != backup.end() && !icon->is_null() && !icon->is_object())
        throw BackupFormatError("the backup's \"guild_icon\" is not a record");
}

// Checks one entry against its list's rule, taking "id", "name" and "position" as already checked
// by check_backup_document. Throws BackupFormatError at the first fault, worded with "it" or "its"
// for the caller to put in context.
void check_backup_entry(std::string_view list, const json& record) {
    const ListRule& rule = rule_for(list);
    check_keys(record, rule.keys, "it");
    if (!rule.overwrites) return;
    auto overwrites = record.find("overwrites");
    // A missing overwrites list is an error, not read as "no overwrites"; an empty list passes.
    if (overwrites == record.end() || overwrites->is_null()) throw BackupFormatError("it has no \"overwrites\"");
    if (!overwrites->is_array()) throw BackupFormatError("its \"overwrites\" are not a list");
    // "allow" and "deny" may each be left out, but an overwrite must say what type of target it is
    // for and which one.
    static const std::vector<Key> kOverwrite{{"type", Kind::text, Need::required},
                                             {"id", Kind::id, Need::required},
                                             {"allow", Kind::integer},
                                             {"deny", Kind::integer}};
    std::size_t n = 0;
    for (const json& entry : *overwrites) {
        // Raised before use, so the first overwrite is reported as number 1.
        const std::string what = fmt::format("its overwrite {}", ++n);
        if (!entry.is_object()) throw BackupFormatError(what + " is not a record");
        check_keys(entry, kOverwrite, what);
    }
}

// Each member is optional by itself, but "url" or "data" must hold some text; a "hash" alone is
// not enough. The types are checked first, so the reads that follow meet only text, null or
// nothing.
void check_backup_icon(const json& icon) {
    check_keys(icon, {{"hash", Kind::text}, {"url", Kind::text}, {"data", Kind::text}}, "the icon");
    if (backup_text(icon, "url").empty() && backup_text(icon, "data").empty())
        throw BackupFormatError("the icon has neither \"url\" nor \"data\"");
}

}  // namespace dovaraze
