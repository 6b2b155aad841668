// The emoji, sticker and icon phases of a restoration: images the guild no longer has (by id, then
// by name), fetched again from the addresses the backup stores (the icon from its stored bytes
// when it has them). One the bot cannot make (no permission, no free place, no image) is named
// among what was not restored.
#include "dovaraze/restore/restore.hpp"

#include "dovaraze/restore/restore_run.hpp"
#include "host/base64.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

using host::json;

namespace {

// The related emoji every restored sticker gets; the backup does not keep the original one.
constexpr const char* kStickerEmoji = "\u2B50";

// Why an emoji or sticker the guild lacks was not made again.
constexpr const char* kNoPermission = "the bot lacks the Create Expressions permission";
constexpr const char* kNoFreePlace = "the server has no free place for it";
std::string not_downloaded(int status) { return fmt::format("its image could not be downloaded (HTTP {})", status); }

// The records of the list the guild has neither by id nor, made again earlier, by name.
template <class Ptr>
std::vector<const json*> missing_records(const json& backup, const char* list, const std::vector<Ptr>& items) {
    const std::vector<const json*> records = backup_records(backup, list);
    const std::vector<std::optional<Snowflake>> found = match_backup_records(records, live_items(items));
    std::vector<const json*> missing;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (!found[i]) missing.push_back(records[i]);
    return missing;
}

}  // namespace

host::Async<void> Restore::restore_emojis(RestoreRun& run) {
    if (!run.backup.contains("emojis")) co_return;
    host::Guild& guild = *run.guild;
    const std::vector<const json*> missing = missing_records(run.backup, "emojis", guild.emojis());
    host::MemberPtr me = guild.me();
    if (!me || !me->guild_permissions().create_guild_expressions()) {
        context_.log->warn("Missing 'Create Expressions' permission to restore emojis in guild {}", guild.id);
        for (const json* record : missing) run.failed(fmt::format("emoji {}: {}", record_name(*record), kNoPermission));
        co_return;
    }
    // Free places are spent on missing emojis only: one that still exists takes none.
    long long slots = static_cast<long long>(guild.emoji_limit()) - static_cast<long long>(guild.emojis().size());
    for (const json* record : missing) {
        const std::string name = record_name(*record);
        if (slots <= 0) {
            run.failed(fmt::format("emoji {}: {}", name, kNoFreePlace));
            continue;
        }
        --slots;
        std::string error;
        try {
            auto downloaded = co_await download(record->at("url").get<std::string>());
            if (downloaded.first == 200) {
                co_await guild.create_custom_emoji(name, std::move(downloaded.second));
                ++run.created_emojis;
                context_.log->info("Restored emoji: {}", name);
            } else {
                run.failed(fmt::format("emoji {}: {}", name, not_downloaded(downloaded.first)));
            }
            continue;
        } catch (const std::exception& e) {
            error = e.what();
        }
        context_.log->error("Error restoring emoji {}: {}", name, error);
        run.failed(fmt::format("emoji {}: {}", name, error));
    }
}

host::Async<void> Restore::restore_stickers(RestoreRun& run) {
    if (!run.backup.contains("stickers")) co_return;
    host::Guild& guild = *run.guild;
    const std::vector<const json*> missing = missing_records(run.backup, "stickers", guild.stickers());
    host::MemberPtr me = guild.me();
    if (!me || !me->guild_permissions().create_guild_expressions()) {
        context_.log->warn("Missing 'Create Expressions' permission to restore stickers in guild {}", guild.id);
        for (const json* record : missing) run.failed(fmt::format("sticker {}: {}", record_name(*record), kNoPermission));
        co_return;
    }
    long long slots = static_cast<long long>(guild.sticker_limit()) - static_cast<long long>(guild.stickers().size());
    for (const json* record : missing) {
        const std::string name = record_name(*record);
        if (slots <= 0) {
            run.failed(fmt::format("sticker {}: {}", name, kNoFreePlace));
            continue;
        }
        --slots;
        std::string error;
        try {
            auto downloaded = co_await download(record->at("url").get<std::string>());
            if (downloaded.first == 200) {
                host::File file{std::move(downloaded.second), "sticker.png"};
                std::string description = backup_text(*record, "description");
                co_await guild.create_sticker(name, std::move(description), kStickerEmoji, std::move(file));
                ++run.created_stickers;
                context_.log->info("Restored sticker: {}", name);
            } else {
                run.failed(fmt::format("sticker {}: {}", name, not_downloaded(downloaded.first)));
            }
            continue;
        } catch (const std::exception& e) {
            error = e.what();
        }
        context_.log->error("Error restoring sticker {}: {}", name, error);
        run.failed(fmt::format("sticker {}: {}", name, error));
    }
}

host::Async<void> Restore::restore_icon(RestoreRun& run) {
    host::Guild& guild = *run.guild;
    auto stored = run.backup.find("guild_icon");
    if (stored == run.backup.end()) co_return;
    if (stored->is_null()) {
        if (!guild.icon_hash) co_return;
        std::string error;
        try {
            host::GuildEdit edit;
            edit.icon = std::optional<std::string>();
            edit.reason = "DovaRaze: Removing server icon to match backup";
            co_await guild.edit(std::move(edit));
            run.icon_restored = true;
            context_.log->info("Removed server icon for guild {} to match backup", guild.name);
            co_return;
        } catch (const std::exception& e) {
            error = e.what();
        }
        context_.log->error("Error removing server icon: {}", error);
        run.failed("server icon: " + error);
        co_return;
    }
    if (!stored->is_object() || stored->empty()) co_return;
    const json& icon_data = *stored;
    std::string error;
    try {
        const std::optional<std::string> current_icon_hash = guild.icon_hash;
        std::optional<std::string> backup_icon_hash;
        if (std::string hash = backup_text(icon_data, "hash"); !hash.empty()) backup_icon_hash = hash;
        if (current_icon_hash == backup_icon_hash) {
            context_.log->debug("Server icon already matches backup for guild {}", guild.name);
            co_return;
        }
        // The bytes the backup kept outlive the address, which Discord retires with the icon.
        std::optional<std::string> icon_bytes;
        if (std::string data = backup_text(icon_data, "data"); !data.empty()) {
            icon_bytes = host::base64_decode(data);
            if (!icon_bytes) throw std::runtime_error("the backup's icon data is not valid base64");
        } else {
            auto downloaded = co_await download(icon_data.at("url").get<std::string>());
            if (downloaded.first != 200) {
                context_.log->warn("Failed to download server icon from backup: HTTP {}", downloaded.first);
                run.failed("server icon: " + not_downloaded(downloaded.first));
                co_return;
            }
            icon_bytes = std::move(downloaded.second);
        }
        host::GuildEdit edit;
        edit.icon = std::optional<std::string>(std::move(*icon_bytes));
        edit.reason = "DovaRaze: Restoring server icon from backup";
        co_await guild.edit(std::move(edit));
        run.icon_restored = true;
        context_.log->info("Restored server icon for guild {}", guild.name);
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    context_.log->error("Error restoring server icon: {}", error);
    run.failed("server icon: " + error);
}

}  // namespace dovaraze
