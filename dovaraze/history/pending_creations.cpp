/*
 * Keeps the `intended` table, one row for each guild and backed-up item whose creation is pending.
 * A table of names turns kinds into text on the way in and back into kinds on the way out, so both
 * directions agree. Writing applies the noted changes in order through the caller's statements.
 * Loading first deletes the rows the `made` table answers, then checks those left and groups them
 * by guild, so `made` must exist before it runs.
 */
#include "dovaraze/history/pending_creations.hpp"

#include "dovaraze/history/history_statements.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace dovaraze {

using history_rows::PendingCreation;
using history_rows::PendingCreationChange;

namespace {

struct KindName {
    MadeKind kind;
    const char* name;
};
// These names are stored in the rows, so a renamed one makes rows already written fail at the next
// load. A kind with no entry here would be written as an empty name, which load refuses.
constexpr KindName kKinds[] = {{MadeKind::role, "role"},
                               {MadeKind::category, "category"},
                               {MadeKind::text_channel, "text_channel"},
                               {MadeKind::voice_channel, "voice_channel"},
                               {MadeKind::forum, "forum"}};

}  // namespace

const char* made_kind_name(MadeKind kind) {
    for (const KindName& k : kKinds)
        if (k.kind == kind) return k.name;
    return "";
}

std::optional<MadeKind> made_kind_named(std::string_view name) {
    for (const KindName& k : kKinds)
        if (name == k.name) return k.kind;
    return std::nullopt;
}

namespace pending_creations_table {

const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS intended (
    guild_id INTEGER NOT NULL, backed_up_id INTEGER NOT NULL, kind TEXT NOT NULL, name TEXT NOT NULL,
    at REAL NOT NULL, for_loss INTEGER NOT NULL, PRIMARY KEY (guild_id, backed_up_id)) WITHOUT ROWID;
)";

void write(HistoryStatements& sql, const std::vector<PendingCreationChange>& changes) {
    // In the order noted: an item intended again after it was made keeps its new row.
    for (const PendingCreationChange& change : changes) {
        const auto guild = static_cast<std::int64_t>(change.guild_id);
        const auto item = static_cast<std::int64_t>(change.backed_up_id);
        if (!change.row) {
            sql.run("DELETE FROM intended WHERE guild_id = ? AND backed_up_id = ?", guild, item);
            continue;
        }
        // Replacing gives the row the later `at`, which load compares with `made_at`: an item made
        // at 105 and intended again at 120 is pending once more.
        sql.run("INSERT OR REPLACE INTO intended (guild_id, backed_up_id, kind, name, at, for_loss) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                guild, item, made_kind_name(change.row->kind), change.row->name, change.row->at,
                static_cast<std::int64_t>(change.row->for_loss));
    }
}

// The delete runs before the select, so answered rows are neither read nor checked. An intent at
// 100 answered by an item made at 100 or later goes; one noted after the item was made stays.
std::map<Snowflake, std::vector<PendingCreation>> load(SQLite::Database& db, double now,
                                                const history_checks::LeftOut& left_out) {
    namespace check = history_checks;
    // An intent the item made since answers (its row went in the same transaction) is done with.
    db.exec("DELETE FROM intended WHERE EXISTS (SELECT 1 FROM made WHERE made.guild_id = intended.guild_id AND "
            "made.backed_up_id = intended.backed_up_id AND made.made_at >= intended.at)");
    std::map<Snowflake, std::vector<PendingCreation>> out;
    SQLite::Statement query(db, "SELECT guild_id, backed_up_id, kind, name, at, for_loss FROM intended ORDER BY at");
    auto read = [&] {
        const Snowflake guild_id = check::id(query.getColumn(0));
        PendingCreation row;
        row.backed_up_id = check::id(query.getColumn(1));
        const std::optional<MadeKind> kind = made_kind_named(check::text(query.getColumn(2)));
        if (!kind) throw check::Refused("\"kind\" is no kind of item");
        row.kind = *kind;
        row.name = check::text(query.getColumn(3));
        // A moment ahead of now is no creation the last run could have asked for.
        row.at = check::moment(query.getColumn(4), now);
        row.for_loss = check::id(query.getColumn(5), true);
        // The map is touched last, so a row refused by a check above leaves no empty entry for its
        // guild.
        out[guild_id].push_back(std::move(row));
    };
    // Built from the raw columns, so that a row whose ids fail their checks can still be named
    // when it is told.
    auto key = [&] {
        return fmt::format("guild {}, backed_up_id {}", check::raw(query.getColumn(0)), check::raw(query.getColumn(1)));
    };
    check::each_row(query, "intended", read, key, left_out);
    return out;
}

}  // namespace pending_creations_table
}  // namespace dovaraze
