// Where each protected guild's watch had reached: the moment up to which the bot saw what was done
// there (its last gateway event, an audit entry pushed included, or the end of a read-back of its
// audit log), as the run's beat notes it, coarsely. After a stop the audit log is read back to it.
// What was counted is kept from an hour before it on (an hour before the clock, for a guild with
// none), so that a read-back reaching over what was counted before its moment counts nothing twice.
// Beside them, since when each guild's protection has been on, as the bot noted it when it was
// turned on: a read-back counts nothing done before it.
#pragma once
#include "dovaraze/history/history_checks.hpp"
#include "host/snowflake.hpp"

#include <map>
#include <vector>

namespace SQLite {
class Database;
}

namespace dovaraze {

class HistoryStatements;
using host::Snowflake;

namespace history_rows {

// A guild's watch, noted at a beat: everything done there up to `at` (the bot's clock) was seen.
struct Seen {
    Snowflake guild_id = 0;
    double at = 0;
};

// A guild's protection was turned on at `since` (the bot's clock).
struct Protected {
    Snowflake guild_id = 0;
    double since = 0;
};

}  // namespace history_rows

namespace seen_rows {

// The table, made as the database opens (an older database gains it then).
extern const char* const kTable;
// How long before a guild's moment what was counted is kept: the hour a limit counts over, and the
// ten minutes a read-back after a stop reads before the moment.
inline constexpr double kCountedKeptSeconds = 3600 + 600;

void write(HistoryStatements& sql, const std::vector<history_rows::Seen>& rows);
// Each guild's moment, as a start at `now` reads it: a row that fails the history's checks (no
// moment, or one ahead of now) is left out and told, and its guild is read back as one with none.
std::map<Snowflake, double> load(SQLite::Database& db, double now, const history_checks::LeftOut& left_out);
void write_protected(HistoryStatements& sql, const std::vector<history_rows::Protected>& rows);
// Since when each guild's protection has been on, as a start at `now` reads it, checked as the
// moments above are.
std::map<Snowflake, double> load_protected(SQLite::Database& db, double now, const history_checks::LeftOut& left_out);
// What was counted before `cutoff` goes, but what lies within kCountedKeptSeconds of its guild's
// moment, and the counts of an actor whose punishment is intended and not ended (what calls for it).
void prune_counted(HistoryStatements& sql, double cutoff);
// The audit entries counted in the guild at `since` or after.
std::vector<Snowflake> counted_since(HistoryStatements& sql, Snowflake guild_id, double since);

}  // namespace seen_rows
}  // namespace dovaraze
