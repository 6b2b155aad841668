// The emoji, sticker and icon phases of a restoration: images the guild no longer has, fetched
// again from the addresses the backup stores (the icon from its stored bytes when it has them).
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

}  // namespace

host::Async<void> Restore::restore_emojis(RestoreRun& run) {
    if (!run.backup.contains("emojis")) co_return;
    host::Guild& guild = *run.guild;
    host::MemberPtr me = guild.me();
    if (!me || !me->guild_permissions().create_guild_expressions()) {
        context_.log->warn("Missing 'Create Expressions' permission to restore emojis in guild {}", guild.id);
        co_return;
    }
    std::set<Snowflake> existing;
    for (const auto& emoji : guild.emojis()) existing.insert(emoji->id);
    // Free places are spent on missing emojis only: one that still exists takes none.
    long long slots = static_cast<long long>(guild.emoji_limit()) - static_cast<long long>(guild.emojis().size());
    for (const json* record : backup_records(run.backup, "emojis")) {
        if (slots <= 0) break;
        if (existing.count(record_id(*record))) continue;
        --slots;
        const std::string name = record_name(*record);
        std::string error;
        try {
            auto downloaded = co_await download(record->at("url").get<std::string>());
            if (downloaded.first == 200) {
                co_await guild.create_custom_emoji(name, std::move(downloaded.second));
                context_.log->info("Restored emoji: {}", name);
            }
            continue;
        } catch (const std::exception& e) {
            error = e.what();
        }
        context_.log->error("Error restoring emoji {}: {}", name, error);
        ++run.errors;
    }
}

host::Async<void> Restore::restore_stickers(RestoreRun& run) {
    if (!run.backup.contains("stickers")) co_return;
    host::Guild& guild = *run.guild;
    host::MemberPtr me = guild.me();
    if (!me || !me->guild_permissions().create_guild_expressions()) {
        context_.log->warn("Missing 'Create Expressions' permission to restore stickers in guild {}", guild.id);
        co_return;
    }
    std::set<Snowflake> existing;
    for (const auto& sticker : guild.stickers()) existing.insert(sticker->id);
    long long slots = static_cast<long long>(guild.sticker_limit()) - static_cast<long long>(guild.stickers().size());
    for (const json* record : backup_records(run.backup, "stickers")) {
        if (slots <= 0) break;
        if (existing.count(record_id(*record))) continue;
        --slots;
        const std::string name = record_name(*record);
        std::string error;
        try {
            auto downloaded = co_await download(record->at("url").get<std::string>());
            if (downloaded.first == 200) {
                host::File file{std::move(downloaded.second), "sticker.png"};
                std::string description = backup_text(*record, "description");
                co_await guild.create_sticker(name, std::move(description), kStickerEmoji, std::move(file));
                context_.log->info("Restored sticker: {}", name);
            }
            continue;
        } catch (const std::exception& e) {
            error = e.what();
        }
        context_.log->error("Error restoring sticker {}: {}", name, error);
        ++run.errors;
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
            context_.log->info("Removed server icon for guild {} to match backup", guild.name);
            co_return;
        } catch (const std::exception& e) {
            error = e.what();
        }
        context_.log->error("Error removing server icon: {}", error);
        ++run.errors;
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
                co_return;
            }
            icon_bytes = std::move(downloaded.second);
        }
        host::GuildEdit edit;
        edit.icon = std::optional<std::string>(std::move(*icon_bytes));
        edit.reason = "DovaRaze: Restoring server icon from backup";
        co_await guild.edit(std::move(edit));
        context_.log->info("Restored server icon for guild {}", guild.name);
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    context_.log->error("Error restoring server icon: {}", error);
    ++run.errors;
}

}  // namespace dovaraze
