// The record of what the protection made again in place of a guild's backed-up items, kept beside
// its backup file (`backup_<guild id>.json.restored`): for each item a recovery after an attack or
// a restoration made again, the id the backup knows it by and the id it has now. Both look an item
// up in it just before they make it and add to it as they go, so neither makes twice what the
// other (or an earlier run of its own) made; an item they made that is deleted again is traced
// back through it to what the backup holds; and an item that merely bears a backed-up name is
// never taken for one. It follows the repairs, not the backups: what a repair made stays in it,
// whatever backup is written meanwhile, for as long as a kept backup version may still hold the
// item it was made for (a repair may read an older version than the newest). An item made again
// in place of one made again before is traced through both. It is written atomically after each
// item, with a copy of its last good save beside it that a damaged or missing record falls back
// to; an entry no run could have written is refused alone.
#pragma once
#include "dovaraze/backup/backup_versions.hpp"
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/json_file.hpp"
#include "host/async.hpp"
#include "host/json.hpp"
#include "host/worker_thread.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace host {
class Guild;
}

namespace dovaraze {

// Backed-up id -> the id the item made again in its place has now.
using MadeItems = std::map<Snowflake, Snowflake>;

class MadeRecords;

// What was made again for a guild's backed-up items, as every run working from any of its backups
// shares it: every lookup reads it as it is at that moment.
class MadeRecord {
public:
    // How many times an item made again may have been made again in turn, at most, when it is
    // traced: a bound on a lookup, never reached by the repairs of a guild within a repair's reach.
    static constexpr int kMostRemakes = 16;

    // The id of the item made again for the backed-up `backed_up_id`; none when none was.
    std::optional<Snowflake> made_for(Snowflake backed_up_id) const;
    // The id the guild's item standing for the backed-up item `backed_up_id` has: its own while it
    // is there (`live` says), else the one made again in its place (or in place of that one, and
    // so on) while that is there; none when none is. A name proves nothing: an item someone else
    // gave a backed-up name stands for nothing.
    template <class Lookup>
    std::optional<Snowflake> standing(Snowflake backed_up_id, Lookup live) const {
        std::optional<Snowflake> id = backed_up_id;
        for (int step = 0; id && step <= kMostRemakes; ++step, id = made_for(*id))
            if (live(*id)) return id;
        return std::nullopt;
    }
    // The backed-up id the item `id` was made again in place of (by any run this process knows of,
    // the item since replaced included); none when it was not made again.
    std::optional<Snowflake> made_in_place_of(Snowflake id) const;
    // The first backed-up item `id` stands for, traced back through every item made again in
    // between; `id` itself when it was not made again.
    Snowflake first_of(Snowflake id) const;
    const MadeItems& items() const noexcept { return items_; }
    // Notes that the backed-up item `backed_up_id` was made again as `made_id`, and writes the
    // record whole, atomically, off the loop, so that a run cut short by a failure or a crash still
    // leaves what it made recognisable. A failed write is logged; the caller goes on.
    host::Async<void> note(Snowflake backed_up_id, Snowflake made_id);

private:
    friend class MadeRecords;
    // The record's file text, every entry in it.
    std::string text() const;
    MadeRecord(MadeRecords& records, std::filesystem::path backup_file) : records_(&records), backup_file_(std::move(backup_file)) {}

    MadeRecords* records_;
    std::filesystem::path backup_file_;
    bool loaded_ = false;
    std::string stamp_;  // the backup it was first judged against, as the file names it
    MadeItems items_;
    // Made id -> backed-up id, for every item made again for this backup that this process knows
    // of: one made again since in its place too.
    std::map<Snowflake, Snowflake> from_;
};

class MadeRecords {
public:
    explicit MadeRecords(const Context& context);

    // The record of what was made again for the guild (beside its newest backup file): as this
    // process knows it, else as the file beside the backup holds it, else as its last good
    // copy holds it, judged when it is first read against `backup` (a version of the guild's
    // backup) and `guild`. A record that is no record at all is damaged: one error, and the copy
    // is read in its place (the record is empty when that fails too). An entry that no run could
    // have written is refused alone, with one error for all of them, and taken from the copy when
    // the copy holds a sound one: a key or id that is no plain decimal id, an item made again that
    // `backup` holds beside the one it stands for, one item for two backed-up ones, or an item
    // that `guild` holds as another kind than the backed-up one (a voice channel for a text
    // channel). The reference stays valid for the life of this object, and what it holds is never
    // emptied or renewed by a later ask.
    MadeRecord& record(const host::json& backup, const host::Guild& guild);
    // The guild's kept backup versions are now `kept`: an entry whose item was made before the
    // oldest of them was read is done with (no version a repair may read holds the item it was
    // made for), and the record is written again when that changed it. A record not read yet is
    // left to its first read.
    void versions_kept(Snowflake guild_id, const std::vector<BackupVersion>& kept);

private:
    friend class MadeRecord;
    // Loads the record into `kept`, checked against `backup` (the ids in it, by list) and `guild`.
    void load(MadeRecord& kept, const std::map<Snowflake, std::string_view>& backed_up, const host::Guild& guild);
    // Writes `text` as the record of `backup_file`, after every write asked before it.
    host::Async<void> write(const std::filesystem::path& backup_file, std::string text);

    const Context& context_;
    std::map<std::filesystem::path, MadeRecord> kept_;
    KeptJsonFiles files_;
    // Writes come out in the order they were noted: the last one written holds every item.
    host::WorkerThread writer_;
};

// The record of `backup_file`, beside it.
std::filesystem::path made_record_path(const std::filesystem::path& backup_file);
// What tells one backup of a guild from another (the file name is the same for all): the time the
// backup was taken, as the document records it; empty when it records none.
std::string backup_stamp(const host::json& backup);

}  // namespace dovaraze
