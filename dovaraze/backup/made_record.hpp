// The record of what the protection made again in place of a backup's items, kept beside the
// backup file (`backup_<guild id>.json.restored`): for each item the recovery after an attack or a
// restoration made again, the id the backup knows it by and the id it has now. Both read it before
// they make anything and add to it as they go, so neither makes twice what the other (or an earlier
// run of its own) made, and an item that merely bears a backed-up name is never taken for one.
#pragma once
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"
#include "host/json.hpp"
#include "host/worker_thread.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace dovaraze {

// Backed-up id -> the id the item made again in its place has now.
using MadeItems = std::map<Snowflake, Snowflake>;

// The id the guild's item standing for the backed-up item `backed_up_id` has: its own while it is
// there (`live` says), else the one made again in its place (`made`) while that is there; none when
// neither is. A name proves nothing: an item someone else gave a backed-up name stands for nothing.
template <class Lookup>
std::optional<Snowflake> standing_id(const MadeItems& made, Snowflake backed_up_id, Lookup live) {
    if (live(backed_up_id)) return backed_up_id;
    if (auto again = made.find(backed_up_id); again != made.end() && live(again->second)) return again->second;
    return std::nullopt;
}

class MadeRecords {
public:
    explicit MadeRecords(const Context& context);

    // What was made again for `backup`, the document read from `backup_file`: as this process
    // last knew it for that backup, else as the record beside the file holds it. A record that
    // names another backup is refused with one warning, and one that cannot be read (a key or id
    // that is no plain decimal id among them) with one error: either is read as empty.
    MadeItems read(const std::filesystem::path& backup_file, const host::json& backup);
    // Notes that the item `backup` knows as `backed_up_id` was made again as `made_id`, and writes
    // the record whole, atomically, off the loop, so that a run cut short by a failure or a crash
    // still leaves what it made recognisable. A failed write is logged; the caller goes on.
    host::Async<void> note(const std::filesystem::path& backup_file, const host::json& backup, Snowflake backed_up_id,
                           Snowflake made_id);

private:
    // What one backup file's record holds, for the backup it belongs to.
    struct Kept {
        std::string backup;  // the backup's own stamp
        MadeItems items;
    };
    Kept& kept_for(const std::filesystem::path& backup_file, const host::json& backup);

    const Context& context_;
    std::map<std::filesystem::path, Kept> kept_;
    // Writes come out in the order they were noted: the last one written holds every item.
    host::WorkerThread writer_;
};

// The record of `backup_file`, beside it.
std::filesystem::path made_record_path(const std::filesystem::path& backup_file);
// What tells one backup of a guild from another (the file name is the same for all): the time the
// backup was taken, as the document records it; empty when it records none.
std::string backup_stamp(const host::json& backup);
// The record's text: the items of `made` that `backup` holds, the backup's file name and its stamp.
std::string made_record_text(const host::json& backup, const std::string& backup_name, const MadeItems& made);

}  // namespace dovaraze
