// The quarantine records and their file "quarantined_users.json" in the configuration folder.
#pragma once
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/core/quarantine_record.hpp"
#include "host/async.hpp"
#include "host/worker_thread.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

namespace host {
class Clock;
}

namespace dovaraze {

class QuarantineStore {
public:
    // `clock`, when given, supplies the time for the name of a damaged file moved aside.
    QuarantineStore(std::filesystem::path config_dir, Logger log, host::Clock* clock = nullptr);

    // config_dir / "quarantined_users.json"
    const std::filesystem::path& path() const noexcept { return path_; }

    // Replaces the table with the file's content, or with an empty table when there is no file.
    // A damaged file (any that is not the table, nesting deeper than a table does included) is
    // logged and moved aside, and the copy of its last save loaded instead; the table is empty
    // only when that fails too. Never throws.
    void load_quarantined_users();
    // Writes the whole table as it stands now, then the copy kept for a damaged file, on the
    // store's file thread. Never throws.
    host::Async<void> save_quarantined_users();
    // The same, unless the file holds the table as it stands (as the last save or the load left
    // it): what the periodic save does, so that an idle bot writes nothing. Never throws.
    host::Async<void> save_changed_quarantined_users();

    // The file's JSON value for the table.
    static host::json to_json(const QuarantineTable& table);
    // The table of a file's JSON value; throws std::invalid_argument unless every key at both
    // levels is a decimal id, every guild value is an object and every record is one
    // (QuarantineRecord::from_json).
    static QuarantineTable from_json(const host::json& data);

    // guild id -> user id -> record. A guild's map stays, possibly empty, once made.
    QuarantineTable& quarantined_users() noexcept { return quarantined_users_; }
    const QuarantineTable& quarantined_users() const noexcept { return quarantined_users_; }

private:
    QuarantineTable quarantined_users_;
    std::chrono::system_clock::time_point now() const;

    // The text the file holds, as a digest: what the last save wrote or the load read.
    std::optional<std::size_t> on_disk_;
    std::filesystem::path path_;
    Logger log_;
    host::Clock* clock_;
    KeptJsonFiles files_;
    // Last, so it finishes its jobs before the rest goes.
    host::WorkerThread file_thread_;
};

}  // namespace dovaraze
