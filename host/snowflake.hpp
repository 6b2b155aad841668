// Snowflake ids: their times, and their text in Discord's JSON.
#pragma once
#include "host/async.hpp"
#include "host/json.hpp"
#include "host/time_text.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace host {

inline constexpr std::uint64_t discord_epoch_ms = 1420070400000ULL;

// When the object with this id was created (millisecond precision).
TimePoint snowflake_time(Snowflake id);
// The smallest (or, with `high`, the largest) snowflake of the given time.
Snowflake time_snowflake(TimePoint when, bool high = false);

// Snowflakes arrive as decimal strings (and sometimes as numbers).
Snowflake to_snowflake(const json& value);
std::optional<Snowflake> opt_snowflake(const json& object, const char* key);
std::string snowflake_text(Snowflake id);

// "data:image/png;base64,..." for image uploads; the type comes from the bytes' signature.
std::string image_data_uri(std::string_view bytes);

}  // namespace host
