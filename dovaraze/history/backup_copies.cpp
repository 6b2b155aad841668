#include "dovaraze/history/backup_copies.hpp"

#include "dovaraze/core/bounded_json.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <utility>

namespace dovaraze {

// One read of a version, shared by everyone who asks for it meanwhile.
struct BackupCopies::Flight {
    explicit Flight(host::Clock& clock) : done(clock) {}
    bool over = false;
    std::shared_ptr<const BackupCopy> copy;
    std::exception_ptr error;
    host::Wakeup done;
};

BackupCopies::BackupCopies(const Context& context, HistoryDatabase& database)
    : context_(context), database_(database), thread_(&context.clock()) {}

// The drop is a task of the protection's: the unload ends it, and it keeps this object meanwhile.
BackupCopies::~BackupCopies() = default;

bool BackupCopies::open_reader() {
    if (reader_) return true;
    if (closing_) return false;
    try {
        reader_ = std::make_unique<SQLite::Database>(database_.file().string(), SQLite::OPEN_READONLY);
        return true;
    } catch (const std::exception& e) {
        said_unread(e.what());
    }
    return false;
}

void BackupCopies::said_unread(const std::string& why) {
    // Said once while it lasts: a folder that stays read-only does not fill the log.
    if (why == unread_why_) return;
    unread_why_ = why;
    context_.log->warn("The backups in {} are read from what the history holds: the file cannot be read ({})",
                       database_.file().filename().string(), why);
}

std::optional<std::string> BackupCopies::read_text(std::int64_t id) {
    if (!open_reader()) return std::nullopt;
    try {
        std::string text = HistoryStore::document(*reader_, id);
        unread_why_.clear();
        return text;
    } catch (const SQLite::Exception& e) {
        // The file is damaged where the history reads it too: its verdict stands, as the start's does.
        if (HistoryStore::damage(e)) throw;
        // The file cannot be opened or read now (a folder remounted read-only, where neither the log
        // nor its index can be made; an I/O error): the connection is opened again at the next read,
        // and this one is served by the history, from what its start read.
        reader_.reset();
        said_unread(e.what());
        return std::nullopt;
    }
}

host::Async<std::shared_ptr<const BackupCopy>> BackupCopies::copy_of(BackupVersion version) {
    std::optional<std::string> text = co_await thread_.run([this, id = version.id] { return read_text(id); });
    if (!text) {
        // The history's thread only reads the document's bytes: what it commits (a punishment's
        // intent first of all) never waits behind the parsing of megabytes.
        auto there = [id = version.id](HistoryStore& store) { return store.document(id); };
        text = co_await database_.run(std::move(there));
    }
    // Owns all it touches: the loop goes on with other guilds' events meanwhile.
    auto parse = [version, text = std::move(*text)]() mutable {
        auto copy = std::make_shared<BackupCopy>();
        copy->version = version;
        copy->document = parse_bounded_json(text);
        std::string().swap(text);
        return std::shared_ptr<const BackupCopy>(std::move(copy));
    };
    co_return co_await thread_.run(std::move(parse));
}

host::Async<void> BackupCopies::close() {
    co_await thread_.run([this] {
        reader_.reset();
        closing_ = true;
    });
}

host::Async<std::shared_ptr<const BackupCopy>> BackupCopies::read(BackupVersion version) {
    if (auto kept = kept_.find(version.id); kept != kept_.end()) {
        kept->second.used_at = context_.clock().monotonic();
        co_return kept->second.copy;
    }
    co_return co_await read_version(version);
}

host::Async<std::shared_ptr<const BackupCopy>> BackupCopies::read_version(BackupVersion version) {
    std::shared_ptr<Flight> flight;
    if (auto under_way = reading_.find(version.id); under_way != reading_.end()) flight = under_way->second;
    if (!flight) {
        flight = std::make_shared<Flight>(context_.clock());
        reading_[version.id] = flight;
        try {
            flight->copy = co_await copy_of(version);
        } catch (...) {
            flight->error = std::current_exception();
        }
        flight->over = true;
        if (auto mine = reading_.find(version.id); mine != reading_.end() && mine->second == flight)
            reading_.erase(mine);
        if (flight->copy) keep(flight->copy);
        flight->done.notify_all();
    }
    while (!flight->over) co_await flight->done.wait_for(std::chrono::minutes{1});
    if (flight->error) std::rethrow_exception(flight->error);
    co_return flight->copy;
}

void BackupCopies::keep(std::shared_ptr<const BackupCopy> copy) {
    Kept& kept = kept_[copy->version.id];
    release(std::exchange(kept.copy, std::move(copy)));
    kept.used_at = context_.clock().monotonic();
    if (dropping_.valid() && !dropping_.done()) return;
    dropping_ = context_.spawn(drop_unused(), "dropping unused backup copies");
}

void BackupCopies::release(std::shared_ptr<const BackupCopy> copy) {
    if (!copy || copy.use_count() > 1) return;
    auto free_there = [](BackupCopies& copies, std::shared_ptr<const BackupCopy> last) -> host::Async<void> {
        auto drop = [last = std::move(last)]() mutable { last.reset(); };
        co_await copies.off_the_loop(std::move(drop));
    };
    context_.start(free_there(*this, std::move(copy)), "freeing a backup copy");
}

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
