// What the protection is about to make again: each item whose creation a repair or a restoration is
// about to ask Discord for is a row, noted as the request goes out and written beside it (the
// request never waits for it). Its answer is the row of what was made (made after it, for the same
// item), written in the transaction that records the loss it pays; the intent's own row goes later,
// with the guild's next intents or at the next start, so that a creation costs no write of it. A row
// a start finds unanswered is an item whose answer a stop lost: Discord may hold it or not, and it is
// looked for there (among the bot's own creations, by the backed-up id their reasons name) before
// anything goes on, so that nothing is made twice.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/history_checks.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace dovaraze {

class HistoryStatements;

// What kind of item a creation makes: a role, or a channel of one kind.
enum class MadeKind : std::uint8_t { role, category, text_channel, voice_channel, forum };

// The names the history gives them; none for a name of no kind.
const char* made_kind_name(MadeKind kind);
std::optional<MadeKind> made_kind_named(std::string_view name);

namespace history_rows {

// One creation about to be asked for.
struct PendingCreation {
    Snowflake backed_up_id = 0;  // the item it is to stand for
    MadeKind kind = MadeKind::text_channel;
    std::string name;
    double at = 0;           // when it was about to be asked for (the bot's clock)
    Snowflake for_loss = 0;  // the deletion whose loss it is to pay; 0 for a restoration's
};

// A row set (or gone, with no row) for the guild's backed-up item.
struct PendingCreationChange {
    Snowflake guild_id = 0;
    Snowflake backed_up_id = 0;
    std::optional<PendingCreation> row;
};

}  // namespace history_rows

namespace pending_creations_table {

// The table, as the schema makes it (an existing database gains it at its next open).
extern const char* const kSchema;
// The changes in the order they were noted, inside the transaction open.
void write(HistoryStatements& sql, const std::vector<history_rows::PendingCreationChange>& changes);
// Every row no item made since answers, by guild, oldest first (those it answers go), as a start at
// `now` reads them. A row that fails the history's checks is left out and told.
std::map<Snowflake, std::vector<history_rows::PendingCreation>> load(SQLite::Database& db, double now,
                                                               const history_checks::LeftOut& left_out);

}  // namespace pending_creations_table
}  // namespace dovaraze
