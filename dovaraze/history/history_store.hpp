// The database of what the bot remembers of each guild (`dovaraze.sqlite3` in the data folder, in
// WAL mode): its tables, and every statement run on them. Touched on the history thread alone.
//
// Opening it checks it whole (SQLite's quick check): a file that is no database, cut short or with a
// damaged page is moved aside (with its write-ahead log) under a name that says so, one error names
// it, and a new database is begun.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/history_rows.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace dovaraze {

class HistoryStore {
public:
    // The database file in the data folder.
    static constexpr const char* kFileName = "dovaraze.sqlite3";

    // Opens (or begins) the database at `file`; `now` names a damaged one moved aside.
    HistoryStore(std::filesystem::path file, Logger log, double now);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Whether the database was begun by this open (none was there, or the one there was damaged).
    bool begun() const { return begun_; }
    // Whether the files of before the database were imported into it already.
    bool imported() const;
    void mark_imported();

    // Everything, for a start at `now`: a run of its own is begun, and the spans the last run left
    // open are closed at its last sign of life.
    history_rows::Loaded load(double now);
    // One transaction.
    void apply(const history_rows::Batch& batch);

    // A backup's document, written whole in one transaction: its row.
    BackupVersion add_version(Snowflake guild_id, std::string_view text, double read_at, double written_at, bool found);
    // Several backups' documents, written in one transaction: their rows, in the order given.
    struct NewVersion {
        Snowflake guild_id = 0;
        std::string_view text;
        double read_at = 0;
        double written_at = 0;
    };
    std::vector<BackupVersion> add_versions(const std::vector<NewVersion>& versions);
    void remove_version(std::int64_t id);
    // The document of a version, as written; std::runtime_error when it is not there or damaged.
    std::string document(std::int64_t id);
    // Every version's id and hash (SHA-256 of its document, hex), by guild, oldest first.
    std::map<Snowflake, std::vector<std::pair<std::int64_t, std::string>>> hashes();

    // What the import of the files of before brings in, in one transaction.
    struct Imported {
        std::map<Snowflake, std::vector<std::pair<std::string, double>>> versions;  // text, read at
        std::map<Snowflake, std::vector<RepairSpan>> spans;
        std::map<Snowflake, std::vector<history_rows::Made>> made;
        std::vector<history_rows::DebtChanges> debts;
    };
    void import(const Imported& imported, double now);

    // SHA-256 of a text, in hex.
    static std::string sha256(std::string_view text);

private:
    void open_checked(double now);
    void create_tables();
    // The batch's rows, inside the transaction open.
    void write(const history_rows::Batch& batch);
    void write_debt(const history_rows::DebtChanges& changes);

    std::filesystem::path file_;
    Logger log_;
    std::unique_ptr<SQLite::Database> db_;
    std::int64_t run_id_ = 0;
    bool begun_ = false;
};

}  // namespace dovaraze
