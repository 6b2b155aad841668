// Reading a backup document back into what Discord's calls take: the records of a list, one
// record by id, a channel's permission overwrites and the creation of a role or channel. Shared
// by the recovery after an attack and by the restoration of a whole guild.
#pragma once
#include "host/json.hpp"
#include "host/models/base.hpp"
#include "host/models/channel.hpp"
#include "host/models/guild.hpp"

#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace dovaraze {

using host::Snowflake;

// A backup document whose shape is not the one the backup writer produces: a list that is not a
// list of records, a record without its id or name, an overwrite entry without its fields.
class BackupFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Roles recreated under a new id: the id a backup knows them by -> the id they have now.
using RoleReplacements = std::map<Snowflake, Snowflake>;

// The records of the document's list `key` ("roles", "text_channels", ...), in order; a missing
// list has none. Throws BackupFormatError when the document is no object or the list is not a
// list of objects.
std::vector<const host::json*> backup_records(const host::json& backup, std::string_view key);
// The first record of the list whose "id" is `id`, or none. Every record visited must carry an
// integer id (BackupFormatError otherwise).
const host::json* find_backup_record(const host::json& backup, std::string_view key, Snowflake id);
// A record's member `key`, or `fallback` when it is absent or null.
template <class T>
T backup_value_or(const host::json& record, const char* key, T fallback) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return fallback;
    return it->template get<T>();
}
// A record's text member `key`; empty when absent, null or not text.
std::string backup_text(const host::json& record, const char* key);
// The records of the list in ascending stored "position", equal positions in document order.
// Throws BackupFormatError when a record has no integer position, since nothing can be ordered
// without it.
std::vector<const host::json*> backup_records_by_position(const host::json& backup, std::string_view key);

// A record's "id" and "name"; BackupFormatError when missing or of another type.
Snowflake record_id(const host::json& record);
std::string record_name(const host::json& record);
// The backed-up category of a channel record, none when it had none (null or 0).
std::optional<Snowflake> backed_up_category_id(const host::json& record);

// The permission overwrites a channel record lists (its "overwrites"; none when absent), for the
// targets the guild holds now: an entry of type "role" names a role, any other type a member. A
// role recreated since is found under its new id through `replaced`. Entries whose target is gone
// are left out, whatever else they lack; a later entry for a target replaces the earlier one in its
// place. Throws BackupFormatError for an entry that lacks "type" or "id", or whose target is there
// and that lacks "allow" or "deny".
host::Overwrites overwrites_from_backup(const host::Guild& guild, const host::json& record,
                                        const RoleReplacements* replaced = nullptr);

// Creating a role as its record describes it: name, permissions, colour, hoist and mentionable,
// each absent one at Discord's default (no permissions, no colour, false). No position or icon.
host::RoleCreate role_create_from_backup(const host::json& record);
// Creating channels as their records describe them; the caller adds the category and the
// overwrites. Text: name, topic, NSFW flag and slow-mode delay. Voice: name, bitrate (64000 when
// absent) capped at `bitrate_limit`, and user limit. Category: name and position (0 when absent).
host::ChannelCreate text_channel_create_from_backup(const host::json& record);
host::ChannelCreate voice_channel_create_from_backup(const host::json& record, int bitrate_limit);
host::ChannelCreate category_create_from_backup(const host::json& record);

}  // namespace dovaraze
