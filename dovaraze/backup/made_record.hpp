// The record of what the protection made again in place of a backup's items, kept beside the
// backup file (`backup_<guild id>.json.restored`): for each item a recovery after an attack or a
// restoration made again, the id the backup knows it by and the id it has now. Both look an item
// up in it just before they make it and add to it as they go, so neither makes twice what the
// other (or an earlier run of its own) made; an item they made that is deleted again is traced
// back through it to what the backup holds; and an item that merely bears a backed-up name is
// never taken for one. It is written atomically after each item, with a copy of its last good
// save beside it that a damaged or missing record falls back to.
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
    // The backed-up id the item `id` stands for: its own when the backup holds it, else the one
    // it was made again for (by any run this process knows of, the item since replaced included).
    // None when it stands for nothing the backup holds.
    std::optional<Snowflake> backed_up_id(Snowflake id) const;
    const MadeItems& items() const noexcept { return items_; }
    // Notes that the backed-up item `backed_up_id` was made again as `made_id`, and writes the
    // record whole, atomically, off the loop, so that a run cut short by a failure or a crash still
    // leaves what it made recognisable. A failed write is logged; the caller goes on.
    host::Async<void> note(Snowflake backed_up_id, Snowflake made_id);

private:
    friend class MadeRecords;
    MadeRecord(MadeRecords& records, std::filesystem::path backup_file) : records_(&records), backup_file_(std::move(backup_file)) {}

    MadeRecords* records_;
    std::filesystem::path backup_file_;
    std::optional<std::string> stamp_;  // the stamp of the backup it is for, once read
    std::set<Snowflake> backed_up_;     // every id that backup holds
    MadeItems items_;
    // Made id -> backed-up id, for every item made again for this backup that this process knows
    // of: one made again since in its place too.
    std::map<Snowflake, Snowflake> from_;
};

class MadeRecords {
public:
    explicit MadeRecords(const Context& context);

    // The record of what was made again for `backup`, the document read from `backup_file`: as
    // this process knows it, else as the file beside the backup holds it, else as its last good
    // copy holds it. A record that names another backup is refused with one warning and taken as
    // empty. One that cannot be read (a key or id that is no plain decimal id among them), or that
    // holds an entry no run writes, is damaged: one error, and the copy is read in its place (the
    // record is empty when that fails too). Such an entry names as made again an item of the
    // backup itself, one item for two backed-up ones, or an item that `guild` holds as another
    // kind than the backed-up one (a voice channel for a text channel). The reference stays valid
    // for the life of this object; it is renewed in place when another backup of the file is asked
    // for.
    MadeRecord& record(const std::filesystem::path& backup_file, const host::json& backup, const host::Guild& guild);

private:
    friend class MadeRecord;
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
