// A guild's backup document as one version in the history holds it, read for whoever works from
// the backup after an attack: what a deletion took is captured from it, and the recovery runs make
// things again from it. A backup of a large guild is megabytes of JSON: it is read and parsed on a
// thread of its own, through a connection of its own to the database, never on the loop (the counts
// and punishments of an attack go on meanwhile) nor on the history's thread (what the history
// commits, an attack's counts and intents among them, never waits behind a document of megabytes);
// once per version however many ask at once, and dropped a few minutes after its last use.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/history_rows.hpp"
#include "host/async.hpp"
#include "host/json.hpp"
#include "host/spawn.hpp"
#include "host/worker_thread.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace SQLite {
class Database;
}

namespace dovaraze {

class HistoryDatabase;

struct BackupCopy {
    BackupVersion version;
    host::json document;
};

class BackupCopies {
public:
    // How long a copy is kept after its last use: a nuke's deletions and the repair that follows
    // come within it.
    static constexpr double kKeptSeconds = 180;

    BackupCopies(const Context& context, HistoryDatabase& database);
    ~BackupCopies();
    BackupCopies(const BackupCopies&) = delete;
    BackupCopies& operator=(const BackupCopies&) = delete;

    // The version as the history holds it. Throws what reading or parsing it threw
    // (std::runtime_error for a document damaged in the history, or text that is no JSON value).
    host::Async<std::shared_ptr<const BackupCopy>> read(BackupVersion version);
    // Runs `job` on the thread the copies are read on, after the reads asked before it: for work
    // over a whole copy that must not hold up the loop either.
    template <class Job>
    auto off_the_loop(Job job);
    // How many copies are kept now.
    std::size_t kept() const { return kept_.size(); }
    // The history is closing: the connection the copies are read through is closed (on its thread).
    host::Async<void> close();

private:
    struct Flight;
    struct Kept {
        std::shared_ptr<const BackupCopy> copy;
        double used_at = 0;  // monotonic
    };
    host::Async<std::shared_ptr<const BackupCopy>> read_version(BackupVersion version);
    // Keeps the copy, and makes sure something drops it once unused.
    void keep(std::shared_ptr<const BackupCopy> copy);
    // Lets go of a copy; the last hold on a document of megabytes frees it on the reading thread,
    // not on the loop.
    void release(std::shared_ptr<const BackupCopy> copy);
    host::Async<void> drop_unused();

    // The version's document and its parsed copy, read through the copies' own connection, or,
    // when the file cannot be read through it, from the history's.
    host::Async<std::shared_ptr<const BackupCopy>> copy_of(BackupVersion version);
    // Whether the copies' own connection to the database is open, opened at the first read after
    // any failure (when it cannot be, or once the history is closing, the history's thread reads the
    // documents). On the copies' thread.
    bool open_reader();
    // The document's text through that connection; none when the file cannot be opened or read
    // through it. Throws the history's errors about the document itself (gone, damaged). On the
    // copies' thread.
    std::optional<std::string> read_text(std::int64_t id);
    void said_unread(const std::string& why);

    const Context& context_;
    HistoryDatabase& database_;
    // By version.
    std::map<std::int64_t, Kept> kept_;
    std::map<std::int64_t, std::shared_ptr<Flight>> reading_;
    host::TaskHandle dropping_;
    // Touched on the copies' thread alone.
    std::unique_ptr<SQLite::Database> reader_;
    bool closing_ = false;
    // Why the file could not be read through it, last said; empty while it can.
    std::string unread_why_;
    // Declared last: its jobs touch the connection above, so it is joined first.
    host::WorkerThread thread_;
};

}  // namespace dovaraze

#include "dovaraze/history/history_database.hpp"

namespace dovaraze {

template <class Job>
auto BackupCopies::off_the_loop(Job job) {
    return thread_.run(std::move(job));
}

}  // namespace dovaraze
