// Snowflake times and the ISO 8601 text Discord uses for time stamps.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/json.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace host {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::uint64_t discord_epoch_ms = 1420070400000ULL;

// When the object with this id was created (millisecond precision).
TimePoint snowflake_time(Snowflake id);
// The smallest (or, with `high`, the largest) snowflake of the given time.
Snowflake time_snowflake(TimePoint when, bool high = false);

// "2026-01-01T12:00:00.123000+00:00": microseconds only when non-zero, always UTC.
std::string format_iso8601(TimePoint when);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction][Z|+HH:MM|-HH:MM]"; throws std::invalid_argument.
TimePoint parse_iso8601(std::string_view text);

// Snowflakes arrive as decimal strings (and sometimes as numbers).
Snowflake to_snowflake(const json& value);
std::optional<Snowflake> opt_snowflake(const json& object, const char* key);
std::string snowflake_text(Snowflake id);

// "data:image/png;base64,..." for image uploads; the type comes from the bytes' signature.
std::string image_data_uri(std::string_view bytes);
std::string base64_encode(std::string_view bytes);

}  // namespace host
