/*
 * Keeps parsed backup documents in memory by file path and hands them out as shared pointers to
 * const. A call to read() compares the file's write time and size with the kept copy and, on a
 * difference, goes through read_version(), which joins a read under way or parses on the worker
 * thread. A finished copy passes to keep(), which starts the sweep in drop_unused() when none is
 * running. The maps are used on the loop's side only; the worker's jobs own what they need.
 */
#include "dovaraze/backup/backup_copies.hpp"

#include "dovaraze/backup/backup_document.hpp"
#include "dovaraze/core/json_file.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

namespace dovaraze {

namespace fs = std::filesystem;

// One read of a version of a guild's file, shared by everyone who asks for it meanwhile.
struct BackupCopies::Flight {
    explicit Flight(host::Clock& clock) : done(clock) {}
    FileVersion version;
    bool over = false;
    std::shared_ptr<const BackupCopy> copy;
    // Once over is true, exactly one of copy and error is set.
    std::exception_ptr error;
    host::Wakeup done;
};

BackupCopies::BackupCopies(const Context& context) : context_(context), reader_(&context.clock()) {}

// The sweep uses this object's members, so it is cancelled before they go.
BackupCopies::~BackupCopies() { dropping_.cancel(); }

host::Async<std::shared_ptr<const BackupCopy>> BackupCopies::read(BackupVersion backup) {
    const fs::path& file = backup.file;
    std::error_code ec;
    FileVersion version;
    version.written = fs::last_write_time(file, ec);
    // A missing file is an ordinary answer, null; other failures throw with the system's code.
    if (ec == std::errc::no_such_file_or_directory) co_return nullptr;
    if (!ec) version.size = fs::file_size(file, ec);
    if (ec) throw FileError(ec.value(), file);
    if (auto kept = kept_.find(file); kept != kept_.end() && kept->second.copy->written == version.written &&
                                      kept->second.copy->size == version.size) {
        // Each hit starts the 180 seconds anew.
        kept->second.used_at = context_.clock().monotonic();
        co_return kept->second.copy;
    }
    co_return co_await read_version(std::move(backup), version);
}

host::Async<std::shared_ptr<const BackupCopy>> BackupCopies::read_version(BackupVersion backup, FileVersion version) {
    const fs::path file = backup.file;
    std::shared_ptr<Flight> flight;
    if (auto under_way = reading_.find(file); under_way != reading_.end() && under_way->second->version == version)
        flight = under_way->second;
    if (!flight) {
        flight = std::make_shared<Flight>(context_.clock());
        flight->version = version;
        // Nothing is awaited between the lookup and this line, so two callers cannot both start a
        // read of one version. A read of an older version loses its place here, but its waiters
        // still hold its flight.
        reading_[file] = flight;
        // Owns all it touches: the loop goes on with other guilds' events meanwhile.
        auto parse = [backup, version]() {
            auto copy = std::make_shared<BackupCopy>();
            copy->file = backup.file;
            copy->read_at = backup.read_at;
            copy->written = version.written;
            copy->size = version.size;
            copy->document = read_json_file(backup.file);
            return std::shared_ptr<const BackupCopy>(std::move(copy));
        };
        try {
            flight->copy = co_await reader_.run(std::move(parse));
        } catch (...) {
            // Stored, not thrown at once, so that the entry is still cleared and each waiter gets
            // the same error.
            flight->error = std::current_exception();
        }
        flight->over = true;
        // A read of a newer version may have taken the entry meanwhile; that one must stay.
        if (auto mine = reading_.find(file); mine != reading_.end() && mine->second == flight) reading_.erase(mine);
        if (flight->copy) keep(flight->copy);
        flight->done.notify_all();
    }
    while (!flight->over) co_await flight->done.wait_for(std::chrono::minutes{1});
    if (flight->error) std::rethrow_exception(flight->error);
    co_return flight->copy;
}

void BackupCopies::keep(std::shared_ptr<const BackupCopy> copy) {
    Kept& kept = kept_[copy->file];
    // For a file not kept before, the old pointer is null, which release() accepts.
    release(std::exchange(kept.copy, std::move(copy)));
    kept.used_at = context_.clock().monotonic();
    // One sweep serves all files.
    if (dropping_.valid() && !dropping_.done()) return;
    dropping_ = host::spawn(context_.bot.executor(), drop_unused(), "dropping unused backup copies", context_.log);
}

void BackupCopies::release(std::shared_ptr<const BackupCopy> copy) {
    // The count includes this parameter, so 1 means the last hold; with others left, letting go
    // frees nothing.
    if (!copy || copy.use_count() > 1) return;
    auto free_there = [](BackupCopies& copies, std::shared_ptr<const BackupCopy> last) -> host::Async<void> {
        auto drop = [last = std::move(last)]() mutable { last.reset(); };
        co_await copies.reader_.run(std::move(drop));
    };
    context_.start(free_there(*this, std::move(copy)), "freeing a backup copy");
}

// Sleeps until the next copy can fall due, but between 1 and 180 seconds: a copy unused for 50
// seconds gives 130, one unused for 179.5 gives 1.
host::Async<void> BackupCopies::drop_unused() {
    // Nothing of this object is touched once a wait is cut short: it is going.
    host::Clock& clock = context_.clock();
    while (!kept_.empty()) {
        double next = kKeptSeconds;
        const double now = clock.monotonic();
        for (auto it = kept_.begin(); it != kept_.end();) {
            const double unused = now - it->second.used_at;
            // A copy a run still holds stays: it is the same memory either way.
            if (unused >= kKeptSeconds && it->second.copy.use_count() == 1) {
                // Moved, not copied: a second pointer in the map would make release() see a count
                // of 2 and leave the freeing to the erase, on the loop.
                release(std::move(it->second.copy));
                it = kept_.erase(it);
                continue;
            }
            // One a run still holds is looked at again a while later.
            next = std::min(next, unused >= kKeptSeconds ? kKeptSeconds : std::max(1.0, kKeptSeconds - unused));
            ++it;
        }
        if (kept_.empty()) break;
        co_await clock.sleep(host::Duration(next));
    }
}

}  // namespace dovaraze
