/*
 * Turns single SQLite columns into checked values. Each reader tests the stored type before the
 * value, since SQLite would otherwise convert on reading (text such as "abc" becomes 0), and
 * throws Refused with the column's name. Under each_row such a throw costs one row, not the whole
 * read.
 */
#include "dovaraze/history/history_checks.hpp"

#include <SQLiteCpp/Column.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>

namespace dovaraze::history_checks {

namespace {

[[noreturn]] void refuse(const char* name, const char* what) { throw Refused(fmt::format("\"{}\" is {}", name, what)); }

[[noreturn]] void refuse(const SQLite::Column& column, const char* what) { refuse(column.getName(), what); }

// Whole numbers pass as well as floats; NULL, text and blobs are refused.
double moment_number(const SQLite::Column& column) {
    if (!column.isFloat() && !column.isInteger()) refuse(column, "not a moment");
    return column.getDouble();
}

}  // namespace

Snowflake id(const SQLite::Column& column, bool zero_too) {
    if (!column.isInteger()) refuse(column, "not an id");
    const std::int64_t value = column.getInt64();
    // Tested while still signed: cast first, -1 would become a huge id that looks valid.
    if (value < 0 || (value == 0 && !zero_too)) refuse(column, "not an id");
    return static_cast<Snowflake>(value);
}

std::optional<Snowflake> id_or_none(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return id(column);
}

double moment(double value, double now, const char* name) {
    // NaN compares false with both bounds, so only the finite test stops it.
    if (!std::isfinite(value) || value < kDiscordEpoch) refuse(name, "not a moment");
    if (value > now + kClockSkewSeconds) refuse(name, "ahead of now");
    return value;
}

double moment(const SQLite::Column& column, double now) { return moment(moment_number(column), now, column.getName()); }

std::optional<double> moment_or_none(const SQLite::Column& column, double now) {
    if (column.isNull()) return std::nullopt;
    return moment(column, now);
}

// Zero is let through before the range test, which would refuse it as before the epoch; NULL is
// still refused.
double moment_or_zero(const SQLite::Column& column, double now) {
    const double value = moment_number(column);
    if (value == 0) return 0;
    return moment(value, now, column.getName());
}

bool flag(const SQLite::Column& column) {
    if (!column.isInteger() || (column.getInt64() != 0 && column.getInt64() != 1)) refuse(column, "not 0 or 1");
    return column.getInt64() != 0;
}

std::string text(const SQLite::Column& column) {
    if (!column.isText()) refuse(column, "not text");
    return column.getString();
}

// `most` itself passes: with 5, 5 is read and 6 refused.
std::int64_t count(const SQLite::Column& column, std::int64_t most) {
    if (!column.isInteger() || column.getInt64() < 0 || column.getInt64() > most) refuse(column, "not a count");
    return column.getInt64();
}

// Checks nothing, as it names rows already refused: a Refused thrown from each_row's handler would
// end the loop.
std::string raw(const SQLite::Column& column) { return column.isNull() ? "NULL" : column.getString(); }

std::int64_t document_size(const SQLite::Column& column) {
    if (!column.isInteger()) refuse(column, "not a size");
    const std::int64_t value = column.getInt64();
    if (value < 0 || value > kMostDocumentBytes) refuse(column, "not a size a backup can have");
    return value;
}

}  // namespace dovaraze::history_checks
