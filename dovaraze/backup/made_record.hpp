// The record of what the protection made again in place of a guild's backed-up items, kept beside
// its backup file (`backup_<guild id>.json.restored`): for each item a recovery after an attack or
// a restoration made again, the id the backup knows it by and the id it has now. Both look an item
// up in it just before they make it and add to it as they go, so neither makes twice what the
// other (or an earlier run of its own) made; an item they made that is deleted again is traced
// back through it to what the backup holds; and an item that merely bears a backed-up name is
// never taken for one. It follows the repairs, not the backups: what a repair made stays in it,
// whatever backup is written meanwhile, until a backup taken after the repair holds the item as
// itself. It is written atomically after each item, with a copy of its last good save beside it
// that a damaged or missing record falls back to; an entry no run could have written is refused
// alone.
#pragma once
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

// What was made again for one backup, as the runs working from that backup share it: every
// lookup reads it as it is at that moment.
class MadeRecord {
public:
    // The id of the item made again for the backed-up `backed_up_id`; none when none was.
    std::optional<Snowflake> made_for(Snowflake backed_up_id) const;
    // The id the guild's item standing for the backed-up item `backed_up_id` has: its own while it
    // is there (`live` says), else the one made again in its place while that is there; none when
    // neither is. A name proves nothing: an item someone else gave a backed-up name stands for
    // nothing.
    template <class Lookup>
    std::optional<Snowflake> standing(Snowflake backed_up_id, Lookup live) const {
        if (live(backed_up_id)) return backed_up_id;
        if (auto again = made_for(backed_up_id); again && live(*again)) return again;
        return std::nullopt;
    }
    // The backed-up id the item `id` was made again in place of (by any run this process knows of,
    // the item since replaced included); none when it was not made again.
    std::optional<Snowflake> made_in_place_of(Snowflake id) const;
    // The backed-up id the item `id` stands for: its own when the guild's latest backup holds it,
    // else the one it was made again for. None when it stands for nothing backed up.
    std::optional<Snowflake> backed_up_id(Snowflake id) const;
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
    std::optional<std::string> stamp_;  // the stamp of the guild's latest backup, once read
    std::set<Snowflake> backed_up_;     // every id that backup holds
    MadeItems items_;
    // Made id -> backed-up id, for every item made again for this backup that this process knows
    // of: one made again since in its place too.
    std::map<Snowflake, Snowflake> from_;
};

class MadeRecords {
public:
    explicit MadeRecords(const Context& context);

    // The record of what was made again for the guild whose backup file is `backup_file`, `backup`
    // the document read from it: as this process knows it, else as the file beside the backup
    // holds it, else as its last good copy holds it. A record that is no record at all is
    // damaged: one error, and the copy is read in its place (the record is empty when that fails
    // too). An entry that no run could have written is refused alone, with one error for all of
    // them, and taken from the copy when the copy holds a sound one: a key or id that is no plain
    // decimal id, an item made again that is a backed-up item beside the one it stands for, one
    // item for two backed-up ones, or an item that `guild` holds as another kind than the
    // backed-up one (a voice channel for a text channel). An entry whose item `backup` holds as
    // itself, in place of the backed-up one, was made before that backup was taken: it is done
    // with. The reference stays valid for the life of this object, and what it holds is never
    // emptied or renewed: another backup of the guild asked for later only changes which ids count
    // as backed up.
    MadeRecord& record(const std::filesystem::path& backup_file, const host::json& backup, const host::Guild& guild);
    // A backup of the guild was written to `backup_file` as `backup`, taken after every repair the
    // record knows of: the entries it holds the item of as itself are done with, and so are those
    // whose backed-up item and made item are both gone from it and from `guild`. The record is
    // written again when that changed it. A record not read yet is left to its first read.
    host::Async<void> backup_written(const std::filesystem::path& backup_file, const host::json& backup,
                                     const host::Guild& guild);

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
