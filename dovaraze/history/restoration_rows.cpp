/*
 * Saves restorations as whole rows and reads back those with no end moment. The guild is the
 * primary key, so a later write for a guild replaces its earlier row, a finished one included. The
 * tally is spread over one column a count, with its failures as a JSON list in a text column.
 * Loading checks each row and drops a bad one, but treats a bad list of failures more gently: the
 * texts in it are kept and the rest of the row stands.
 */
#include "dovaraze/history/restoration_rows.hpp"

#include "dovaraze/history/history_statements.hpp"

#include "host/json.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace dovaraze {

using history_rows::Restoration;
using host::json;

namespace restorations_table {

// A new column has to be added here, to the column list, placeholders and binds in write, and to
// the select and column numbers in load_open. An existing table is left as it is by IF NOT EXISTS.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS restorations (
    guild_id INTEGER PRIMARY KEY, who INTEGER NOT NULL, owner INTEGER NOT NULL, version_id INTEGER NOT NULL,
    version_read_at REAL NOT NULL, channel_id INTEGER NOT NULL, message_id INTEGER NOT NULL, texts TEXT NOT NULL,
    stage TEXT NOT NULL, confirmed_at REAL NOT NULL, ended_at REAL, made_roles INTEGER NOT NULL,
    made_channels INTEGER NOT NULL, made_emojis INTEGER NOT NULL, made_stickers INTEGER NOT NULL,
    positions INTEGER NOT NULL, icon INTEGER NOT NULL, failures TEXT NOT NULL, shown_title TEXT NOT NULL,
    shown_text TEXT NOT NULL, shown_color INTEGER NOT NULL);
)";

void write(HistoryStatements& sql, const std::vector<Restoration>& rows) {
    for (const Restoration& row : rows) {
        SQLite::Statement& set =
            sql("INSERT OR REPLACE INTO restorations (guild_id, who, owner, version_id, version_read_at, channel_id, "
                "message_id, texts, stage, confirmed_at, ended_at, made_roles, made_channels, made_emojis, "
                "made_stickers, positions, icon, failures, shown_title, shown_text, shown_color) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        // SQLite numbers its parameters from 1, hence the increment before each bind. The binds
        // follow the column list of the insert, so moving one shifts the values after it into the
        // wrong columns.
        int at = 0;
        for (const Snowflake id : {row.guild_id, row.who, row.owner}) set.bind(++at, static_cast<std::int64_t>(id));
        set.bind(++at, row.version_id);
        set.bind(++at, row.version_read_at);
        set.bind(++at, static_cast<std::int64_t>(row.channel_id));
        set.bind(++at, static_cast<std::int64_t>(row.message_id));
        set.bind(++at, row.texts);
        set.bind(++at, row.stage);
        set.bind(++at, row.confirmed_at);
        // A bind with an index and no value stores NULL, and a NULL `ended_at` is what load_open
        // selects on. Storing 0 instead would make an open restoration look ended.
        if (row.ended_at)
            set.bind(++at, *row.ended_at);
        else
            set.bind(++at);
        const RestorationTally& tally = row.tally;
        // The order of these five matches the columns from `made_roles` to `positions`, and the
        // `counts` array in load_open repeats it.
        for (const int count : {tally.roles, tally.channels, tally.emojis, tally.stickers, tally.positions})
            set.bind(++at, count);
        set.bind(++at, tally.icon ? 1 : 0);
        set.bind(++at, json(tally.failures).dump());
        set.bind(++at, row.shown_title);
        set.bind(++at, row.shown_text);
        set.bind(++at, static_cast<std::int64_t>(row.shown_color));
        set.exec();
        // The statement is held by HistoryStatements and bound again for the next row; SQLite
        // refuses to bind one that was stepped and not reset.
        set.reset();
    }
}

namespace {

// The row's failures, as written; none (and told) when they are not a list of texts.
std::vector<std::string> failures_of(const std::string& text, const std::string& key,
                                     const history_checks::LeftOut& left_out) {
    std::vector<std::string> out;
    // With exceptions turned off, text that is no JSON gives a discarded value. That is no array,
    // so it is told below like any other wrong shape.
    const json list = json::parse(text, nullptr, false);
    if (list.is_array())
        for (const json& line : list)
            if (line.is_string()) out.push_back(line.get<std::string>());
    // The sizes differ when an element was no text: ["a", 5, "b"] keeps two of three, so the two
    // are returned and the row's failures are told.
    if (!list.is_array() || out.size() != list.size())
        left_out("restorations", key + ", its failures", "\"failures\" is no list of texts");
    return out;
}

}  // namespace

std::vector<Restoration> load_open(SQLite::Database& db, double now, const history_checks::LeftOut& left_out) {
    namespace check = history_checks;
    std::vector<Restoration> out;
    SQLite::Statement query(db, "SELECT guild_id, who, owner, version_id, version_read_at, channel_id, message_id, "
                                "texts, stage, confirmed_at, made_roles, made_channels, made_emojis, made_stickers, "
                                "positions, icon, failures, shown_title, shown_text, shown_color FROM restorations "
                                "WHERE ended_at IS NULL ORDER BY guild_id");
    // Shared by each_row, for rows left out, and by failures_of, for a row kept with its failures
    // in doubt.
    auto key = [&] { return "guild_id " + check::raw(query.getColumn(0)); };
    auto read = [&] {
        Restoration row;
        row.guild_id = check::id(query.getColumn(0));
        // Asked for by nobody known, or in a guild whose owner was not known: 0.
        row.who = check::id(query.getColumn(1), true);
        row.owner = check::id(query.getColumn(2), true);
        row.version_id = static_cast<std::int64_t>(check::id(query.getColumn(3)));
        row.version_read_at = check::moment(query.getColumn(4), now);
        row.channel_id = check::id(query.getColumn(5));
        row.message_id = check::id(query.getColumn(6));
        row.texts = check::text(query.getColumn(7));
        row.stage = check::text(query.getColumn(8));
        row.confirmed_at = check::moment(query.getColumn(9), now);
        // No restoration makes a million of anything.
        constexpr std::int64_t kMostMade = 999'999;
        RestorationTally& tally = row.tally;
        int* counts[] = {&tally.roles, &tally.channels, &tally.emojis, &tally.stickers, &tally.positions};
        // Columns 10 to 14 here. The select leaves out `ended_at`, so the numbers from 10 on are
        // not the table's own. The limit also keeps the narrowing to int from losing anything.
        for (int i = 0; i < 5; ++i) *counts[i] = static_cast<int>(check::count(query.getColumn(10 + i), kMostMade));
        tally.icon = check::flag(query.getColumn(15));
        row.shown_title = check::text(query.getColumn(17));
        row.shown_text = check::text(query.getColumn(18));
        // The limit is the largest 24-bit RGB value, which fits the 32-bit field.
        row.shown_color = static_cast<std::uint32_t>(check::count(query.getColumn(19), 0xFFFFFF));
        // Read after the other columns, so a row that one of them refuses is not also told for its
        // failures.
        tally.failures = failures_of(check::text(query.getColumn(16)), key(), left_out);
        out.push_back(std::move(row));
    };
    check::each_row(query, "restorations", read, key, left_out);
    return out;
}

}  // namespace restorations_table
}  // namespace dovaraze
