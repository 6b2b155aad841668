// The backup document: one guild's structure as a JSON snapshot, one file per guild, read by the
// recovery, the icon revert and the restoration. Every record keeps all its members, in a fixed
// order, with ids as unsigned JSON integers.
#pragma once
#include "host/asset.hpp"
#include "host/http.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace host {
struct BanEntry;
struct ChannelOverwrite;
}

namespace dovaraze {

// "backup_<guild id>.json" in the backups folder.
std::filesystem::path backup_file_path(const std::filesystem::path& backup_dir, host::Snowflake guild_id);

// "2025-01-31 14:05:09" and "2.00 KB": a backup file's modification time in local time and its
// size in kilobytes, as administrators are shown them. Throw when the file cannot be read.
std::string backup_time_text(const std::filesystem::path& file);
std::string backup_size_text(const std::filesystem::path& file);

// The 14 top-level members, with "guild_icon" null and every list empty, ready to be filled.
// `timestamp` is the local wall-clock time the backup started, as "YYYY-MM-DDTHH:MM:SS[.ffffff]"
// (host::format_local_iso8601).
host::json new_backup_document(const std::string& timestamp, host::Snowflake guild_id, const std::string& guild_name);

// The short icon record (url, hash, animated) or, with the downloaded bytes, the full one
// (plus base64 data and "gif"/"png" format).
host::json icon_record(const host::Asset& icon, const std::string* downloaded = nullptr);

host::json role_record(const host::Role& role);
// One entry per overwrite of a channel or category. A target the cache does not know as a role
// counts as a member; one it does not know at all is named by its text form.
host::json overwrite_entry(const host::Guild& guild, const host::ChannelOverwrite& overwrite);
host::json overwrite_entries(const host::Guild& guild, const host::GuildChannel& channel);
host::json category_record(const host::Guild& guild, const host::CategoryChannel& category);
host::json text_channel_record(const host::Guild& guild, const host::TextChannel& channel);
host::json voice_channel_record(const host::Guild& guild, const host::VoiceChannel& channel);
host::json thread_record(const host::Thread& thread);
host::json forum_channel_record(const host::Guild& guild, const host::ForumChannel& forum);
host::json emoji_record(const host::Emoji& emoji);
host::json sticker_record(const host::Sticker& sticker);
host::json webhook_record(const host::Webhook& webhook);
host::json ban_record(const host::BanEntry& ban);

// The largest icon body a backup downloads; a larger one keeps only the short icon record.
inline constexpr std::size_t kIconMaxBytes = 10u * 1024u * 1024u;
// Time-outs of the icon download, on the host clock.
inline constexpr std::chrono::seconds kIconConnectTimeout{10};
inline constexpr std::chrono::seconds kIconReadTimeout{30};

// The bounds of every download of an address a guild's assets or its backup name: the icon
// taken into a backup, and the icon, emojis and stickers fetched back from one.
inline host::HttpOptions asset_download_options() {
    host::HttpOptions options;
    options.connect_timeout = kIconConnectTimeout;
    options.read_timeout = kIconReadTimeout;
    options.max_body = kIconMaxBytes;
    return options;
}

}  // namespace dovaraze
