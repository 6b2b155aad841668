// Rebuilding a guild from its backup file: the roles, categories, channels, emojis, stickers and
// icon it no longer has, then the places of what was made. Nothing is deleted; what exists stays
// as it is, but for the icon and the places of channels and categories. What the guild has is
// found by id, else under the id a recovery or restoration from the same backup made it again
// with (kept in a record beside the backup), looked up as each item is about to be made, so
// running it again, or after a recovery, makes nothing twice. A restoration runs in the guild's
// repair turn, after the recovery's pass that holds it, if any. A recovery's pass asked for
// meanwhile waits for no more than the request being sent: the restoration gives it the turn
// between two items, and leaves it the turn during its pauses, its downloads and whatever its
// requests wait for (a rate limit the recovery does not share, a 429's retry), then goes on from
// the guild as the pass left it. An item whose request waited while a recovery held the turn is
// not sent as it was: the item is looked up and made again from the guild as it is now, since the
// recovery may have made it. One restoration of a guild at a time.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/repair_turns.hpp"
#include "dovaraze/restore/backup_restorer.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

namespace dovaraze {

class Backup;
class Enforcement;
struct LiveItem;
struct RestoreRun;
struct RestoredChannelEntry;

class Restore final : public BackupRestorer {
public:
    Restore(const Context& context, Backup& backup, Enforcement& enforcement, RepairTurns& turns);

    // Restores the guild from `backup_file` (the guild's latest backup when none) and answers
    // with how that went: what came back and what did not, or why nothing was done. A backup is
    // checked whole before anything is made. Raises nothing but cancellation. A second call for a
    // guild whose restoration is running or waiting is refused at once; one that has to wait for
    // a recovery's pass says so through `waiting` and in the log.
    host::Async<RestoreOutcome> restore_from_backup(host::GuildPtr guild,
                                                    std::optional<std::filesystem::path> backup_file = std::nullopt,
                                                    RestoreWaiting waiting = nullptr);
    // The same, from the backup a restore command confirmed; a restoration a stop cut goes on from
    // the stage it had reached, what it made before the stop taken as its own.
    host::Async<RestoreOutcome> restore_version(host::GuildPtr guild, RestoreCall call) override;
    // Whether a restoration of the guild is running or waiting for its turn.
    bool in_progress(Snowflake guild_id) const;

private:
    // The phases, in the order a run takes them; each counts and logs its items' failures. Every
    // item is looked up as it is about to be made, and made through one_item().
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

    // The items of the phases, each from its backup record.
    host::Async<void> restore_role(RestoreRun& run, const host::json& record);
    host::Async<void> restore_category(RestoreRun& run, const host::json& record);
    host::Async<void> restore_text_channel(RestoreRun& run, const host::json& record);
    host::Async<void> restore_voice_channel(RestoreRun& run, const host::json& record);
    host::Async<void> restore_forum_channel(RestoreRun& run, const host::json& record);
    host::Async<void> restore_expression(RestoreRun& run, bool emojis, const host::json& record);
    host::Async<void> put_back_icon(RestoreRun& run);
    // The place of one channel the run made (a text one, or a voice one), and of one category.
    host::Async<void> fix_channel_position(RestoreRun& run, bool text, const RestoredChannelEntry& entry);
    host::Async<void> fix_category_position(RestoreRun& run, const host::json& record);

    // One item of a phase (or one step of one, as putting the made roles in order), in the run's
    // turn: its requests step aside while they wait, leaving the turn to a recovery. A request
    // withdrawn after its wait, because a recovery held the turn meanwhile and may have made the
    // very item, has the item done again from its start, its lookup, on the guild as the recovery
    // left it: nothing is made twice.
    using Item = std::function<host::Async<void>()>;
    host::Async<void> one_item(RestoreRun& run, Item item);

    // What a restoration is made from: a backup in the history, a file, or (none) the newest
    // backup that describes the guild before any attack or repair, as its turn comes.
    using Source = std::variant<std::monostate, BackupVersion, std::filesystem::path>;
    host::Async<RestoreOutcome> restore(host::GuildPtr guild, Source source, RestoreCall call);
    // The restoration itself, in the guild's turn.
    host::Async<RestoreOutcome> restore_in_turn(host::GuildPtr guild, Source source, const RestoreCall& call,
                                                RepairTurns::Turn& turn);
    // The phases from the stage the run has reached on, each stage told as it is reached.
    host::Async<void> run_phases(RestoreRun& run);
    // The run restored from `version`: when an attack's span holds the moment it was read, what
    // the attacker deleted before then that the guild still lacks is named among what was not
    // restored (or, when the audit log cannot be read, that such items may be missing).
    host::Async<void> name_what_the_backup_lacks(RestoreRun& run, const BackupVersion& version);
    // A restoration a stop cut: what it had made by then, and what it made since its confirmation
    // as the record of what was made holds it (an item whose answer the stop lost, adopted at the
    // start, counted as made now), are its own: the roles it puts in order, the channels it puts
    // in place.
    void take_up(RestoreRun& run, const RestoreCall& call);
    // Notes that the item is about to be made, unless it was noted with the rest of its phase: its
    // request goes out beside it, never waiting for the history. A stop that cuts the answer (or the
    // row's write) leaves it to be proved at the start from the bot's creations in the audit log,
    // never made twice. Never waits.
    void note_pending(RestoreRun& run, Snowflake backed_up_id, MadeKind kind, const std::string& name);
    // Every record of the backup's `list` the guild lacks (among `items`, its items of the kind) is
    // about to be made: noted together, so that the phase's rows go in one write. Never waits.
    void note_missing_pending(RestoreRun& run, const char* list, MadeKind kind, std::vector<LiveItem> items);
    // Between two items: a recovery waiting for the guild's turn has it first.
    host::Async<void> give_way(RestoreRun& run);
    // A pause between items, the guild's turn left to any recovery meanwhile.
    host::Async<void> pause(RestoreRun& run, host::Duration length);
    // Says that the run waited for a recovery.
    void log_went_on(const RestoreRun& run) const;
    // What a download brought: the status and body, or the failure (HttpError); and whether a
    // recovery held the guild's turn while it ran.
    struct Downloaded {
        int status = 0;
        std::string body;
        std::exception_ptr failure;
        bool recovery_went = false;
    };
    // GET of an address the backup names, bounded in time and size; http and https only. The
    // guild's turn is left to a recovery meanwhile.
    host::Async<Downloaded> download(RestoreRun& run, const std::string& url);

    const Context& context_;
    Backup& backup_;
    Enforcement& enforcement_;
    RepairTurns& turns_;
};

}  // namespace dovaraze
