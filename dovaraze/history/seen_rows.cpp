#include "dovaraze/history/seen_rows.hpp"

#include "dovaraze/history/history_statements.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cmath>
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

// A table's moments by guild. A row that holds no moment (written by hand, say) says nothing: its
// guild is taken as one with none.
std::map<Snowflake, double> moments(SQLite::Database& db, const char* select) {
    std::map<Snowflake, double> out;
    SQLite::Statement query(db, select);
    while (query.executeStep()) {
        const double at = query.getColumn(1).getDouble();
        if (std::isfinite(at)) out[static_cast<Snowflake>(query.getColumn(0).getInt64())] = at;
    }
    return out;
}

}  // namespace

std::map<Snowflake, double> load(SQLite::Database& db) {
    return moments(db, "SELECT guild_id, seen_at FROM guild_seen WHERE typeof(seen_at) IN ('real', 'integer')");
}

void write_protected(HistoryStatements& sql, const std::vector<history_rows::Protected>& rows) {
    for (const history_rows::Protected& row : rows)
        sql.run("INSERT OR REPLACE INTO guild_protected (guild_id, since) VALUES (?, ?)", sql_id(row.guild_id),
                row.since);
}

std::map<Snowflake, double> load_protected(SQLite::Database& db) {
    return moments(db, "SELECT guild_id, since FROM guild_protected WHERE typeof(since) IN ('real', 'integer')");
}

void prune_counted(HistoryStatements& sql, double cutoff) {
    sql.run("DELETE FROM counted WHERE at < min(?1, coalesce((SELECT seen_at FROM guild_seen WHERE "
            "guild_seen.guild_id = counted.guild_id) - ?2, ?1))",
            cutoff, kCountedKeptSeconds);
}

std::vector<Snowflake> counted_since(HistoryStatements& sql, Snowflake guild_id, double since) {
    std::vector<Snowflake> out;
    SQLite::Statement& query = sql("SELECT DISTINCT entry_id FROM counted WHERE guild_id = ? AND at >= ?");
    query.bind(1, sql_id(guild_id));
    query.bind(2, since);
    while (query.executeStep()) out.push_back(static_cast<Snowflake>(query.getColumn(0).getInt64()));
    query.reset();
    return out;
}

}  // namespace dovaraze::seen_rows
