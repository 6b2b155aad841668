// Time stamps as text: the ISO 8601 forms Discord, the journals and the backups use, the compact
// form in file names, Discord's own mark for a moment in a message. Every place that writes or
// reads a time as text goes through here, as does every moment kept as wall seconds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace host {

using TimePoint = std::chrono::system_clock::time_point;

// The instant `seconds` after the epoch: a moment kept as wall seconds (the clock's time(), what
// the bot's history holds). A number past what the system clock holds (infinity, 1e300) is the
// farthest instant it holds on that side; NaN is the epoch.
TimePoint time_point_at(double seconds);

// Whether the microseconds are written when the instant falls on a whole second.
enum class Fraction { when_nonzero, always };

// "2026-01-01T12:00:00.123000+00:00": always UTC, microseconds only when non-zero unless
// `fraction` says always (as Discord writes its own time stamps).
std::string format_iso8601(TimePoint when, Fraction fraction = Fraction::when_nonzero);
// "2026-01-01T13:00:00.123000": the process's local time, without an offset, microseconds only
// when non-zero.
std::string format_local_iso8601(TimePoint when);
// Reads what format_local_iso8601 writes, as the process's local time; none for anything else.
std::optional<TimePoint> try_parse_local_iso8601(std::string_view text);
// "2026-01-01 13:00:00": the process's local time to the second, as people read it.
std::string format_local_datetime(TimePoint when);
// "20260101T120000Z": UTC to the second, for file names.
std::string format_compact_utc(TimePoint when);
// "20260101T120000.123456Z": UTC to the microsecond, for file names that must tell apart moments
// within a second.
std::string format_compact_utc_micros(TimePoint when);
// Reads what the two above write; none for anything else.
std::optional<TimePoint> try_parse_compact_utc(std::string_view text);

// "<t:1767268800:f>": the moment, to the second, as Discord shows it to each reader in their own
// time; `style` is Discord's letter for the form ('f' the date and time, 'T' the time).
std::string format_discord_time(TimePoint when, char style);

// "Thu, 17 Dec 2026 18:25:00 GMT": an HTTP date (the Date header), to the second.
std::string format_http_date(TimePoint when);
// Reads what it writes; none for anything else.
std::optional<TimePoint> try_parse_http_date(std::string_view text);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction][Z|+HH:MM|-HH:MM]" (no offset: UTC); digits past the
// sixth of the fraction are dropped. Fields past their range carry over as the C library's timegm
// does ("24:00:00" is the next day's midnight). An instant the system clock cannot hold (before
// 1677-09-21T00:12:43.145225Z or after 2262-04-11T23:47:16.854775Z) is not read either. Throws
// std::invalid_argument.
TimePoint parse_iso8601(std::string_view text);
// The same; none for text it cannot read.
std::optional<TimePoint> try_parse_iso8601(std::string_view text);

}  // namespace host
