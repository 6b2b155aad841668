/*
 * Remembers, per guild, the backed-up items whose creation was intended, so that a later start can
 * tell which of them were left unmade. Changes are applied to the table one by one, each setting
 * or deleting an item's row. Loading first drops the rows that the made table answers, then checks
 * what remains and groups it by guild. Kinds are stored as text, and one list serves both
 * directions, so what is written reads back as the same kind.
 */
#include "dovaraze/history/intended.hpp"

#include "dovaraze/history/history_statements.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <cmath>

namespace dovaraze {

using history_rows::Intended;
using history_rows::IntendedChange;

namespace {

struct KindName {
    MadeKind kind;
    const char* name;
};
constexpr KindName kKinds[] = {{MadeKind::role, "role"},
                               {MadeKind::category, "category"},
                               {MadeKind::text_channel, "text_channel"},
                               {MadeKind::voice_channel, "voice_channel"},
                               {MadeKind::forum, "forum"}};

}  // namespace

const char* made_kind_name(MadeKind kind) {
    for (const KindName& k : kKinds)
        if (k.kind == kind) return k.name;
    // A kind missing from kKinds is written as an empty name, which made_kind_named does not know,
    // so load would leave that row out.
    return "";
}

std::optional<MadeKind> made_kind_named(std::string_view name) {
    for (const KindName& k : kKinds)
        if (name == k.name) return k.kind;
    return std::nullopt;
}

namespace intended_table {

// The key allows one row per item in a guild. An existing table is left as it is, so a column
// changed here does not reach a database that already has one.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS intended (
    guild_id INTEGER NOT NULL, backed_up_id INTEGER NOT NULL, kind TEXT NOT NULL, name TEXT NOT NULL,
    at REAL NOT NULL, for_loss INTEGER NOT NULL, PRIMARY KEY (guild_id, backed_up_id)) WITHOUT ROWID;
)";

void write(HistoryStatements& sql, const std::vector<IntendedChange>& changes) {
    // In the order noted: an item intended again after it was made keeps its new row.
    for (const IntendedChange& change : changes) {
        const auto guild = static_cast<std::int64_t>(change.guild_id);
        const auto item = static_cast<std::int64_t>(change.backed_up_id);
        if (!change.row) {
            sql.run("DELETE FROM intended WHERE guild_id = ? AND backed_up_id = ?", guild, item);
            continue;
        }
        // On the same key the old row is replaced whole, its moment and for_loss included.
        sql.run("INSERT OR REPLACE INTO intended (guild_id, backed_up_id, kind, name, at, for_loss) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                guild, item, made_kind_name(change.row->kind), change.row->name, change.row->at,
                static_cast<std::int64_t>(change.row->for_loss));
    }
}

// The made table must exist before this runs. An intent at 100 is deleted by an item made at 100
// or 105, but one made at 90 leaves it standing.
std::map<Snowflake, std::vector<Intended>> load(SQLite::Database& db, const Logger& log, double now) {
    // An intent the item made since answers (its row went in the same transaction) is done with.
    db.exec("DELETE FROM intended WHERE EXISTS (SELECT 1 FROM made WHERE made.guild_id = intended.guild_id AND "
            "made.backed_up_id = intended.backed_up_id AND made.made_at >= intended.at)");
    std::map<Snowflake, std::vector<Intended>> out;
    // Ordering by moment makes each guild's list run oldest first.
    SQLite::Statement query(db, "SELECT guild_id, backed_up_id, kind, name, at, for_loss FROM intended ORDER BY at");
    while (query.executeStep()) {
        const std::int64_t guild = query.getColumn(0).getInt64();
        Intended row;
        const std::int64_t item = query.getColumn(1).getInt64();
        const std::optional<MadeKind> kind = made_kind_named(query.getColumn(2).getString());
        row.name = query.getColumn(3).getString();
        row.at = query.getColumn(4).getDouble();
        // Zero passes here, unlike for the two ids. In the check below, with now at 1000, a moment
        // of 1060 is kept and 1061 is left out.
        const std::int64_t for_loss = query.getColumn(5).getInt64();
        // A moment ahead of now is no creation the last run could have asked for.
        if (guild <= 0 || item <= 0 || for_loss < 0 || !kind || !std::isfinite(row.at) || row.at > now + 60) {
            log->error("DovaRaze: The history's row of table intended for guild {} and item {} fails its checks; it is "
                       "left out",
                       guild, item);
            // Only the result lacks the row; it stays in the table.
            continue;
        }
        row.backed_up_id = static_cast<Snowflake>(item);
        row.kind = *kind;
        row.for_loss = static_cast<Snowflake>(for_loss);
        out[static_cast<Snowflake>(guild)].push_back(std::move(row));
    }
    return out;
}

}  // namespace intended_table
}  // namespace dovaraze
