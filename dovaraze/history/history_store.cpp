/*
 * Keeps the bot's history in one SQLite database: it checks and upgrades the schema, reads
 * everything back at a start, and writes what changes afterwards. A start goes through load, which
 * finds the run before, begins this one and fills a Loaded from the tables; later changes come as
 * a Batch through apply, and backups through add_version or add_versions. These methods share db_,
 * the connection in use, and statements_, its cache of prepared statements, which must be replaced
 * together. Backup documents are stored compressed beside the size and hash of their plain text,
 * and both are checked when a document is read. The helpers that write rows open no transaction,
 * so that a caller can commit several of them as one.
 */
#include "dovaraze/history/history_store.hpp"

#include "dovaraze/core/json_file.hpp"
#include "dovaraze/history/history_checks.hpp"
#include "dovaraze/history/history_statements.hpp"
#include "dovaraze/history/pending_creations.hpp"
#include "dovaraze/history/restoration_rows.hpp"
#include "dovaraze/history/seen_rows.hpp"
#include "host/digest.hpp"
#include "host/json.hpp"
#include "host/time_text.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <stdexcept>
#include <system_error>

namespace dovaraze {

namespace fs = std::filesystem;
using host::json;
using namespace history_rows;

namespace {

// The version of the tables below. A database of version 1 is brought to it (migrate); one of
// version 2 gains the tables of 3 as it opens (what the bot is about to do, and how far its watch of
// each guild had reached: tables of their own, which a bot of 2 would not keep true); one of a newer
// version is kept aside as that version's, and a new one begun.
constexpr int kSchemaVersion = 3;

// Run at each schema preparation, so every statement is IF NOT EXISTS and leaves a table already
// there as it is: a column added here reaches an older database only through an ALTER of its own.
// The primary keys matter to the writes, whose INSERT OR REPLACE finds the row to overwrite by
// them. In runs, backups and spans the INTEGER PRIMARY KEY is SQLite's own rowid, which is why the
// last insert's rowid can be used as the id of a new run or backup.
constexpr const char* kTables = R"(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS runs (
    id INTEGER PRIMARY KEY, started_at REAL NOT NULL, alive_at REAL NOT NULL, stopped_at REAL);
CREATE TABLE IF NOT EXISTS backups (
    id INTEGER PRIMARY KEY, guild_id INTEGER NOT NULL, read_at REAL NOT NULL, written_at REAL NOT NULL,
    found INTEGER NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL, document BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS backups_of_guild ON backups (guild_id, read_at);
CREATE TABLE IF NOT EXISTS spans (
    id INTEGER PRIMARY KEY, guild_id INTEGER NOT NULL, what TEXT NOT NULL, who INTEGER NOT NULL,
    from_at REAL NOT NULL, to_at REAL, unrepaired INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS punishments (
    guild_id INTEGER NOT NULL, actor INTEGER NOT NULL, caught_at REAL NOT NULL, nuker INTEGER NOT NULL,
    unpunished INTEGER NOT NULL, reported INTEGER NOT NULL DEFAULT 1, PRIMARY KEY (guild_id, actor)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS losses (
    guild_id INTEGER NOT NULL, deleted_id INTEGER NOT NULL, item INTEGER NOT NULL, actor INTEGER NOT NULL,
    lost_at REAL NOT NULL, kind TEXT NOT NULL, backed_up_id INTEGER NOT NULL, form_read_at REAL NOT NULL,
    record TEXT NOT NULL, children TEXT NOT NULL, places TEXT NOT NULL, state TEXT NOT NULL,
    made_id INTEGER NOT NULL, waits_for INTEGER, reason TEXT NOT NULL,
    PRIMARY KEY (guild_id, deleted_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS made (
    guild_id INTEGER NOT NULL, backed_up_id INTEGER NOT NULL, made_id INTEGER NOT NULL, made_at REAL NOT NULL,
    for_loss INTEGER NOT NULL, PRIMARY KEY (guild_id, backed_up_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS attackers (
    guild_id INTEGER NOT NULL, attacker INTEGER NOT NULL, covered_until REAL NOT NULL, last_seen REAL NOT NULL,
    PRIMARY KEY (guild_id, attacker)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS actions (
    guild_id INTEGER NOT NULL, attacker INTEGER NOT NULL, entry_id INTEGER NOT NULL, at REAL NOT NULL,
    taken_up INTEGER NOT NULL, PRIMARY KEY (guild_id, attacker, entry_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS counted (
    guild_id INTEGER NOT NULL, entry_id INTEGER NOT NULL, action_type TEXT NOT NULL, actor INTEGER NOT NULL,
    at REAL NOT NULL, PRIMARY KEY (guild_id, entry_id, action_type)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS counted_by_moment ON counted (at);
)";
// What version 1 lacks.
constexpr const char* kFromVersion1 = R"(
ALTER TABLE spans ADD COLUMN unrepaired INTEGER NOT NULL DEFAULT 0;
ALTER TABLE punishments ADD COLUMN reported INTEGER NOT NULL DEFAULT 1;
)";

// Every table of the history, as this version makes them (where they are missing).
void make_tables(SQLite::Database& db) {
    // prepare_schema runs this on the real database and check_tables on an empty one in memory to
    // learn what should be there, so a table added here is both made and checked.
    db.exec(kTables);
    db.exec(kPendingActTables);
    db.exec(seen_rows::kTable);
    db.exec(pending_creations_table::kSchema);
    db.exec(restorations_table::kSchema);
}

// SQLite's integers are signed 64-bit, so ids are bound as such; import casts them back the same
// way before comparing.
std::int64_t sql_id(Snowflake id) { return static_cast<std::int64_t>(id); }

std::string compressed(std::string_view text) {
    // compressBound gives the most room the result can need. compress2 then puts the length it
    // really used into the same variable, and the string is cut to it below; without that cut, the
    // padding would be stored as part of the document.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), 6) != Z_OK)
        throw std::runtime_error("the backup could not be compressed");
    out.resize(size);
    return out;
}

std::string inflated(const void* data, int bytes, std::int64_t size) {
    // Bounded before anything is allocated: a forged size would cost the start what it names.
    if (size < 0 || size > history_checks::kMostDocumentBytes)
        throw std::runtime_error("the backup's document in the history is damaged (it names no size a backup has)");
    std::string out(static_cast<std::size_t>(size), '\0');
    // Going in, this is the room uncompress may fill; coming out, it is what was written. A
    // document longer than its size column fails for lack of room, and a shorter one is caught by
    // the comparison: with a size of 1000 and 900 bytes inflated, the call succeeds but 900 !=
    // 1000 refuses it.
    uLongf length = static_cast<uLongf>(size);
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, static_cast<const Bytef*>(data),
                   static_cast<uLong>(bytes)) != Z_OK ||
        length != static_cast<uLongf>(size))
        throw std::runtime_error("the backup's document in the history is damaged");
    return out;
}

// These words are what read_spans accepts; a span written with another would be left out at the
// next start.
const char* what_name(RepairSpan::What what) { return what == RepairSpan::What::attack ? "attack" : "restoration"; }

}  // namespace

// A failure to take the file does not end the construction by itself: its text goes to from_copy,
// which takes over from there. The moment given here holds until load sets its own.
HistoryStore::HistoryStore(fs::path file, Logger log, double now)
    : file_(std::move(file)), log_(std::move(log)), now_(now) {
    try {
        take_file();
    } catch (const std::exception& e) {
        from_copy(e.what());
    }
}

HistoryStore::~HistoryStore() = default;

HistoryStatements& HistoryStore::statements() {
    // Made on first use for the connection db_ holds then, so db_ must be set before this is
    // called. A reference kept from here does not outlive a call to use.
    if (!statements_) statements_ = std::make_unique<HistoryStatements>(*db_);
    return *statements_;
}

void HistoryStore::use(std::unique_ptr<SQLite::Database> db) {
    // The cached statements were prepared on the old connection and refer to it, so they are
    // dropped before it is. The next call of statements() starts an empty cache on the new one.
    statements_.reset();
    db_ = std::move(db);
}

// Returns quietly for versions 1 to kSchemaVersion and throws otherwise, with the type telling the
// caller which case it is: with a schema version of 3, a 4 is Newer, while 0 and -1 are Damaged.
// It only reads, so the database is judged before anything is changed in it.
void HistoryStore::judge(SQLite::Database& db) const {
    // quick_check answers with the single row "ok" or with one row for each problem; only the
    // first row is taken, and it becomes the message of Damaged.
    const std::string check = db.execAndGet("PRAGMA quick_check").getString();
    if (check != "ok") throw Damaged(check);
    const int version = db.execAndGet("PRAGMA user_version").getInt();
    // The bot makes its database whole, tables and all: one without them was cut short (to
    // nothing, say).
    if (version == 0) throw Damaged("it holds none of the history's tables");
    if (version > kSchemaVersion) throw Newer(version);
    if (version < 0) throw Damaged(fmt::format("it is of no version ({})", version));
}

void HistoryStore::prepare_schema(SQLite::Database& db) const {
    const int version = db.execAndGet("PRAGMA user_version").getInt();
    // SQLite keeps user_version in the database itself, so it is rolled back with the tables: an
    // upgrade cut short leaves the old version and the old columns together, and the next start
    // does it again.
    SQLite::Transaction tx(db);
    // Only for version 1: a database of a later version has these columns, and adding one twice is
    // an error in SQLite. make_tables cannot do this work, as it skips a table that exists.
    if (version == 1) db.exec(kFromVersion1);
    make_tables(db);
    // Written only when it changes: a start on a database another holds a write lock on, or on a
    // full disk, then writes nothing before its run.
    if (version != kSchemaVersion) db.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
    tx.commit();
}

void HistoryStore::check_tables(SQLite::Database& db) const {
    // Each table, every one the history has, holds every column this version's statements name (a
    // migration may have put them in another order): a byte of the schema's text changed names a
    // column none of them knows, and the start's reading would meet "no such column" in it.
    SQLite::Database made(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    make_tables(made);
    const char* kColumns = "SELECT name FROM pragma_table_info(?)";
    SQLite::Statement wanted(made, kColumns);
    SQLite::Statement held(db, kColumns);
    auto columns = [](SQLite::Statement& query, const std::string& table) {
        std::set<std::string> out;
        query.bind(1, table);
        while (query.executeStep()) out.insert(query.getColumn(0).getString());
        // The statement serves the next table too, and SQLite refuses a new binding until the
        // statement has been reset.
        query.reset();
        return out;
    };
    // The list comes from the reference database, so tables the real one holds beyond it are not
    // looked at, and neither are extra columns.
    SQLite::Statement tables(made, "SELECT name FROM sqlite_schema WHERE type = 'table'");
    while (tables.executeStep()) {
        const std::string table = tables.getColumn(0).getString();
        const std::set<std::string> there = columns(held, table);
        for (const std::string& column : columns(wanted, table))
            if (!there.count(column)) throw Damaged(fmt::format("its table {} has no column {}", table, column));
    }
}

bool HistoryStore::imported() const {
    SQLite::Statement query(*db_, "SELECT value FROM meta WHERE key = 'imported'");
    // The row's presence is the answer; its value is not read.
    return query.executeStep();
}

void HistoryStore::mark_imported() {
    db_->exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('imported', 'yes')");
}

Loaded HistoryStore::load(double now) {
    // The row readers hold their moments against now_, and begin_run writes it as the run's start,
    // so it is set before any of them.
    now_ = now;
    Loaded out;
    // Must come before begin_run: previous_run takes the readable row with the highest id, which
    // would be this run's own once that is inserted.
    out.previous = previous_run();
    // Comes before the reads because it closes the spans the last run left open and prunes old
    // counts, and what is read should show both. It opens a transaction of its own, and SQLite
    // does not nest them, so it also has to finish before the one below begins.
    begin_run(out.previous);
    out.run_id = run_id_;
    // One snapshot for everything read.
    SQLite::Transaction tx(*db_);
    read_versions(out);
    read_spans(out);
    read_made(out);
    read_punished(out);
    read_losses(out);
    read_ledgers(out);
    read_counted(out);
    out.pending_acts = load_pending_acts(statements(), now, told());
    // Needs both the counts and the pending acts read above: an undone punishment is kept only if
    // a count of its actor in that guild comes before it. Run before read_counted, it would find
    // no counts and drop all that are not done.
    back_pending_acts(out);
    out.seen = seen_rows::load(*db_, now, told());
    out.protected_since = seen_rows::load_protected(*db_, now, told());
    out.pending_creations = pending_creations_table::load(*db_, now, told());
    out.restorations = restorations_table::load_open(*db_, now, told());
    tx.commit();
    return out;
}

// Runs inside the caller's transaction. The deletions and the insertions are separate passes, so a
// change that clears a guild and also sets two losses leaves exactly those two.
void HistoryStore::write_debt(const DebtChanges& changes) {
    const std::int64_t guild = sql_id(changes.guild_id);
    HistoryStatements& sql = statements();
    if (changes.cleared) {
        sql.run("DELETE FROM losses WHERE guild_id = ?", guild);
        sql.run("DELETE FROM punishments WHERE guild_id = ?", guild);
        sql.run("DELETE FROM attackers WHERE guild_id = ?", guild);
        sql.run("DELETE FROM actions WHERE guild_id = ?", guild);
    }
    // What goes before what is set: a row gone and set again since (merged into one change) stands.
    for (const auto& [attacker, entry_id] : changes.actions_gone)
        sql.run("DELETE FROM actions WHERE guild_id = ? AND attacker = ? AND entry_id = ?", guild, sql_id(attacker),
                sql_id(entry_id));
    // An attacker's actions go with them, even those not listed in actions_gone. Actions set in
    // the same change are inserted further down and so remain.
    for (Snowflake attacker : changes.attackers_gone) {
        sql.run("DELETE FROM attackers WHERE guild_id = ? AND attacker = ?", guild, sql_id(attacker));
        sql.run("DELETE FROM actions WHERE guild_id = ? AND attacker = ?", guild, sql_id(attacker));
    }
    for (Snowflake deleted_id : changes.losses_gone)
        sql.run("DELETE FROM losses WHERE guild_id = ? AND deleted_id = ?", guild, sql_id(deleted_id));
    for (Snowflake actor : changes.punished_gone)
        sql.run("DELETE FROM punishments WHERE guild_id = ? AND actor = ?", guild, sql_id(actor));
    for (const PunishedRow& how : changes.punished)
        sql.run("INSERT OR REPLACE INTO punishments (guild_id, actor, caught_at, nuker, unpunished, reported) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                guild, sql_id(how.actor), how.caught_at, how.nuker ? 1 : 0, how.unpunished ? 1 : 0,
                how.reported ? 1 : 0);
    // The loss's open flag is not written: read_losses works it out again from the state.
    for (const LossRow& loss : changes.losses) write_loss(guild, loss);
    for (const DebtChanges::Attacker& who : changes.attackers)
        sql.run("INSERT OR REPLACE INTO attackers (guild_id, attacker, covered_until, last_seen) VALUES (?, ?, ?, ?)",
                guild, sql_id(who.attacker), who.covered_until, who.last_action);
    for (const DebtChanges::Action& action : changes.actions)
        sql.run("INSERT OR REPLACE INTO actions (guild_id, attacker, entry_id, at, taken_up) VALUES (?, ?, ?, ?, ?)",
                guild, sql_id(action.attacker), sql_id(action.entry_id), action.at, action.taken_up ? 1 : 0);
}

void HistoryStore::write_loss(std::int64_t guild, const LossRow& loss) {
    // Converted while still optional, so that a loss waiting for nothing is bound as NULL and not
    // as an id of 0.
    std::optional<std::int64_t> waits_for;
    if (loss.waits_for) waits_for = sql_id(*loss.waits_for);
    statements().run("INSERT OR REPLACE INTO losses (guild_id, deleted_id, item, actor, lost_at, kind, backed_up_id, "
                     "form_read_at, record, children, places, state, made_id, waits_for, reason) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     guild, sql_id(loss.deleted_id), sql_id(loss.item), sql_id(loss.actor), loss.lost_at, loss.kind,
                     sql_id(loss.backed_up_id), loss.form_read_at, loss.record, loss.children, loss.places,
                     loss.state, sql_id(loss.made_id), waits_for, loss.reason);
}

void HistoryStore::apply(const Batch& batch) {
    ensure_file();
    // A beat alone goes to the log without waiting for the disk: a crash of the process keeps it,
    // and one of the machine loses at most a few of them.
    const bool beat = batch.only_beat();
    // SQLite does not change this setting inside a transaction, so it is lowered before the
    // transaction opens and raised again after it ends. On a failure, the unwinding has already
    // rolled the transaction back by the time the handler raises it.
    if (beat) db_->exec("PRAGMA synchronous = NORMAL");
    try {
        SQLite::Transaction tx(*db_);
        write(batch);
        tx.commit();
    } catch (...) {
        // A beat that failed leaves the next write, tried with more than a beat, as durable as ever.
        if (beat) db_->exec("PRAGMA synchronous = FULL");
        throw;
    }
    if (beat) db_->exec("PRAGMA synchronous = FULL");
}

// Opens no transaction: apply and import each hold one around it. For spans, made rows and
// versions the deletions come after the insertions, so a row both set and gone in one batch ends
// gone; write_debt works the other way round.
void HistoryStore::write(const Batch& batch) {
    HistoryStatements& sql = statements();
    // The stop's moment goes before the beat's, and max keeps the sign of life from moving back:
    // with 100 stored, a beat of 98 leaves 100 and a stop at 105 makes both columns 105. A batch
    // with only a beat binds NULL for stopped_at, which marks the run as going on.
    if (batch.alive_at || batch.stopped_at)
        sql.run("UPDATE runs SET alive_at = max(alive_at, ?), stopped_at = ? WHERE id = ?",
                batch.stopped_at.value_or(batch.alive_at.value_or(0)), batch.stopped_at, run_id_);
    // Span ids are given by the caller, not by SQLite, so writing a span again under its id
    // replaces the row; this is how an open span gets its end.
    for (const Span& row : batch.spans)
        sql.run("INSERT OR REPLACE INTO spans (id, guild_id, what, who, from_at, to_at, unrepaired) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                static_cast<std::int64_t>(row.id), sql_id(row.guild_id), what_name(row.span.what),
                sql_id(row.span.who), row.span.from, row.span.to, row.span.unrepaired ? 1 : 0);
    // Keyed by guild, entry and action type, so the same count noted twice, as after a write tried
    // again, stays one row.
    for (const Counted& row : batch.counted)
        sql.run("INSERT OR REPLACE INTO counted (guild_id, entry_id, action_type, actor, at) VALUES (?, ?, ?, ?, ?)",
                sql_id(row.guild_id), sql_id(row.entry_id), row.action_type, sql_id(row.actor), row.at);
    seen_rows::write(sql, batch.seen);
    seen_rows::write_protected(sql, batch.protected_since);
    // After the counts and seen moments of this batch, so that the pruning works on the rows as
    // they now stand.
    if (batch.counted_before) seen_rows::prune_counted(sql, *batch.counted_before);
    for (std::uint64_t id : batch.spans_gone) sql.run("DELETE FROM spans WHERE id = ?", static_cast<std::int64_t>(id));
    for (std::int64_t id : batch.versions_gone) sql.run("DELETE FROM backups WHERE id = ?", id);
    for (const auto& [guild_id, made] : batch.made)
        sql.run("INSERT OR REPLACE INTO made (guild_id, backed_up_id, made_id, made_at, for_loss) VALUES (?, ?, ?, ?, ?)",
                sql_id(guild_id), sql_id(made.backed_up_id), sql_id(made.made_id), made.made_at,
                sql_id(made.for_loss));
    for (const auto& [guild_id, backed_up_id] : batch.made_gone)
        sql.run("DELETE FROM made WHERE guild_id = ? AND backed_up_id = ?", sql_id(guild_id), sql_id(backed_up_id));
    for (const DebtChanges& changes : batch.debts) write_debt(changes);
    write_pending_acts(sql, batch.pending_acts);
    pending_creations_table::write(sql, batch.pending_creations);
    restorations_table::write(sql, batch.restorations);
}

// Does the compressing and hashing without touching the database, so this work can be finished
// before a transaction is opened. Size and hash are those of the plain text, as document checks
// them after inflating.
HistoryStore::PreparedVersion HistoryStore::prepare(Snowflake guild_id, std::string_view text, double read_at,
                                                   double written_at, bool found) {
    PreparedVersion out;
    out.guild_id = guild_id;
    out.compressed = compressed(text);
    out.size = static_cast<std::int64_t>(text.size());
    out.sha256 = host::sha256_hex(text);
    out.read_at = read_at;
    out.written_at = written_at;
    out.found = found;
    return out;
}

BackupVersion HistoryStore::add_version(Snowflake guild_id, std::string_view text, double read_at, double written_at,
                                        bool found) {
    ensure_file();
    // With no transaction open, the single INSERT commits by itself; inside import's it becomes
    // part of that one.
    return insert_version(prepare(guild_id, text, read_at, written_at, found));
}

BackupVersion HistoryStore::insert_version(const PreparedVersion& prepared) {
    SQLite::Statement& add = statements()(
        "INSERT INTO backups (guild_id, read_at, written_at, found, size, sha256, document) VALUES (?, ?, ?, ?, ?, ?, ?)");
    add.bind(1, sql_id(prepared.guild_id));
    add.bind(2, prepared.read_at);
    add.bind(3, prepared.written_at);
    add.bind(4, prepared.found ? 1 : 0);
    add.bind(5, prepared.size);
    add.bind(6, prepared.sha256);
    // The length is passed because compressed bytes may contain zeros, which would end a plain C
    // string early.
    add.bind(7, prepared.compressed.data(), static_cast<int>(prepared.compressed.size()));
    add.exec();
    BackupVersion version;
    // Read straight after the insert, as another insert on this connection would change it.
    version.id = db_->getLastInsertRowid();
    version.read_at = prepared.read_at;
    version.written_at = prepared.written_at;
    version.found = prepared.found;
    return version;
}

std::vector<Snowflake> HistoryStore::counted_since(Snowflake guild_id, double since) {
    return seen_rows::counted_since(statements(), guild_id, since);
}

std::vector<BackupVersion> HistoryStore::add_versions(const std::vector<PreparedVersion>& versions) {
    ensure_file();
    std::vector<BackupVersion> out;
    // The versions are written together or not at all: if one fails, the rollback takes back those
    // before it and the caller gets no ids.
    SQLite::Transaction tx(*db_);
    // Stays 0 for an empty list, and max then leaves the run's sign of life alone. With versions
    // written at 200 and 210 and a sign of life at 205, the row ends at 210.
    double written_at = 0;
    for (const PreparedVersion& version : versions) {
        out.push_back(insert_version(version));
        written_at = std::max(written_at, version.written_at);
    }
    // Backups written are a sign of life too: should the run stop before its next beat, the spans
    // it leaves open still hold every version it wrote.
    statements().run("UPDATE runs SET alive_at = max(alive_at, ?) WHERE id = ?", written_at, run_id_);
    tx.commit();
    return out;
}

void HistoryStore::remove_version(std::int64_t id) {
    ensure_file();
    // An id with no row deletes nothing and is no error.
    statements().run("DELETE FROM backups WHERE id = ?", id);
}

// Reads from the connection it is given, not from db_. It throws when the row is gone and when the
// document fails its checks, so a returned text is one whose size and hash match its row.
std::string HistoryStore::document(SQLite::Database& db, std::int64_t id) {
    SQLite::Statement query(db, "SELECT size, document, sha256 FROM backups WHERE id = ?");
    query.bind(1, id);
    if (!query.executeStep()) throw std::runtime_error("the backup is no longer in the history");
    // The column's bytes belong to the statement's current row, so they are inflated into a string
    // of their own before the statement is stepped again or ends.
    const SQLite::Column blob = query.getColumn(1);
    std::string text = inflated(blob.getBlob(), blob.getBytes(), query.getColumn(0).getInt64());
    // Catches what the size cannot: another document of the same length would inflate without
    // error but give a different hash.
    if (host::sha256_hex(text) != query.getColumn(2).getString())
        throw std::runtime_error("the backup's document in the history is damaged");
    return text;
}

std::map<Snowflake, std::vector<std::pair<std::int64_t, std::string>>> HistoryStore::hashes(double now) {
    // version_rows goes by read_at and then id, so each guild's list runs from oldest to newest
    // and its last entry is the newest backup.
    std::map<Snowflake, std::vector<std::pair<std::int64_t, std::string>>> out;
    // The versions the start reads: one it leaves out is never the newest.
    for (VersionRow& row : version_rows(now)) out[row.guild_id].emplace_back(row.version.id, std::move(row.sha256));
    return out;
}

void HistoryStore::import(const Imported& imported, double now) {
    ensure_file();
    // Covers the documents, the rows and the mark that the import is done. A failure part way
    // undoes them all, so imported() still says no and a later import starts from the same state.
    SQLite::Transaction tx(*db_);
    // A document the history held already (a run that could not import wrote it) is one version;
    // two files alike are two, each at its own moment.
    std::set<std::pair<Snowflake, std::string>> held;
    {
        SQLite::Statement known(*db_, "SELECT guild_id, sha256 FROM backups");
        while (known.executeStep())
            held.emplace(static_cast<Snowflake>(known.getColumn(0).getInt64()), known.getColumn(1).getString());
    }
    // What is added here is not put into held, which is what lets two files with the same text
    // both be stored. Each version keeps its own read moment, and now is when it was written.
    for (const auto& [guild_id, versions] : imported.versions)
        for (const auto& [text, read_at] : versions)
            if (!held.count({guild_id, host::sha256_hex(text)})) add_version(guild_id, text, read_at, now, false);
    Batch batch;
    std::uint64_t next_span = 1;
    {
        // Imported spans are numbered after the highest id present, since write replaces a span
        // whose id is taken. With 7 as the highest they begin at 8; in an empty table max gives
        // NULL, coalesce makes it 0, and they begin at 1.
        SQLite::Statement last(*db_, "SELECT coalesce(max(id), 0) FROM spans");
        if (last.executeStep()) next_span = static_cast<std::uint64_t>(last.getColumn(0).getInt64()) + 1;
    }
    for (const auto& [guild_id, spans] : imported.spans)
        for (const RepairSpan& span : spans) batch.spans.push_back(Span{next_span++, guild_id, span});
    for (const auto& [guild_id, made] : imported.made)
        for (const Made& row : made) batch.made.emplace_back(guild_id, row);
    batch.debts = imported.debts;
    // write and not apply, because this transaction is already open and apply would begin another.
    // The batch has no sign of life or stop, so the row of the run is left as it is.
    write(batch);
    mark_imported();
    tx.commit();
}

}  // namespace dovaraze
