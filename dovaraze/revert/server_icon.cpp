// Putting the server's icon back: the image stored in the guild's backup, else a download of the
// icon address stored there; with neither, the icon is removed. The status text of the report
// says which of these happened.
#include "dovaraze/revert/revert.hpp"

#include "dovaraze/backup/backup.hpp"
#include "dovaraze/backup_format/backup_document.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "host/base64.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/http.hpp"
#include "host/models.hpp"
#include "host/text.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

namespace {

// Chooses an icon for the server, puts it in place and reports how that went. The choice is made
// first: the guild's backup is read, and its icon record yields either image bytes or nothing,
// together with a status phrase. The revert then edits the guild with those bytes and builds the
// status into its report and log. Refusals and other errors of the edit are turned into reports of
// their own instead of being passed on, so the caller can go on to count the change.
constexpr std::size_t kErrorFieldChars = 1000;

// Missing, null, false, 0, "", [] and {} hold nothing to restore from.
bool empty_value(const host::json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value == 0;
    if (value.is_string() || value.is_array() || value.is_object()) return value.empty();
    return false;
}

}  // namespace

// Works in two stages that keep three cases apart: no value means there is no readable backup, a
// JSON null means the backup shows a server without an icon, and anything else is a record to
// restore from. The first two both lead to removal, but with different status texts.
host::Async<Revert::IconChoice> Revert::icon_from_backup(Snowflake guild_id) {
    IconChoice out;
    std::optional<host::json> icon;  // the backup's "guild_icon": none when there is no readable backup
    // The newest backup no attack or repair holds: the icon the guild had before.
    if (const std::optional<BackupVersion> version = backup_.versions().describing(guild_id).version) {
        std::shared_ptr<const BackupCopy> copy;
        std::string error;
        try {
            copy = co_await backup_.copies().read(*version);
        } catch (const std::exception& e) {
            // Only the message is kept. The block below raises it again, so a failed read and a
            // malformed document share one log line and one reset.
            error = e.what();
        }
        try {
            if (!copy) throw std::runtime_error(error);
            const host::json& document = copy->document;
            if (!document.is_object()) throw std::runtime_error("backup document is not an object");
            auto it = document.find("guild_icon");
            // A missing key is treated like an explicit null: the backup was readable and the
            // server had no icon.
            icon = it == document.end() ? host::json(nullptr) : *it;
            context_.log->info("DovaRaze: Loaded icon backup data for guild {}: {}", guild_id,
                               icon->is_null() ? "False" : "True");
        } catch (const std::exception& e) {
            context_.log->error("Error loading backup for icon restoration: {}", e.what());
            // The value may already have been assigned when the error came, so it is cleared to
            // make sure the case counts as no readable backup.
            icon.reset();
        }
    }
    // Has to come before the null test, which dereferences the optional.
    if (!icon) {
        context_.log->warn("DovaRaze: No icon backup data available for guild {}", guild_id);
        out.status = "removed (no backup available)";
        co_return out;
    }
    if (icon->is_null()) {
        context_.log->info("DovaRaze: Server originally had no icon, will remove current icon for guild {}", guild_id);
        out.status = "removed (server originally had no icon)";
        co_return out;
    }
    std::string error;
    try {
        if (!icon->is_object()) throw std::runtime_error("the backup's icon record is not an object");
        // Absent keys become null, which empty_value treats like an empty string, so both kinds of
        // gap move on to the next source.
        const host::json data = icon->value("data", host::json(nullptr));
        const host::json url = icon->value("url", host::json(nullptr));
        // Any non-empty value commits to this source. Data holding the number 5, or text that is
        // not valid base64, raises an error and ends as "backup restoration error"; the stored
        // address is not tried after that.
        if (!empty_value(data)) {
            if (!data.is_string()) throw std::runtime_error("the backup's icon data is not text");
            auto bytes = host::base64_decode(data.get<std::string>());
            if (!bytes) throw std::runtime_error("the backup's icon data is not valid base64");
            out.bytes = std::move(*bytes);
            out.status = "restored from backup (base64)";
            context_.log->info("DovaRaze: Successfully restored icon from base64 backup data for guild {}", guild_id);
        } else if (!empty_value(url)) {
            if (!url.is_string()) throw std::runtime_error("the backup's icon address is not text");
            // The stored address is outside input: bounded like the backup's own download.
            host::HttpOptions options = asset_download_options();
            host::HttpResponse response = co_await host::http_get(context_.clock(), url.get<std::string>(), options);
            // Any other status, 404 for example, leaves the bytes unset, so the icon is removed
            // and the status text says so. A download that throws is handled by the catch below
            // instead.
            if (response.status == 200) {
                out.bytes = std::move(response.body);
                out.status = "restored from backup (URL)";
                context_.log->info("DovaRaze: Successfully downloaded original icon from backup URL for guild {}",
                                   guild_id);
            } else {
                context_.log->warn("DovaRaze: Failed to download icon from backup URL: HTTP {}", response.status);
                out.status = "removed (backup URL expired)";
            }
        } else {
            context_.log->warn("DovaRaze: No icon data or URL available in backup for guild {}", guild_id);
            out.status = "removed (no backup data available)";
        }
        // Returning inside the try means the lines after the block run only when something was
        // thrown.
        co_return out;
    } catch (const std::exception& e) {
        error = e.what();
    }
    context_.log->error("DovaRaze: Error restoring icon from backup: {}", error);
    out.status = "removed (backup restoration error)";
    co_return out;
}

