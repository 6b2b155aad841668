// The history's file: opened for writing, made whole where there is none, set aside when SQLite
// says it is damaged (or a newer version of the bot wrote it), and read into memory while it takes
// no writes (read-only, its folder read-only, a full disk, a lock another holds), until it does.
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/core/private_files.hpp"
#include "dovaraze/history/history_store.hpp"
#include "host/time_text.hpp"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <system_error>

namespace dovaraze {

namespace fs = std::filesystem;

namespace {

// How long a statement waits for a lock another connection holds before it gives up: an
// operator's shell holding a write transaction is waited for, and then the write is tried again
// later (the history's own retries); the thread's other work waits behind it meanwhile.
constexpr int kBusyTimeoutMs = 2000;

fs::path beside(const fs::path& file, const char* suffix) { return fs::path(file.string() + suffix); }

// The file as an SQLite URI (its own reserved characters escaped).
std::string uri_of(const fs::path& file) {
    std::string out = "file:";
    for (char c : fs::absolute(file).string()) {
        if (c == '%' || c == '?' || c == '#')
            out += fmt::format("%{:02x}", static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}

bool non_empty(const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec;
}

}  // namespace

HistoryStore::Newer::Newer(int written_by)
    : std::runtime_error(fmt::format("it was written by a newer version of the bot (its tables are of version {})",
                                     written_by)),
      version(written_by) {}

bool HistoryStore::damage(const std::exception& error) {
    if (dynamic_cast<const Damaged*>(&error)) return true;
    const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&error);
    if (!sqlite) return false;
    const int code = sqlite->getErrorCode() & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

std::unique_ptr<SQLite::Database> HistoryStore::open_file(bool read_only) const {
    auto db = std::make_unique<SQLite::Database>(file_.string(), read_only ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE,
                                                 kBusyTimeoutMs);
    if (!read_only) db->exec("PRAGMA journal_mode = WAL");
    // Each commit is on the disk before the answer that states it is sent.
    db->exec("PRAGMA synchronous = FULL");
    // The log is cut back to this once checkpointed, however far a burst made it grow.
    db->exec("PRAGMA journal_size_limit = 1048576");
    db->exec("PRAGMA foreign_keys = OFF");
    return db;
}

std::unique_ptr<SQLite::Database> HistoryStore::open_to_read() const {
    try {
        auto db = open_file(true);
        db->execAndGet("SELECT count(*) FROM sqlite_schema");
        return db;
    } catch (const std::exception& e) {
        // A database in WAL mode cannot be read where neither its log nor its index can be made (a
        // read-only folder): with no log beside it, the file alone holds everything.
        if (damage(e) || non_empty(beside(file_, "-wal"))) throw;
    }
    auto db = std::make_unique<SQLite::Database>(uri_of(file_) + "?immutable=1",
                                                 SQLite::OPEN_READONLY | SQLite::OPEN_URI);
    db->execAndGet("SELECT count(*) FROM sqlite_schema");
    return db;
}

void HistoryStore::create_file() const {
    // Made whole beside it and renamed into place: a start that cannot write (a full disk) leaves
    // nothing a later start could take for a damaged database.
    const fs::path fresh = beside(file_, ".new");
    std::error_code ec;
    for (const char* suffix : {"", "-journal"}) fs::remove(beside(fresh, suffix), ec);
    try {
        // Its user's alone from its first byte: SQLite gives its log and index the same mode.
        keep_database_private(fresh, log_);
        {
            SQLite::Database db(fresh.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
            db.exec("PRAGMA synchronous = FULL");
            prepare_schema(db);
        }
        fs::rename(fresh, file_);
        sync_folder(file_.parent_path());
    } catch (...) {
        for (const char* suffix : {"", "-journal"}) fs::remove(beside(fresh, suffix), ec);
        throw;
    }
}

void HistoryStore::take_file() {
    set_aside_lone_log();
    for (int tries = 0;; ++tries) {
        std::error_code ec;
        const bool there = fs::exists(file_, ec);
        if (!there) create_file();
        // One an earlier version left open to others is tightened, with its log and index.
        keep_database_private(file_, log_);
        begun_ = begun_ || !there;
        make_log_writable();
        try {
            auto db = open_file(false);
            judge(*db);
            if (sqlite3_db_readonly(db->getHandle(), "main") == 1)
                throw SQLite::Exception("attempt to write a readonly database", SQLITE_READONLY);
            prepare_schema(*db);
            check_tables(*db);
            use(std::move(db));
            on_file_ = true;
            return;
        } catch (const std::exception& e) {
            if (tries > 0 || !(damage(e) || dynamic_cast<const Newer*>(&e))) throw;
            set_aside(e);
        }
    }
}

void HistoryStore::set_aside(const std::exception& why) {
    const auto* newer = dynamic_cast<const Newer*>(&why);
    const std::string label = newer ? fmt::format("v{}", newer->version) : std::string("corrupt");
    const fs::path aside = move_aside(file_, host::time_point_at(now_), label);
    // The log beside it belongs to it: moved with it, so that it can still be read as it was.
    std::error_code ec;
    for (const char* suffix : {"-wal", "-shm"})
        if (fs::exists(beside(file_, suffix), ec)) fs::rename(beside(file_, suffix), beside(aside, suffix), ec);
    begun_ = true;
    if (newer) {
        log_->warn("The history database {} was written by a newer version of the bot (its tables are of version "
                   "{}); it is kept aside as {} and a new one is begun: this version does not know what it holds",
                   file_.filename().string(), newer->version, aside.filename().string());
        return;
    }
    log_->error("The history database {} is damaged ({}); it is moved aside as {} and a new one is begun: what "
                "was owed, the attacks, what was made again and the older backups it held are not known",
                file_.filename().string(), why.what(), aside.filename().string());
}

void HistoryStore::set_aside_lone_log() {
    // A log without its database holds what no database will take: kept aside, never written over.
    std::error_code ec;
    if (fs::exists(file_, ec) || !fs::exists(beside(file_, "-wal"), ec)) return;
    const fs::path wal = move_aside(beside(file_, "-wal"), host::time_point_at(now_), "alone");
    if (fs::exists(beside(file_, "-shm"), ec)) move_aside(beside(file_, "-shm"), host::time_point_at(now_), "alone");
    log_->error("The history database {} is missing but its write-ahead log is there; the log is kept aside as {} "
                "and a new database is begun",
                file_.filename().string(), wal.filename().string());
}

void HistoryStore::make_log_writable() const {
    // A read-only start makes the log and index with the database's mode; once the database may be
    // written again they must be too, or every write is refused.
    std::error_code ec;
    const fs::perms mode = fs::status(file_, ec).permissions();
    if (ec || (mode & fs::perms::owner_write) == fs::perms::none) return;
    for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path log = beside(file_, suffix);
        const fs::perms now = fs::status(log, ec).permissions();
        if (!ec && (now & fs::perms::owner_write) == fs::perms::none) fs::permissions(log, mode, ec);
    }
}

void HistoryStore::from_copy(const std::string& why) {
    std::error_code ec;
    if (!fs::exists(file_, ec)) {
        from_nothing(why);
        return;
    }
    auto copy = std::make_unique<SQLite::Database>(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    try {
        std::unique_ptr<SQLite::Database> source = open_to_read();
        judge(*source);
        SQLite::Backup(*copy, *source).executeStep();
        prepare_schema(*copy);
        check_tables(*copy);
    } catch (const std::exception& e) {
        // Damaged where it cannot be set aside (a read-only folder): set aside once it can be.
        from_nothing(fmt::format("{}; {}", why, damage(e) ? fmt::format("it is damaged ({})", e.what())
                                                          : fmt::format("it cannot be read either ({})", e.what())));
        return;
    }
    use(std::move(copy));
    on_file_ = false;
    trouble_ = why;
    log_->error("The history database {} cannot be written ({}): the bot protects with what it read, keeps what "
                "changes in memory and writes it there once it can",
                file_.filename().string(), why);
}

void HistoryStore::from_nothing(const std::string& why) {
    use(std::make_unique<SQLite::Database>(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE));
    prepare_schema(*db_);
    on_file_ = false;
    trouble_ = why;
    std::error_code ec;
    if (!fs::exists(file_, ec)) {
        log_->error("The history database {} cannot be made ({}): the bot protects without it, keeps what changes in "
                    "memory and makes it once it can",
                    file_.filename().string(), why);
        return;
    }
    log_->error("The history database {} cannot be used ({}): the bot protects without what it holds, keeps what "
                "changes in memory and writes it there once it can; the file is left as it is",
                file_.filename().string(), why);
}

void HistoryStore::recover_start(const std::exception& error, int tries) {
    if (tries == 0 && damage(error)) {
        // Damage the quick check did not see, met while the start read.
        use(nullptr);
        on_file_ = false;
        try {
            set_aside(error);
            take_file();
        } catch (const std::exception& e) {
            from_nothing(e.what());
        }
        return;
    }
    from_nothing(error.what());
}

void HistoryStore::ensure_file() {
    if (!on_file_) {
        take_file();
        trouble_.clear();
    }
    if (run_owed_) {
        write_run_begun();
        run_owed_ = false;
    }
}

}  // namespace dovaraze
