// Rebuilding a guild from its backup file: the roles, categories, channels, emojis, stickers and
// icon it no longer has, then the places of what was made. Nothing is deleted; what exists stays
// as it is, but for the icon and the places of channels and categories. What the guild has is
// found by id, else under the id a recovery or restoration from the same backup made it again
// with (kept in a record beside the backup), so running it again, or after a recovery, makes
// nothing twice. One restoration of a guild at a time.
#pragma once
#include "dovaraze/commands/backup_restorer.hpp"
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace dovaraze {

class Backup;
class Enforcement;
struct RestoreRun;

class Restore final : public BackupRestorer {
public:
    Restore(const Context& context, Backup& backup, Enforcement& enforcement);

    // Restores the guild from `backup_file` (the guild's latest backup when none) and answers
    // with how that went: what came back and what did not, or why nothing was done. A backup is
    // checked whole before anything is made. Raises nothing but cancellation. A second call for a
    // guild whose restoration is still running is refused at once.
    host::Async<RestoreOutcome> restore_from_backup(host::GuildPtr guild,
                                                    std::optional<std::filesystem::path> backup_file = std::nullopt);
    // The same, from the file a restore command confirmed.
    host::Async<RestoreOutcome> restore_from_backup(host::GuildPtr guild, std::filesystem::path backup_file) override {
        return restore_from_backup(std::move(guild), std::optional<std::filesystem::path>(std::move(backup_file)));
    }
    // Whether a restoration of the guild is running now.
    bool in_progress(Snowflake guild_id) const { return running_.count(guild_id) > 0; }

private:
    // The phases, in the order a run takes them; each counts and logs its items' failures.
    host::Async<void> restore_roles(RestoreRun& run);
    host::Async<void> order_restored_roles(RestoreRun& run);
    host::Async<void> restore_categories(RestoreRun& run);
    host::Async<void> restore_text_channels(RestoreRun& run);
    host::Async<void> restore_voice_channels(RestoreRun& run);
    host::Async<void> restore_forum_channels(RestoreRun& run);
    host::Async<void> restore_emojis(RestoreRun& run);
    host::Async<void> restore_stickers(RestoreRun& run);
    host::Async<void> restore_expressions(RestoreRun& run, bool emojis);
    host::Async<void> restore_icon(RestoreRun& run);
    host::Async<void> fix_channel_positions(RestoreRun& run);
    host::Async<void> fix_category_positions(RestoreRun& run);

    // GET of an address the backup names, bounded in time and size; http and https only.
    host::Async<std::pair<int, std::string>> download(const std::string& url);
    // Records that the item the backup knows as `backed_up_id` was made again as `made_id`, in the
    // run and in the record beside the backup (a failed write is logged; the run goes on).
    host::Async<void> note_made(RestoreRun& run, Snowflake backed_up_id, Snowflake made_id);

    const Context& context_;
    Backup& backup_;
    Enforcement& enforcement_;
    std::set<Snowflake> running_;
};

}  // namespace dovaraze
