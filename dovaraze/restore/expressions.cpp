// The emoji, sticker and icon phases of a restoration: images the guild no longer has (by id, or
// as an earlier restoration made them again), fetched again from the addresses the backup stores
// (the icon from its stored bytes when it has them). What the bot cannot make is skipped, not
// failed: without the Create Expressions permission the phase does not run, entries beyond the
// guild's free places are not looked at, and an image the address no longer serves is left out.
// Only an entry whose making goes wrong is named among what was not restored.
#include "dovaraze/restore/restore.hpp"

#include "dovaraze/creations/creation_reason.hpp"
#include "dovaraze/restore/restore_run.hpp"
#include "host/base64.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

using host::json;

namespace {

// The related emoji every restored sticker gets; the backup does not keep the original one.
constexpr const char* kStickerEmoji = "\u2B50";

// The records of the list the guild has neither by id nor as an earlier restoration made them.
template <class Ptr>
std::vector<const json*> missing_records(const RestoreRun& run, const char* list, const std::vector<Ptr>& items) {
    const std::vector<const json*> records = backup_records(run.backup, list);
    const std::vector<std::optional<Snowflake>> found = match_backup_records(records, live_items(items), *run.made);
    std::vector<const json*> missing;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (!found[i]) missing.push_back(records[i]);
    return missing;
}

// What one expression phase differs in.
struct ExpressionKind {
    const char* list;        // the backup's list
    const char* plural;      // "emojis"
    const char* singular;    // "emoji"
};

constexpr ExpressionKind kEmoji{"emojis", "emojis", "emoji"};
constexpr ExpressionKind kSticker{"stickers", "stickers", "sticker"};

// The guild's emoji or sticker standing for the backed-up one, looked up as it is about to be made.
bool standing_expression(const RestoreRun& run, bool emojis, Snowflake backed_up_id) {
    const host::Guild& guild = *run.guild;
    return emojis ? standing_among(run, guild.emojis(), backed_up_id).has_value()
                  : standing_among(run, guild.stickers(), backed_up_id).has_value();
}

}  // namespace

host::Async<void> Restore::restore_emojis(RestoreRun& run) {
    co_await restore_expressions(run, true);
}

host::Async<void> Restore::restore_stickers(RestoreRun& run) {
    co_await restore_expressions(run, false);
}

host::Async<void> Restore::restore_expressions(RestoreRun& run, bool emojis) {
    const ExpressionKind& kind = emojis ? kEmoji : kSticker;
    if (!run.backup.contains(kind.list)) co_return;
    host::Guild& guild = *run.guild;
    host::MemberPtr me = guild.me();
    if (!me || !me->guild_permissions().create_guild_expressions()) {
        context_.log->warn("Missing 'Create Expressions' permission to restore {} in guild {}", kind.plural, guild.id);
        co_return;
    }
    std::vector<const json*> missing;
    long long slots = 0;
    if (emojis) {
        missing = missing_records(run, kind.list, guild.emojis());
        slots = static_cast<long long>(guild.emoji_limit()) - static_cast<long long>(guild.emojis().size());
    } else {
        missing = missing_records(run, kind.list, guild.stickers());
        slots = static_cast<long long>(guild.sticker_limit()) - static_cast<long long>(guild.stickers().size());
    }
    // Free places are spent on missing entries only: one that still exists takes none. Those past
    // the free places are not looked at.
    if (slots < static_cast<long long>(missing.size())) {
        const long long left_out = static_cast<long long>(missing.size()) - std::max(slots, 0LL);
        context_.log->info("{} {} of the backup not restored in guild {}: no free place for them", left_out,
                           kind.plural, guild.id);
        missing.resize(static_cast<std::size_t>(std::max(slots, 0LL)));
    }
    for (const json* record : missing) {
        co_await give_way(run);
        const Item expression = [this, &run, emojis, record] { return restore_expression(run, emojis, *record); };
        co_await one_item(run, expression);
    }
}

host::Async<void> Restore::restore_expression(RestoreRun& run, bool emojis, const json& record) {
    const ExpressionKind& kind = emojis ? kEmoji : kSticker;
    host::Guild& guild = *run.guild;
    if (standing_expression(run, emojis, record_id(record))) co_return;
    const std::string name = record_name(record);
    std::string error;
    try {
        check_backup_entry(kind.list, record);
        Downloaded downloaded = co_await download(run, record.at("url").get<std::string>());
        // Looked up again when another repair held the turn while the image came.
        if (downloaded.recovery_went && standing_expression(run, emojis, record_id(record))) co_return;
        if (downloaded.failure) std::rethrow_exception(downloaded.failure);
        if (downloaded.status != 200) {
            // The address no longer serves the image: nothing to make it from.
            context_.log->debug("Image of {} {} not downloaded (HTTP {}); not restored", kind.singular, name,
                                downloaded.status);
            co_return;
        }
        Snowflake made_id = 0;
        // The audit log keeps who made it and for which backed-up one.
        std::string reason = creation_reason(kind.singular, name, record_id(record));
        if (emojis) {
            host::EmojiPtr emoji = co_await guild.create_custom_emoji(name, std::move(downloaded.body), {}, std::move(reason));
            made_id = emoji->id;
            ++run.tally.emojis;
            context_.log->info("Restored emoji: {}", name);
        } else {
            host::File file{std::move(downloaded.body), "sticker.png"};
            std::string description = backup_text(record, "description");
            host::StickerPtr sticker = co_await guild.create_sticker(name, std::move(description), kStickerEmoji,
                                                                     std::move(file), std::move(reason));
            made_id = sticker->id;
            ++run.tally.stickers;
            context_.log->info("Restored sticker: {}", name);
        }
        run.made->note(record_id(record), made_id);
        run.tell();
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    context_.log->error("Error restoring {} {}: {}", kind.singular, name, error);
    run.failed(fmt::format("{} {}: {}", kind.singular, name, error));
}

host::Async<void> Restore::restore_icon(RestoreRun& run) {
    co_await give_way(run);
    const Item icon = [this, &run] { return put_back_icon(run); };
    co_await one_item(run, icon);
}

host::Async<void> Restore::put_back_icon(RestoreRun& run) {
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
            run.tally.icon = true;
            run.tell();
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
        check_backup_icon(icon_data);
        // The bytes the backup kept outlive the address, which Discord retires with the icon.
        std::optional<std::string> icon_bytes;
        if (std::string data = backup_text(icon_data, "data"); !data.empty()) {
            icon_bytes = host::base64_decode(data);
            if (!icon_bytes) throw std::runtime_error("the backup's icon data is not valid base64");
        } else {
            Downloaded downloaded = co_await download(run, icon_data.at("url").get<std::string>());
            // The guild may have the backed-up icon again by the time the download is back.
            if (downloaded.recovery_went && guild.icon_hash == backup_icon_hash) co_return;
            if (downloaded.failure) std::rethrow_exception(downloaded.failure);
            if (downloaded.status != 200) {
                // The address no longer serves the icon: it stays as it is, and that is no error.
                context_.log->warn("Failed to download server icon from backup: HTTP {}", downloaded.status);
                co_return;
            }
            icon_bytes = std::move(downloaded.body);
        }
        host::GuildEdit edit;
        edit.icon = std::optional<std::string>(std::move(*icon_bytes));
        edit.reason = "DovaRaze: Restoring server icon from backup";
        co_await guild.edit(std::move(edit));
        run.tally.icon = true;
        run.tell();
        context_.log->info("Restored server icon for guild {}", guild.name);
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    context_.log->error("Error restoring server icon: {}", error);
    run.failed("server icon: " + error);
}

}  // namespace dovaraze
