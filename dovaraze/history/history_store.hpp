// The database of what the bot remembers of each guild (`dovaraze.sqlite3` in the data folder, in
// WAL mode): its tables, and every statement run on them. Touched on the history thread alone.
//
// Opening it checks it whole (SQLite's quick check, its version, its tables): only SQLite's verdict
// that the file is damaged or no database (cut short, a damaged page, wherever the start's reading
// meets it) moves it aside (with its write-ahead log) under a name that says so; one a newer
// version of the bot wrote is kept aside as that version's, and a write-ahead log without its
// database is kept aside too; each is named by one log line, and a new database is begun. Any other
// error (the file or its folder read-only, a full disk, a lock held by another) leaves the file as
// it is: the start reads what it can into memory, and what changes is written to the file once it
// takes writes again. Every row read is checked as the import of the files of before checks them; one
// that fails is left out, named by a log line, and the rest is read.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/history_checks.hpp"
#include "dovaraze/history/history_rows.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace SQLite {
class Database;
}

namespace dovaraze {

class HistoryStatements;

class HistoryStore {
public:
    // The database file in the data folder.
    static constexpr const char* kFileName = "dovaraze.sqlite3";

    // Opens (or begins) the database at `file`; `now` names a damaged one moved aside, and is the
    // moment the start's checks hold the rows' moments to.
    HistoryStore(std::filesystem::path file, Logger log, double now);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Whether the database was begun by this open (none was there, or the one there was damaged).
    bool begun() const { return begun_; }
    // Whether the file takes writes now; when it does not, why (what was read is read from memory
    // meanwhile, and each write tries the file again first).
    bool writable() const { return on_file_; }
    const std::string& trouble() const { return trouble_; }
    // Runs the start's reading `job(*this)`. Damage SQLite reports anywhere in it sets the file
    // aside, and the reading is done again on a new database; an error that is no damage leaves the
    // file as it is, and the start goes on from nothing read.
    template <class Job>
    std::invoke_result_t<Job&, HistoryStore&> read_at_start(Job& job);
    // Whether an error is SQLite's verdict that the file is damaged or no database.
    static bool damage(const std::exception& error);
    // The verdicts of the checks at opening: the file is damaged, or a newer version of the bot
    // wrote it.
    struct Damaged : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    struct Newer : std::runtime_error {
        explicit Newer(int written_by);
        int version = 0;
    };
    // Whether the files of before the database were imported into it already.
    bool imported() const;
    void mark_imported();

    // Everything, for a start at `now`: a run of its own is begun, and the spans the last run left
    // open are closed at its last sign of life.
    history_rows::Loaded load(double now);
    // One transaction.
    void apply(const history_rows::Batch& batch);

    // A backup's document made ready to be written: compressed, its hash taken. It needs no
    // connection, so it is made off the history's thread: the transaction that writes it holds the
    // database for its rows alone.
    struct PreparedVersion {
        Snowflake guild_id = 0;
        std::string compressed;
        std::int64_t size = 0;
        std::string sha256;
        double read_at = 0;
        double written_at = 0;
        bool found = false;
    };
    static PreparedVersion prepare(Snowflake guild_id, std::string_view text, double read_at, double written_at,
                                   bool found);
    // A backup's document, written whole in one transaction: its row.
    BackupVersion add_version(Snowflake guild_id, std::string_view text, double read_at, double written_at, bool found);
    // Several backups' documents, prepared, written in one transaction: their rows, in the order given.
    std::vector<BackupVersion> add_versions(const std::vector<PreparedVersion>& versions);
    void remove_version(std::int64_t id);
    // The audit entries counted in the guild at `since` or after.
    std::vector<Snowflake> counted_since(Snowflake guild_id, double since);
    // The document of a version, as written; std::runtime_error when it is not there or damaged.
    std::string document(std::int64_t id) { return document(*db_, id); }
    // The same through another connection to the database (one of a thread of its own).
    static std::string document(SQLite::Database& db, std::int64_t id);
    // Every version's id and hash (SHA-256 of its document, hex), by guild, oldest first.
    // Read at `now`: a version read ahead of it is left out.
    std::map<Snowflake, std::vector<std::pair<std::int64_t, std::string>>> hashes(double now);

