// The owner's restorations as the history keeps them: one row a guild, written when a restoration is
// confirmed (before it makes anything), as it moves from stage to stage and makes each item, and
// when it ends. A row a start finds open is a restoration a stop cut: it is resumed from the backup
// it confirmed, or its message and the owner are told it was cut.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/history_checks.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace dovaraze {

class HistoryStatements;

// What a restoration made so far, of each kind, and what it could not make: what its row holds,
// and what the restorer tells as it goes and takes up again after a stop.
struct RestorationTally {
    int roles = 0;
    int channels = 0;
    int emojis = 0;
    int stickers = 0;
    int positions = 0;  // channels and categories put in their places
    bool icon = false;
    std::vector<std::string> failures;  // "role gamma: <why>", one line each
    // Whether it changed anything in the guild.
    bool made_anything() const { return roles + channels + emojis + stickers + positions > 0 || icon; }
};

namespace history_rows {

struct Restoration {
    Snowflake guild_id = 0;
    Snowflake who = 0;    // who confirmed it
    Snowflake owner = 0;  // the guild's owner when it was confirmed
    // The backup it confirmed: its version, and when that one's snapshot was read.
    std::int64_t version_id = 0;
    double version_read_at = 0;
    // Its message, edited with its end.
    Snowflake channel_id = 0;
    Snowflake message_id = 0;
    // The command it was confirmed with ("restore", "recover"): the texts its message is written in.
    std::string texts;
    // The stage it has reached (its name).
    std::string stage;
    double confirmed_at = 0;
    std::optional<double> ended_at;
    // What it made so far, and what it could not.
    RestorationTally tally;
    // Once it has ended (or was cut): what its message shows of it, committed before it is shown,
    // and shown again by a start that finds it not shown yet (no moment it ended).
    std::string shown_title;
    std::string shown_text;
    std::uint32_t shown_color = 0;
};

}  // namespace history_rows

namespace restorations_table {

extern const char* const kSchema;
// Each row as it is now (one a guild), inside the transaction open.
void write(HistoryStatements& sql, const std::vector<history_rows::Restoration>& rows);
// The restorations not ended, as a start at `now` reads them. A row that fails the history's checks
// is left out and told; failures that are no list of texts are told, and the rest of the row read.
std::vector<history_rows::Restoration> load_open(SQLite::Database& db, double now,
                                                 const history_checks::LeftOut& left_out);

}  // namespace restorations_table
}  // namespace dovaraze
