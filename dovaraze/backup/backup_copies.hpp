// A guild's backup document as one version of its file holds it, read for whoever works from the
// backup after an attack: what a deletion took is pinned from it, and the recovery runs make
// things again from it. A backup of a large guild is megabytes of JSON: it is read and parsed on a
// thread of its own, never on the loop (the counts and punishments of an attack go on meanwhile),
// once per version of the file however many ask at once, and dropped a few minutes after its last
// use.
#pragma once
#include "dovaraze/backup/backup_versions.hpp"
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"
#include "host/json.hpp"
#include "host/spawn.hpp"
#include "host/worker_thread.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

namespace dovaraze {

struct BackupCopy {
    std::filesystem::path file;
    // When its snapshot was read (wall seconds).
    double read_at = 0;
    host::json document;
    std::filesystem::file_time_type written{};
    std::uintmax_t size = 0;
};

class BackupCopies {
public:
    // How long a copy is kept after its last use: a nuke's deletions and the repair that follows
    // come within it.
    static constexpr double kKeptSeconds = 180;

    explicit BackupCopies(const Context& context);
    ~BackupCopies();
    BackupCopies(const BackupCopies&) = delete;
    BackupCopies& operator=(const BackupCopies&) = delete;

    // The version as its file holds it now; none when the file is gone. Throws what reading or
    // parsing it threw (FileError, or std::runtime_error for text that is no JSON value).
    host::Async<std::shared_ptr<const BackupCopy>> read(BackupVersion version);
    // Runs `job` on the thread the copies are read on, after the reads asked before it: for work
    // over a whole copy that must not hold up the loop either.
    template <class Job>
    auto off_the_loop(Job job) {
        return reader_.run(std::move(job));
    }
    // How many copies are kept now.
    std::size_t kept() const { return kept_.size(); }

private:
    struct Flight;
    struct Kept {
        std::shared_ptr<const BackupCopy> copy;
        double used_at = 0;  // monotonic
    };
    struct FileVersion {
        std::filesystem::file_time_type written{};
        std::uintmax_t size = 0;
        bool operator==(const FileVersion&) const = default;
    };

    host::Async<std::shared_ptr<const BackupCopy>> read_version(BackupVersion backup, FileVersion version);
    // Keeps the copy, and makes sure something drops it once unused.
    void keep(std::shared_ptr<const BackupCopy> copy);
    // Lets go of a copy; the last hold on a document of megabytes frees it on the reading thread,
    // not on the loop.
    void release(std::shared_ptr<const BackupCopy> copy);
    host::Async<void> drop_unused();

    const Context& context_;
    // By file.
    std::map<std::filesystem::path, Kept> kept_;
    std::map<std::filesystem::path, std::shared_ptr<Flight>> reading_;
    host::WorkerThread reader_;
    host::TaskHandle dropping_;
};

}  // namespace dovaraze
