/*
 * Turns a guild's live models into the JSON pieces of its backup, and supplies the file's path,
 * time and size texts. A caller starts from new_backup_document and fills its lists with the
 * values the record functions return; nothing here keeps state or writes to disk. The channel and
 * category records share overwrite_entries for their permissions. Values a model may lack are
 * written as null, so that the key is still there for a reader.
 */
#include "dovaraze/backup_format/backup_document.hpp"

#include "host/base64.hpp"
#include "host/models.hpp"
#include "host/time_text.hpp"

#include <fmt/format.h>

namespace dovaraze {

namespace fs = std::filesystem;
using host::json;

namespace {

// An unset text becomes null and not "", so "never set" stays distinct from "set to empty".
json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }
// Null stands for "no such object"; backed_up_category_id reads it back as an empty optional.
json optional_id(const std::optional<host::Snowflake>& value) { return value ? json(*value) : json(nullptr); }

// Lists the names of the flags that are set and skips the rest. The names are only an addition to
// the numeric value: overwrites_from_backup rebuilds permissions from the numbers alone.
json flag_names(const host::Permissions& permissions) {
    json names = json::array();
    for (const auto& [name, set] : permissions.items())
        if (set) names.push_back(name);
    return names;
}

// Looks the category up through the channel, and gives null when there is none to be had. The
// records store the category's id separately, so a failed lookup here costs only the name.
json category_name_of(const host::GuildChannel& channel) {
    auto category = channel.category();
    return category ? json(category->name) : json(nullptr);
}

}  // namespace

// The name depends on the guild id alone, so every backup of one guild maps to the same path:
// guild 42 gives "backup_42.json".
fs::path backup_file_path(const fs::path& backup_dir, host::Snowflake guild_id) {
    return backup_dir / ("backup_" + std::to_string(guild_id) + ".json");
}

std::string backup_time_text(const fs::path& file) {
    // The file clock may count from another epoch than the system clock, so the time is converted
    // first and then cut to the precision the host's time type uses.
    const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(file));
    return host::format_local_datetime(std::chrono::time_point_cast<host::TimePoint::duration>(written));
}

std::string backup_size_text(const fs::path& file) {
    // The size is made a double before the division to keep the fraction: 1536 bytes give "1.50
    // KB", where integer division would give 1.
    return fmt::format("{:.2f} KB", static_cast<double>(fs::file_size(file)) / 1024.0);
}

json new_backup_document(const std::string& timestamp, host::Snowflake guild_id, const std::string& guild_name) {
    json doc = json::object();
    doc["timestamp"] = timestamp;
    doc["guild_id"] = guild_id;
    doc["guild_name"] = guild_name;
    doc["guild_icon"] = nullptr;
    // Each list starts as an empty array and not as null, so a kind the guild has none of reads as
    // an empty list.
    for (const char* key : {"roles", "categories", "text_channels", "voice_channels", "thread_channels",
                            "forum_channels", "emojis", "stickers", "webhooks", "bans"})
        doc[key] = json::array();
    return doc;
}

// Without `downloaded` the record has no "data" or "format" key at all, so their presence tells
// the full form from the short one.
json icon_record(const host::Asset& icon, const std::string* downloaded) {
    json record = json::object();
    record["url"] = icon.url();
    record["hash"] = icon.key();
    record["animated"] = icon.is_animated();
    if (downloaded) {
        // JSON text cannot carry raw bytes, hence base64. The format follows the icon's animated
        // flag; the bytes themselves are not inspected.
        record["data"] = host::base64_encode(*downloaded);
        record["format"] = icon.is_animated() ? "gif" : "png";
    }
    return record;
}

// Permissions and colour are stored as plain numbers, the form role_create_from_backup takes them
// back in. The id is what overwrite entries refer to, and the position is what
// backup_records_by_position can sort on.
json role_record(const host::Role& role) {
    json record = json::object();
    record["id"] = role.id;
    record["name"] = role.name;
    record["permissions"] = role.permissions.value;
    record["color"] = role.color.value;
    record["hoist"] = role.hoist;
    record["mentionable"] = role.mentionable;
    record["position"] = role.position;
    // Only the icon's address is kept, not its image.
    auto icon = role.icon();
    record["icon"] = icon ? json(icon->url()) : json(nullptr);
    record["unicode_emoji"] = optional_text(role.unicode_emoji);
    return record;
}

json overwrite_entry(const host::Guild& guild, const host::ChannelOverwrite& item) {
    const auto& target = item.target;
    // A role is looked up only for a target of role type; any other target leaves `role` null and
    // goes on to the member lookup below.
    host::RolePtr role = target.type == host::OverwriteType::role ? guild.get_role(target.id) : nullptr;
    std::string name;
    if (role) {
        name = role->name;
    } else if (auto member = guild.get_member(target.id)) {
        name = member->user()->name;
    } else {
        name = host::Object(target.id).to_string();
    }
    // An overwrite has three states per permission: allowed, denied, or in neither set, which
    // leaves it to be inherited. Both sets are therefore stored, as one could not be worked out
    // from the other.
    auto [allow, deny] = item.overwrite.pair();
    json entry = json::object();
    entry["id"] = target.id;
    entry["type"] = role ? "role" : "member";
    entry["name"] = name;
    entry["allow"] = allow.value;
    entry["deny"] = deny.value;
    entry["allow_permissions"] = flag_names(allow);
    entry["deny_permissions"] = flag_names(deny);
    return entry;
}

