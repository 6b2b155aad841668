#include "host/time_text.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>

namespace host {

namespace {

// An instant as whole seconds and the microseconds into that second, both counted forwards, so
// that an instant before 1970 still shows a fraction between 0 and 999999.
struct Split {
    std::time_t seconds;
    long long micros;
};

Split split(TimePoint when) {
    using namespace std::chrono;
    auto us = floor<microseconds>(when.time_since_epoch());
    auto whole = floor<seconds>(us);
    return {static_cast<std::time_t>(whole.count()), (us - whole).count()};
}

std::string fraction_text(long long micros, Fraction fraction) {
    if (micros == 0 && fraction == Fraction::when_nonzero) return {};
    return fmt::format(".{:06}", micros);
}

// A fixed-width field of decimal digits at `pos`; -1 when there is none.
int digits(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos + count > text.size()) return -1;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
        if (digit > 9) return -1;
        value = value * 10 + static_cast<int>(digit);
    }
    return value;
}

}  // namespace

TimePoint time_point_at(double seconds) {
    // Within what the system clock holds, a little short of its ends: a number past them (1e300,
    // infinity) would be undefined behaviour to convert, and NaN names no moment at all.
    static const double kFarthest = std::chrono::duration<double>(TimePoint::duration::max()).count() * 0.999;
    const double held = std::isnan(seconds) ? 0.0 : std::clamp(seconds, -kFarthest, kFarthest);
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(held)));
}

std::string format_discord_time(TimePoint when, char style) {
    return fmt::format("<t:{}:{}>", std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count(),
                       style);
}

std::string format_iso8601(TimePoint when, Fraction fraction) {
    auto [seconds, micros] = split(when);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}+00:00", fmt::gmtime(seconds), fraction_text(micros, fraction));
}

std::string format_local_iso8601(TimePoint when) {
    auto [seconds, micros] = split(when);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}", fmt::localtime(seconds),
                       fraction_text(micros, Fraction::when_nonzero));
}

std::optional<TimePoint> try_parse_local_iso8601(std::string_view text) {
    // Its fields read as UTC's, then taken for the local time they name; only what
    // format_local_iso8601 writes back the same is read (no offset, no hour a change of the local
    // clock skips).
    const std::optional<TimePoint> as_utc = try_parse_iso8601(text);
    if (!as_utc) return std::nullopt;
    const Split fields_of = split(*as_utc);
    std::tm fields{};
    if (!gmtime_r(&fields_of.seconds, &fields)) return std::nullopt;
    fields.tm_isdst = -1;
    const std::time_t local = std::mktime(&fields);
    if (local == static_cast<std::time_t>(-1)) return std::nullopt;
    const TimePoint when = std::chrono::system_clock::from_time_t(local) + std::chrono::microseconds(fields_of.micros);
    if (format_local_iso8601(when) != text) return std::nullopt;
    return when;
}

std::string format_local_datetime(TimePoint when) {
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(split(when).seconds));
}

std::string format_compact_utc(TimePoint when) {
    return fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(split(when).seconds));
}

std::string format_compact_utc_micros(TimePoint when) {
    auto [seconds, micros] = split(when);
    return fmt::format("{:%Y%m%dT%H%M%S}{}Z", fmt::gmtime(seconds), fraction_text(micros, Fraction::always));
}

std::optional<TimePoint> try_parse_compact_utc(std::string_view text) {
    // "YYYYMMDDTHHMMSS", then ".ffffff" or nothing, then "Z": rewritten as the ISO form it stands for.
    if (text.size() < 16 || text[8] != 'T' || text.back() != 'Z') return std::nullopt;
    const std::string_view fraction = text.substr(15, text.size() - 16);
    if (!fraction.empty() && (fraction.size() != 7 || fraction[0] != '.')) return std::nullopt;
    if (digits(text, 0, 8) < 0 || digits(text, 9, 6) < 0 || (!fraction.empty() && digits(fraction, 1, 6) < 0))
        return std::nullopt;
    const std::string iso = fmt::format("{}-{}-{}T{}:{}:{}{}Z", text.substr(0, 4), text.substr(4, 2), text.substr(6, 2),
                                        text.substr(9, 2), text.substr(11, 2), text.substr(13, 2), fraction);
    return try_parse_iso8601(iso);
}

std::optional<TimePoint> try_parse_iso8601(std::string_view text) {
    using namespace std::chrono;
    // The separators between the fields are not checked: only the digits' places are.
    const int yyyy = digits(text, 0, 4), mo = digits(text, 5, 2), dd = digits(text, 8, 2);
    const int hh = digits(text, 11, 2), mi = digits(text, 14, 2), ss = digits(text, 17, 2);
    if ((yyyy | mo | dd | hh | mi | ss) < 0) return std::nullopt;
    std::size_t pos = 19;

    microseconds fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int count = 0;
        long long value = 0;
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++count)
            if (count < 6) value = value * 10 + (text[pos] - '0');
        for (; count < 6; ++count) value *= 10;
        fraction = microseconds{value};
    }

    seconds offset{0};
    if (pos < text.size()) {
        if (text[pos] == 'Z' || text[pos] == 'z') {
            ++pos;
        } else if (text[pos] == '+' || text[pos] == '-') {
            const int offset_hours = digits(text, pos + 1, 2), offset_minutes = digits(text, pos + 4, 2);
            if ((offset_hours | offset_minutes) < 0) return std::nullopt;
            offset = hours{offset_hours} + minutes{offset_minutes};
            if (text[pos] == '-') offset = -offset;
            pos += 6;
        }
    }
    if (pos != text.size()) return std::nullopt;

    // Month 13 is next year's January and day 32 runs into the next month, as with timegm.
    year_month month = year{yyyy} / January + months{mo - 1};
    sys_days date = sys_days{month / 1} + days{dd - 1};
    sys_time<microseconds> instant = date + hours{hh} + minutes{mi} + seconds{ss} + fraction - offset;
    // The one narrowing step, to the system clock's own ticks: 64-bit nanoseconds reach only from
    // 1677 to 2262, and a time outside that span cannot be held, so it is not read.
    constexpr auto earliest = ceil<microseconds>(TimePoint::min().time_since_epoch());
    constexpr auto latest = floor<microseconds>(TimePoint::max().time_since_epoch());
    if (instant.time_since_epoch() < earliest || instant.time_since_epoch() > latest) return std::nullopt;
    return time_point_cast<TimePoint::duration>(instant);
}

TimePoint parse_iso8601(std::string_view text) {
    if (auto when = try_parse_iso8601(text)) return *when;
    throw std::invalid_argument("bad ISO time: " + std::string(text));
}

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string format_http_date(TimePoint when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                       kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::optional<TimePoint> try_parse_http_date(std::string_view text) {
    // "Www, DD Mon YYYY HH:MM:SS GMT", the form every HTTP date is sent in.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (text.substr(8, 3) == kMonths[i]) month = i + 1;
    const int day = digits(text, 5, 2), year = digits(text, 12, 4);
    if (month < 0 || day < 0 || year < 0 || text[7] != ' ' || text[11] != ' ' || text[16] != ' ') return std::nullopt;
    const std::string iso =
        fmt::format("{:04}-{:02}-{:02}T{}Z", year, month, day, text.substr(17, 8));
    const std::optional<TimePoint> when = try_parse_iso8601(iso);
    // Read back as written, or it named no day there is (a 31st of February).
    if (!when || format_http_date(*when).substr(5) != text.substr(5)) return std::nullopt;
    return when;
}

}  // namespace host
