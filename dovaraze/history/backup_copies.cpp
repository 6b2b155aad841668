#include "dovaraze/history/backup_copies.hpp"

#include "dovaraze/core/bounded_json.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"

#include <SQLiteCpp/Database.h>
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
    if (reader_failed_) return false;
    try {
        reader_ = std::make_unique<SQLite::Database>(database_.file().string(), SQLite::OPEN_READONLY);
        return true;
    } catch (const std::exception& e) {
        reader_failed_ = true;
        context_.log->warn("The backups in {} are read through the history's own connection: {}",
                           database_.file().filename().string(), e.what());
    }
    return false;
}

host::Async<void> BackupCopies::close() {
    co_await thread_.run([this] {
        reader_.reset();
        reader_failed_ = true;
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
        // Owns all it touches (but the copies' connection, the thread's alone): the loop goes on
        // with other guilds' events meanwhile.
        auto parse = [this, version]() -> std::optional<std::shared_ptr<const BackupCopy>> {
            if (!open_reader()) return std::nullopt;
            auto copy = std::make_shared<BackupCopy>();
            copy->version = version;
            copy->document = parse_bounded_json(HistoryStore::document(*reader_, version.id));
            return std::shared_ptr<const BackupCopy>(std::move(copy));
        };
        auto parse_there = [version](HistoryStore& store) {
            auto copy = std::make_shared<BackupCopy>();
            copy->version = version;
            copy->document = parse_bounded_json(store.document(version.id));
            return std::shared_ptr<const BackupCopy>(std::move(copy));
        };
        try {
            std::optional<std::shared_ptr<const BackupCopy>> read = co_await thread_.run(std::move(parse));
            flight->copy = read ? std::move(*read) : co_await database_.run(std::move(parse_there));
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
