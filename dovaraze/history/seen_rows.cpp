/*
 * Keeps two small tables of one moment a guild, how far its watch had reached and since when its
 * protection has been on, and trims and queries the `counted` rows that depend on the first. Both
 * tables are written by replacing the guild's row and read by one shared loader. The pruning also
 * looks at `intended_punishments`, so that table must exist before it runs.
 */
#include "dovaraze/history/seen_rows.hpp"

#include "dovaraze/history/history_statements.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <cstdint>

namespace dovaraze::seen_rows {

const char* const kTable = R"(
CREATE TABLE IF NOT EXISTS guild_seen (guild_id INTEGER PRIMARY KEY, seen_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS guild_protected (guild_id INTEGER PRIMARY KEY, since REAL NOT NULL);
)";

namespace {

std::int64_t sql_id(Snowflake id) { return static_cast<std::int64_t>(id); }

}  // namespace

void write(HistoryStatements& sql, const std::vector<history_rows::Seen>& rows) {
    // As the clock now reads: a moment noted ahead before Discord's answers set the clock back is
    // not kept over the later one.
    for (const history_rows::Seen& row : rows)
        sql.run("INSERT OR REPLACE INTO guild_seen (guild_id, seen_at) VALUES (?, ?)", sql_id(row.guild_id), row.at);
}

namespace {

// A table's moments by guild, each row checked as the history's rows are: one that fails is left
// out and told, and its guild is taken as one with none.
std::map<Snowflake, double> moments(SQLite::Database& db, const char* table, const char* column, double now,
                                    const history_checks::LeftOut& left_out) {
    namespace check = history_checks;
    std::map<Snowflake, double> out;
    // A parameter cannot stand for a table or column name, so these are put in the text; the
    // callers below pass fixed names.
    SQLite::Statement query(db, fmt::format("SELECT guild_id, {} FROM {}", column, table));
    // The right side of the assignment is evaluated first, so a refused moment leaves no entry for
    // the guild, not one of 0.
    auto read = [&] { out[check::id(query.getColumn(0))] = check::moment(query.getColumn(1), now); };
    auto key = [&] { return "guild_id " + check::raw(query.getColumn(0)); };
    check::each_row(query, table, read, key, left_out);
    return out;
}

}  // namespace

std::map<Snowflake, double> load(SQLite::Database& db, double now, const history_checks::LeftOut& left_out) {
    return moments(db, "guild_seen", "seen_at", now, left_out);
}

void write_protected(HistoryStatements& sql, const std::vector<history_rows::Protected>& rows) {
    for (const history_rows::Protected& row : rows)
        sql.run("INSERT OR REPLACE INTO guild_protected (guild_id, since) VALUES (?, ?)", sql_id(row.guild_id),
                row.since);
}

std::map<Snowflake, double> load_protected(SQLite::Database& db, double now, const history_checks::LeftOut& left_out) {
    return moments(db, "guild_protected", "since", now, left_out);
}

void prune_counted(HistoryStatements& sql, double cutoff) {
    // The limit is the earlier of `cutoff` and the guild's moment less 4200 seconds. With a cutoff
    // of 10000, a guild seen at 8000 loses what lies before 3800, and one seen at 20000 what lies
    // before 10000. A guild with no moment gives NULL, which coalesce turns into the cutoff.
    sql.run("DELETE FROM counted WHERE at < min(?1, coalesce((SELECT seen_at FROM guild_seen WHERE "
            "guild_seen.guild_id = counted.guild_id) - ?2, ?1)) AND NOT EXISTS (SELECT 1 FROM intended_punishments "
            "AS intent WHERE intent.guild_id = counted.guild_id AND intent.actor = counted.actor AND "
            "intent.done_at IS NULL)",
            cutoff, kCountedKeptSeconds);
}

std::vector<Snowflake> counted_since(HistoryStatements& sql, Snowflake guild_id, double since) {
    std::vector<Snowflake> out;
    // An entry may have several rows in `counted`; DISTINCT returns its id once.
    SQLite::Statement& query = sql("SELECT DISTINCT entry_id FROM counted WHERE guild_id = ? AND at >= ?");
    query.bind(1, sql_id(guild_id));
    query.bind(2, since);
    while (query.executeStep()) out.push_back(static_cast<Snowflake>(query.getColumn(0).getInt64()));
    // Ends the read and leaves the shared statement ready to be bound again.
    query.reset();
    return out;
}

}  // namespace dovaraze::seen_rows
