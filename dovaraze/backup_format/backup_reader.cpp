/*
 * Reads a parsed backup and turns its records into the structures used to create roles, channels
 * and overwrites again. backup_records checks the shape of a list and hands out pointers into the
 * document, on which the sorted and by-id lookups build; the document must therefore outlive them
 * unchanged. Broken structure, or a record without a usable id or name, raises BackupFormatError,
 * while lesser members fall back to a default. The create functions only fill in request
 * structures and send nothing.
 */
#include "dovaraze/backup_format/backup_reader.hpp"

#include "host/models.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace dovaraze {

using host::json;

namespace {

// Treats null like a missing key, and builds the message from both names, such as: a record
// without "id". The result refers into `record`, so it is valid only as long as that is.
const json& required(const json& record, const char* key, const char* what) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) throw BackupFormatError(fmt::format("{} without \"{}\"", what, key));
    return *it;
}

}  // namespace

// The pointers borrow from `backup`, so never pass a temporary. A missing or null list counts as
// empty, but one entry that is not an object rejects the whole list, so callers never work on half
// of it.
std::vector<const json*> backup_records(const json& backup, std::string_view key) {
    if (!backup.is_object()) throw BackupFormatError("the backup is not a JSON object");
    std::vector<const json*> out;
    auto it = backup.find(key);
    if (it == backup.end() || it->is_null()) return out;
    if (!it->is_array()) throw BackupFormatError(fmt::format("\"{}\" is not a list", key));
    for (const json& record : *it) {
        if (!record.is_object()) throw BackupFormatError(fmt::format("\"{}\" holds an entry that is not a record", key));
        out.push_back(&record);
    }
    return out;
}

