/*
 * Stores and reloads two kinds of act that a stop may cut short: punishments intended and the
 * parts of reports to be sent. An act is written as a full row under its key, and written again
 * when its state changes, so the tables hold the latest state and no log of steps. Loading first
 * prunes what ended long enough ago, then checks every column before a row is accepted.
 */
#include "dovaraze/history/pending_acts.hpp"

#include "dovaraze/history/history_statements.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <limits>

namespace dovaraze::history_rows {

namespace {

// How long what ended is kept: the hour a punishment's late actions and its repair reach over.
constexpr double kEndedKeptSeconds = 3600;

// SQLite integers are signed 64-bit, so an id is stored under the same bits; one of 2^63 or more
// would show as negative in the table.
std::int64_t pending_act_sql_id(Snowflake id) { return static_cast<std::int64_t>(id); }

}  // namespace

// The keys decide what replaces what: one punishment for each guild and actor, one report row for
// each part as well. `round` is outside the key, so a later round overwrites the earlier one.
// `done_at` may be null, which marks a punishment not yet ended.
const char* const kPendingActTables = R"(
CREATE TABLE IF NOT EXISTS intended_punishments (
    guild_id INTEGER NOT NULL, actor INTEGER NOT NULL, intended_at REAL NOT NULL, nuker INTEGER NOT NULL,
    done_at REAL, PRIMARY KEY (guild_id, actor)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sent_reports (
    guild_id INTEGER NOT NULL, actor INTEGER NOT NULL, part TEXT NOT NULL, round INTEGER NOT NULL,
    intended_at REAL NOT NULL, sent INTEGER NOT NULL, message_id INTEGER NOT NULL,
    PRIMARY KEY (guild_id, actor, part)) WITHOUT ROWID;
)";

// These words are stored in the table, and load_pending_acts() accepts just these two. Changing
// one here would make it refuse the rows already written.
const char* report_part_name(ReportPart part) { return part == ReportPart::summary ? "summary" : "alert"; }

// Rows are replaced whole, so a caller must fill in every field, not just the changed one. The
// pruning runs last and also covers rows written in the same call.
void write_pending_acts(HistoryStatements& sql, const PendingActChanges& changes) {
    for (const PendingPunishment& row : changes.punishments)
        sql.run(
            "INSERT OR REPLACE INTO intended_punishments (guild_id, actor, intended_at, nuker, done_at) "
            "VALUES (?, ?, ?, ?, ?)",
            pending_act_sql_id(row.guild_id), pending_act_sql_id(row.actor), row.at, row.nuker ? 1 : 0, row.done_at);
    for (const PendingPost& row : changes.reports)
        sql.run("INSERT OR REPLACE INTO sent_reports (guild_id, actor, part, round, intended_at, sent, message_id) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                pending_act_sql_id(row.guild_id), pending_act_sql_id(row.actor), report_part_name(row.part), row.round,
                row.pending_since, row.sent ? 1 : 0, pending_act_sql_id(row.message_id));
    if (changes.ended_before) {
        // A punishment still open is kept whatever its age: its `done_at` is null, and in SQL a
        // comparison with null does not hold.
        sql.run("DELETE FROM intended_punishments WHERE done_at < ?", *changes.ended_before);
        // A report not known sent stays, however old: the next start sends it.
        sql.run("DELETE FROM sent_reports WHERE sent = 1 AND intended_at < ?", *changes.ended_before);
    }
}

PendingActs load_pending_acts(HistoryStatements& sql, double now, const history_checks::LeftOut& left_out) {
    namespace check = history_checks;
    // Prunes through the same function that writes, with no rows to add. With now at 10000 the
    // limit is 6400: a punishment done at 6399 is deleted, one done at 6400 is kept.
    PendingActChanges prune;
    prune.ended_before = now - kEndedKeptSeconds;
    write_pending_acts(sql, prune);
    SQLite::Database& db = sql.db();
    PendingActs out;
    {
        SQLite::Statement query(db, "SELECT guild_id, actor, intended_at, nuker, done_at FROM intended_punishments "
                                    "ORDER BY intended_at");
        // The row is added only after its last check, so a refusal halfway leaves no half-filled
        // punishment in the result.
        auto read = [&] {
            PendingPunishment row;
            row.guild_id = check::id(query.getColumn(0));
            row.actor = check::id(query.getColumn(1));
            row.at = check::moment(query.getColumn(2), now);
            row.nuker = check::flag(query.getColumn(3));
            row.done_at = check::moment_or_none(query.getColumn(4), now);
            out.punishments.push_back(row);
        };
        // Names a row by its raw columns, since an id that fails its check could not be used to
        // say which row it was.
        auto key = [&] {
            return fmt::format("guild {}, actor {}", check::raw(query.getColumn(0)), check::raw(query.getColumn(1)));
        };
        check::each_row(query, "intended_punishments", read, key, left_out);
    }
    SQLite::Statement query(db, "SELECT guild_id, actor, part, round, intended_at, sent, message_id FROM sent_reports");
    auto read = [&] {
        PendingPost row;
        row.guild_id = check::id(query.getColumn(0));
        row.actor = check::id(query.getColumn(1));
        const std::string part = check::text(query.getColumn(2));
        // Has to come before the mapping below, which would otherwise turn any unknown text into
        // an alert.
        if (part != "summary" && part != "alert") throw check::Refused("\"part\" is no part of a report");
        row.part = part == "summary" ? ReportPart::summary : ReportPart::alert;
        row.round = check::count(query.getColumn(3), std::numeric_limits<std::int64_t>::max());
        row.pending_since = check::moment(query.getColumn(4), now);
        row.sent = check::flag(query.getColumn(5));
        row.message_id = check::id(query.getColumn(6), true);
        out.reports.push_back(row);
    };
    auto key = [&] {
        return fmt::format("guild {}, actor {}, part {}", check::raw(query.getColumn(0)), check::raw(query.getColumn(1)),
                           check::raw(query.getColumn(2)));
    };
    check::each_row(query, "sent_reports", read, key, left_out);
    return out;
}

}  // namespace dovaraze::history_rows
