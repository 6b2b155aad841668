// What every row the start reads from the history is held to, as the import of the files of before
// holds the entries it reads: ids whole numbers above 0, moments finite, not before the epoch and
// not ahead of the start (but for the clock's small skew), sizes bounded before anything is
// allocated for them. A row the bot never wrote (damaged, or forged) fails them and is left out.
#pragma once
#include "host/models/base.hpp"

#include <cstdint>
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
// The largest backup document a version may hold: far above the largest guild's (a few MB, its
// icon included), far below what a start can afford to allocate for a forged size.
inline constexpr std::int64_t kMostDocumentBytes = std::int64_t{64} << 20;

// An id (0 too when `zero_too`).
Snowflake id(const SQLite::Column& column, bool zero_too = false);
// An id, or none for NULL.
std::optional<Snowflake> id_or_none(const SQLite::Column& column);
// A moment of the bot's clock, at or before `now` (but for the skew).
double moment(const SQLite::Column& column, double now);
std::optional<double> moment_or_none(const SQLite::Column& column, double now);
// 0 or 1.
bool flag(const SQLite::Column& column);
std::string text(const SQLite::Column& column);
// A document's size: 0 to kMostDocumentBytes.
std::int64_t document_size(const SQLite::Column& column);

}  // namespace dovaraze::history_checks