    // What the import of the files of before brings in, in one transaction.
    struct Imported {
        std::map<Snowflake, std::vector<std::pair<std::string, double>>> versions;  // text, read at
        std::map<Snowflake, std::vector<RepairSpan>> spans;
        std::map<Snowflake, std::vector<history_rows::Made>> made;
        std::vector<history_rows::DebtChanges> debts;
    };
    void import(const Imported& imported, double now);


private:
    // Opening the file (history_file.cpp).
    void take_file();
    std::unique_ptr<SQLite::Database> open_file(bool read_only) const;
    std::unique_ptr<SQLite::Database> open_to_read() const;
    void create_file() const;
    void judge(SQLite::Database& db) const;
    void prepare_schema(SQLite::Database& db) const;
    void check_tables(SQLite::Database& db) const;
    void set_aside(const std::exception& why);
    void set_aside_lone_log();
    void make_log_writable() const;
    void from_copy(const std::string& why);
    void from_nothing(const std::string& why);
    // Before any write: the file, with what the start owes it written first. Throws what stops it.
    void ensure_file();
    void recover_start(const std::exception& error, int tries);

    // The start's writes (history_load.cpp): the run begun, the spans the last one left open
    // closed, what was counted too long ago gone; in the file, or in memory and owed to it.
    void begin_run(const std::optional<history_rows::Run>& previous);
    void write_run_begun();
    // What the start reads, each row checked (history_load.cpp).
    std::optional<history_rows::Run> previous_run();
    struct VersionRow {
        Snowflake guild_id = 0;
        BackupVersion version;
        std::string sha256;
    };
    std::vector<VersionRow> version_rows(double now);
    void read_versions(history_rows::Loaded& out);
    void read_spans(history_rows::Loaded& out);
    void read_made(history_rows::Loaded& out);
    void read_punished(history_rows::Loaded& out);
    void read_losses(history_rows::Loaded& out);
    void read_ledgers(history_rows::Loaded& out);
    void read_counted(history_rows::Loaded& out);
    // A row left out: its table and key, and why; told() passes it to the tables' own readers.
    void left_out(const char* table, const std::string& key, const std::string& why);
    history_checks::LeftOut told();
    // The punishments intended and not ended that no count the start read backs are left out.
    void back_pending_acts(history_rows::Loaded& out);

    // The batch's rows, inside the transaction open.
    void write(const history_rows::Batch& batch);
    void write_debt(const history_rows::DebtChanges& changes);
    void write_loss(std::int64_t guild, const history_rows::LossRow& loss);
    // The version's row, inside the transaction open.
    BackupVersion insert_version(const PreparedVersion& version);
    // The statements prepared on the connection now in use.
    HistoryStatements& statements();
    // Where everything is read and written from now on (none: closed); the statements prepared on
    // the connection before go with it.
    void use(std::unique_ptr<SQLite::Database> db);

    std::filesystem::path file_;
    Logger log_;
    // The moment of the start: what the rows' moments are held to, and the stamp of a file set aside.
    double now_ = 0;
    // Where everything is read and written: the file, or while it takes no writes, what was read of
    // it, in memory.
    std::unique_ptr<SQLite::Database> db_;
    // Prepared on db_, as its writes need them; declared after it, so gone before it closes.
    std::unique_ptr<HistoryStatements> statements_;
    bool on_file_ = false;
    std::string trouble_;
    // The run's row is to be begun in the file (it was begun in memory only), with the stop of the
    // run before it.
    bool run_owed_ = false;
    std::optional<history_rows::Run> previous_;
    // The rows left out so far, by table and key.
    std::set<std::string> said_;
    std::int64_t run_id_ = 0;
    bool begun_ = false;
};

template <class Job>
std::invoke_result_t<Job&, HistoryStore&> HistoryStore::read_at_start(Job& job) {
    for (int tries = 0;; ++tries) {
        try {
            return job(*this);
        } catch (const std::exception& e) {
            if (tries >= 2) throw;
            recover_start(e, tries);
        }
    }
}

}  // namespace dovaraze