// Undoes the change on every call and does not look at the limit; check_guild_update does the
// counting once this has finished.
host::Async<void> Revert::revert_icon(host::GuildPtr guild, host::AccountPtr actor) {
    context_.log->info("DovaRaze: Server icon change detected in guild {} by user {}", guild->id, actor->id);
    IconChoice choice = co_await icon_from_backup(guild->id);
    // Awaiting is not allowed in a catch handler, so the handlers only record what happened and
    // the matching report is sent after the block.
    enum class Outcome { reverted, refused, failed } outcome = Outcome::reverted;
    std::string error;
    try {
        host::GuildEdit edit;
        edit.icon = choice.bytes;
        edit.reason = "DovaRaze: Auto-reverting unauthorized server icon change";
        co_await host::with_priority(kRepairing, guild->edit(std::move(edit)));
        std::vector<host::EmbedField> fields;
        // The status has to read on from "automatically": "removed (no backup available)" gives
        // "Icon automatically removed (no backup available)." A new status text must fit this
        // sentence and the one in the description.
        fields.push_back({"Action Taken",
                          fmt::format("Icon automatically {}. Rapid succession attempts will result in punishment.",
                                      choice.status),
                          false});
        co_await enforcement_.log_action(
            guild, fmt::format("{} DovaRaze: Server Icon Auto-Reverted", kFireball),
            fmt::format("Server icon was changed by {} and has been automatically {}.", actor->mention(), choice.status),
            host::Color::orange(), std::move(fields), actor);
        context_.log->info("DovaRaze: Successfully auto-reverted server icon change in guild {} - {}", guild->id,
                           choice.status);
    } catch (const host::Forbidden&) {
        // Listed ahead of the general handler so that missing permissions get their own report
        // rather than a plain error text.
        outcome = Outcome::refused;
    } catch (const std::exception& e) {
        outcome = Outcome::failed;
        // The text is copied because the exception object is gone once the handler ends.
        error = e.what();
    }
    if (outcome == Outcome::refused) {
        context_.log->error("DovaRaze: Failed to revert server icon - insufficient permissions");
        std::vector<host::EmbedField> fields;
        fields.push_back({"Critical Alert", "Bot lacks permissions to revert icon changes. Immediate action required!",
                          false});
        co_await enforcement_.log_action(
            guild, "🚨 DovaRaze: Critical Server Icon Change",
            fmt::format("Server icon was changed by {} and bot cannot revert it!", actor->mention()), host::Color::red(),
            std::move(fields), actor);
    } else if (outcome == Outcome::failed) {
        context_.log->error("DovaRaze: Error reverting server icon: {}", error);
        std::vector<host::EmbedField> fields;
        // Discord rejects embed field values longer than 1024 characters, so a long error is cut
        // to its first 1000 to keep the report deliverable.
        fields.push_back({"Error", std::string(host::first_chars(error, kErrorFieldChars)), false});
        co_await enforcement_.log_action(
            guild, "🚨 DovaRaze: Server Icon Revert Failed",
            fmt::format("Server icon was changed by {} but restoration failed due to an error.", actor->mention()),
            host::Color::red(), std::move(fields), actor);
    }
}

}  // namespace dovaraze
