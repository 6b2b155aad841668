/*
 * Converts between snowflake ids, times and JSON values, and wraps image bytes as data URIs. An id
 * holds milliseconds since discord_epoch_ms above its low 22 bits, so both time functions shift by
 * 22.
 */
#include "host/snowflake.hpp"

#include "host/base64.hpp"

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

namespace host {

TimePoint snowflake_time(Snowflake id) {
    std::uint64_t ms = (id >> 22) + discord_epoch_ms;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

Snowflake time_snowflake(TimePoint when, bool high) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // Times at or before the epoch clamp to 0, since the unsigned subtraction would wrap. One
    // millisecond after it gives 4194304, or 8388607 with `high`, which fills the low 22 bits.
    std::uint64_t rel = ms > static_cast<long long>(discord_epoch_ms) ? ms - discord_epoch_ms : 0;
    return (rel << 22) + (high ? (std::uint64_t{1} << 22) - 1 : 0);
}

Snowflake to_snowflake(const json& value) {
    // Tested before the signed case so that ids above the signed 64-bit maximum come through
    // whole.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // Ids are never negative; a negative one is no id at all.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<Snowflake>(value.get<std::int64_t>());
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        Snowflake out = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The end check rejects trailing characters such as "12a"; empty and overflowing text sets
        // ec.
        if (ec != std::errc() || ptr != s.data() + s.size())
            throw std::invalid_argument("bad snowflake: " + s);
        return out;
    }
    throw std::invalid_argument("bad snowflake: " + value.dump());
}

std::optional<Snowflake> opt_snowflake(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    // Only an absent or null key gives none; a malformed id still throws from to_snowflake.
    if (it == object.end() || it->is_null()) return std::nullopt;
    return to_snowflake(*it);
}

std::string snowflake_text(Snowflake id) { return std::to_string(id); }

std::string image_data_uri(std::string_view b) {
    // PNG is also the fallback for bytes no signature below matches.
    const char* mime = "image/png";
    if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF")
        mime = "image/jpeg";
    else if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a"))
        mime = "image/gif";
    else if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP")
        mime = "image/webp";
    return fmt::format("data:{};base64,{}", mime, base64_encode(b));
}

}  // namespace host
