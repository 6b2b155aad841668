// What every row the start reads from the history is held to, as the import of the files of before
// holds the entries it reads: ids whole numbers above 0, moments finite, not before Discord's epoch
// and not ahead of the start (but for the clock's small skew), on a clock Discord's answers
// confirmed, sizes bounded before anything is allocated for them. A row the bot never wrote
// (damaged, or forged) fails them and is left out; no moment that fails them reaches a conversion
// of time.
#pragma once
#include "host/models/base.hpp"

#include <SQLiteCpp/Exception.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace SQLite {
class Column;
}

namespace dovaraze::history_checks {

using host::Snowflake;

// Why a row is left out, naming its column.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How far ahead of the start a moment may be: the loop's clock keeps to Discord's, and a step of
// that correction may put the start a little before what the last run wrote. A moment further
// ahead was never written by the bot.
inline constexpr double kClockSkewSeconds = 300;
// Discord's epoch (2015-01-01T00:00:00Z): nothing the bot keeps a moment of happened before it.
inline constexpr double kDiscordEpoch = 1'420'070'400;
// The largest backup document a version may hold: far above the largest guild's (a few MB, its
// icon included), far below what a start can afford to allocate for a forged size.
inline constexpr std::int64_t kMostDocumentBytes = std::int64_t{64} << 20;

// An id (0 too when `zero_too`).
Snowflake id(const SQLite::Column& column, bool zero_too = false);
// An id, or none for NULL.
std::optional<Snowflake> id_or_none(const SQLite::Column& column);
// A moment of the bot's clock: from Discord's epoch to `now` (but for the skew).
double moment(const SQLite::Column& column, double now);
std::optional<double> moment_or_none(const SQLite::Column& column, double now);
// A moment, or 0 where the row keeps 0 for none (an attacker no repair covered yet, a form read
// from no backup).
double moment_or_zero(const SQLite::Column& column, double now);
// The same of a number read elsewhere (the files of before), `name` naming it.
double moment(double value, double now, const char* name);
// 0 or 1.
bool flag(const SQLite::Column& column);
std::string text(const SQLite::Column& column);
// A whole number from 0 to `most`.
std::int64_t count(const SQLite::Column& column, std::int64_t most);
// A document's size: 0 to kMostDocumentBytes.
std::int64_t document_size(const SQLite::Column& column);

// Told of each row left out: its table, its key (the columns that name it, as they read), and why.
using LeftOut = std::function<void(const char* table, const std::string& key, const std::string& why)>;

// Runs `read` on each row `query` steps to; a row it refuses (any error but SQLite's own) is left
// out and told, and the rest is read. SQLite's own errors (a column the table lacks, damage) go on
// to the start, which tells damage from the rest.
template <class Query, class Read, class Key>
void each_row(Query& query, const char* table, Read read, Key key, const LeftOut& left_out) {
    while (query.executeStep()) {
        try {
            read();
        } catch (const SQLite::Exception&) {
            throw;
        } catch (const std::exception& e) {
            left_out(table, key(), e.what());
        }
    }
}
// A column as its row holds it, for the row's key: "NULL" for none.
std::string raw(const SQLite::Column& column);

}  // namespace dovaraze::history_checks