// The lenient counterpart of record_name: missing, null and non-text values all give "", which a
// caller cannot tell from a stored empty text.
std::string backup_text(const json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::vector<const json*> backup_records_by_position(const json& backup, std::string_view key) {
    std::vector<const json*> records = backup_records(backup, key);
    // All positions are checked before sorting because the comparison reads them unchecked, and
    // indexing a const JSON object by a missing key is undefined.
    for (const json* record : records)
        if (!record->contains("position") || !(*record)["position"].is_number_integer())
            throw BackupFormatError(fmt::format("a record of \"{}\" without an integer \"position\"", key));
    // Stable, so records that share a position keep their order in the backup: positions 2, 0, 2
    // come out as 0, the first 2, the second 2.
    std::stable_sort(records.begin(), records.end(), [](const json* a, const json* b) {
        return (*a)["position"].get<long long>() < (*b)["position"].get<long long>();
    });
    return records;
}

// Ids must be JSON integers, as the backup writes them; an id stored as text is refused and not
// converted.
Snowflake record_id(const json& record) {
    const json& id = required(record, "id", "a record");
    if (!id.is_number_integer()) throw BackupFormatError("a record whose \"id\" is not an integer");
    return id.get<Snowflake>();
}

std::string record_name(const json& record) {
    const json& name = required(record, "name", "a record");
    if (!name.is_string()) throw BackupFormatError("a record whose \"name\" is not text");
    return name.get<std::string>();
}

// Having no category is normal, so nothing is thrown: a missing, null, non-integer or zero id all
// mean "none".
std::optional<Snowflake> backed_up_category_id(const json& record) {
    auto it = record.find("category_id");
    if (it == record.end() || !it->is_number_integer() || it->get<Snowflake>() == 0) return std::nullopt;
    return it->get<Snowflake>();
}

// Checks the list again and scans it on each call, so for many ids it is cheaper to fetch the
// records once. The first match wins, and a bad id in a record before it throws. Null means no
// record has the id.
const json* find_backup_record(const json& backup, std::string_view key, Snowflake id) {
    for (const json* record : backup_records(backup, key))
        if (record_id(*record) == id) return record;
    return nullptr;
}

// Rebuilds a channel's overwrites for the targets the guild still has. `replaced` maps the id of a
// backed-up role to that of the role made in its place; null means no role was replaced.
host::Overwrites overwrites_from_backup(const host::Guild& guild, const json& record, const RoleReplacements* replaced) {
    host::Overwrites out;
    auto list = record.find("overwrites");
    if (list == record.end() || list->is_null()) return out;
    if (!list->is_array()) throw BackupFormatError("\"overwrites\" is not a list");
    for (const json& entry : *list) {
        if (!entry.is_object()) throw BackupFormatError("an overwrite entry that is not a record");
        const json& type = required(entry, "type", "an overwrite entry");
        Snowflake id = required(entry, "id", "an overwrite entry").get<Snowflake>();
        std::optional<host::OverwriteTarget> target;
        if (type == "role") {
            Snowflake role_id = id;
            // With role 10 made again as 25, an entry for 10 is looked up as 25. A role not in the
            // map keeps its own id.
            if (replaced)
                if (auto it = replaced->find(id); it != replaced->end()) role_id = it->second;
            if (auto role = guild.get_role(role_id)) target = host::OverwriteTarget(role);
        } else if (auto member = guild.get_member(id)) {
            // Any type other than "role" is taken as a member. Members keep their ids, so the
            // replacements are not consulted.
            target = host::OverwriteTarget(member);
        }
        // An entry whose target is gone is left out whatever else it lacks.
        if (!target) continue;
        // Only the numeric sets are read; the lists of permission names beside them are ignored.
        auto allow = host::Permissions(required(entry, "allow", "an overwrite entry").get<std::uint64_t>());
        auto deny = host::Permissions(required(entry, "deny", "an overwrite entry").get<std::uint64_t>());
        host::ChannelOverwrite overwrite{*target, host::PermissionOverwrite::from_pair(allow, deny)};
        // Two entries can end at one target, say an entry for role 25 and one for role 10 replaced
        // by 25. The later entry then overwrites the earlier in its place, so each target appears
        // once.
        auto same = std::find_if(out.begin(), out.end(),
                                 [&](const host::ChannelOverwrite& o) { return o.target.id == target->id; });
        if (same != out.end())
            *same = overwrite;
        else
            out.push_back(overwrite);
    }
    return out;
}

// Only the name is required; a role without stored permissions is created with none. Position and
// icon are not part of the result, so a caller that wants them must apply them itself.
host::RoleCreate role_create_from_backup(const json& record) {
    host::RoleCreate create;
    create.name = record_name(record);
    create.permissions = host::Permissions(backup_value_or<std::uint64_t>(record, "permissions", 0));
    create.color = host::Color(backup_value_or<std::uint32_t>(record, "color", 0));
    create.hoist = backup_value_or(record, "hoist", false);
    create.mentionable = backup_value_or(record, "mentionable", false);
    return create;
}

// Category, position and overwrites are left unset here; they come from the record through the
// other functions.
host::ChannelCreate text_channel_create_from_backup(const json& record) {
    host::ChannelCreate create;
    create.name = record_name(record);
    auto topic = record.find("topic");
    // A null or missing topic leaves the field unset, matching the null that text_channel_record
    // writes for it.
    create.topic = topic == record.end() || topic->is_null() ? std::optional<std::string>()
                                                              : std::optional<std::string>(topic->get<std::string>());
    create.nsfw = backup_value_or(record, "nsfw", false);
    create.slowmode_delay = backup_value_or(record, "slowmode_delay", 0);
    return create;
}

host::ChannelCreate voice_channel_create_from_backup(const json& record, int bitrate_limit) {
    host::ChannelCreate create;
    create.name = record_name(record);
    // Discord refuses a bitrate above what the guild's boost level allows, and that may have
    // dropped since the backup. With a limit of 96000, a stored 128000 becomes 96000, and a
    // missing one stays at the default 64000.
    create.bitrate = std::min(backup_value_or(record, "bitrate", 64000), bitrate_limit);
    create.user_limit = backup_value_or(record, "user_limit", 0);
    return create;
}

// Unlike the text and voice versions, this one carries the position along, with 0 when the record
// has none.
host::ChannelCreate category_create_from_backup(const json& record) {
    host::ChannelCreate create;
    create.name = record_name(record);
    create.position = backup_value_or(record, "position", 0);
    return create;
}

}  // namespace dovaraze