// Entries keep the order of the channel's own list; a channel without overwrites gives an empty
// array.
json overwrite_entries(const host::Guild& guild, const host::GuildChannel& channel) {
    json entries = json::array();
    for (const auto& item : channel.overwrites) entries.push_back(overwrite_entry(guild, item));
    return entries;
}

json category_record(const host::Guild& guild, const host::CategoryChannel& category) {
    json record = json::object();
    record["id"] = category.id;
    record["name"] = category.name;
    record["position"] = category.position;
    record["overwrites"] = overwrite_entries(guild, category);
    return record;
}

// The category is recorded by both id and name, and both are null for a channel outside any
// category.
json text_channel_record(const host::Guild& guild, const host::TextChannel& channel) {
    json record = json::object();
    record["id"] = channel.id;
    record["name"] = channel.name;
    record["topic"] = optional_text(channel.topic);
    record["position"] = channel.position;
    record["category_id"] = optional_id(channel.category_id());
    record["category_name"] = category_name_of(channel);
    record["nsfw"] = channel.is_nsfw();
    record["slowmode_delay"] = channel.slowmode_delay;
    record["default_auto_archive_duration"] = channel.default_auto_archive_duration;
    // The test is for presence and not for zero: a delay of 0 is stored as 0, and only an unset
    // one as null.
    record["default_thread_slowmode_delay"] =
        channel.default_thread_slowmode_delay ? json(*channel.default_thread_slowmode_delay) : json(nullptr);
    record["overwrites"] = overwrite_entries(guild, channel);
    return record;
}

json voice_channel_record(const host::Guild& guild, const host::VoiceChannel& channel) {
    json record = json::object();
    record["id"] = channel.id;
    record["name"] = channel.name;
    record["position"] = channel.position;
    record["category_id"] = optional_id(channel.category_id());
    record["category_name"] = category_name_of(channel);
    // The bitrate is stored as it is; voice_channel_create_from_backup applies the limit when the
    // channel is made again.
    record["bitrate"] = channel.bitrate;
    record["user_limit"] = channel.user_limit;
    record["rtc_region"] = optional_text(channel.rtc_region);
    record["video_quality_mode"] = channel.video_quality_mode ? json(*channel.video_quality_mode) : json(nullptr);
    record["overwrites"] = overwrite_entries(guild, channel);
    return record;
}

// A thread is tied to its channel by parent_id alone; it carries no category or overwrites of its
// own here.
json thread_record(const host::Thread& thread) {
    json record = json::object();
    record["id"] = thread.id;
    record["name"] = thread.name;
    record["parent_id"] = optional_id(thread.parent_id);
    record["slowmode_delay"] = thread.slowmode_delay;
    record["archived"] = thread.archived;
    record["auto_archive_duration"] = thread.auto_archive_duration;
    record["locked"] = thread.locked;
    // The enum is written as its number, so renaming an enumerator leaves the format alone while
    // renumbering would change it.
    record["type"] = static_cast<int>(thread.type);
    return record;
}

// The tags are collected first and moved into the record at the end, which avoids copying the
// array. A tag without an emoji gets null.
json forum_channel_record(const host::Guild& guild, const host::ForumChannel& forum) {
    json tags = json::array();
    for (const auto& tag : forum.available_tags) {
        json t = json::object();
        t["id"] = tag.id;
        t["name"] = tag.name;
        t["emoji"] = optional_text(tag.emoji_text());
        tags.push_back(std::move(t));
    }
    json record = json::object();
    record["id"] = forum.id;
    record["name"] = forum.name;
    record["position"] = forum.position;
    record["category_id"] = optional_id(forum.category_id());
    record["category_name"] = category_name_of(forum);
    record["nsfw"] = forum.is_nsfw();
    record["topic"] = optional_text(forum.topic);
    record["overwrites"] = overwrite_entries(guild, forum);
    record["available_tags"] = std::move(tags);
    return record;
}

// Stores the address of the image and not its bytes, so getting the image back depends on that
// address still answering.
json emoji_record(const host::Emoji& emoji) {
    json record = json::object();
    record["id"] = emoji.id;
    record["name"] = emoji.name;
    record["url"] = emoji.url();
    record["animated"] = emoji.animated;
    record["available"] = emoji.available;
    record["managed"] = emoji.managed;
    return record;
}

json sticker_record(const host::Sticker& sticker) {
    json record = json::object();
    record["id"] = sticker.id;
    record["name"] = sticker.name;
    record["description"] = sticker.description;
    record["url"] = sticker.url();
    record["format"] = sticker.format_type;
    return record;
}

// Describes the webhook without its token or address, so the record shows what existed but cannot
// be used to post.
json webhook_record(const host::Webhook& webhook) {
    json record = json::object();
    record["id"] = webhook.id;
    record["name"] = optional_text(webhook.name);
    record["channel_id"] = optional_id(webhook.channel_id);
    record["type"] = webhook.type;
    return record;
}

json ban_record(const host::BanEntry& ban) {
    // Checked before anything is read through the pointer. The exception goes to the caller, and
    // no partial record is returned.
    if (!ban.user) throw host::MissingObject("ban entry without a user");
    json record = json::object();
    record["user_id"] = ban.user->id;
    record["user_name"] = ban.user->name;
    record["reason"] = optional_text(ban.reason);
    return record;
}

}  // namespace dovaraze
