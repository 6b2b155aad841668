#include "host/time_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

using namespace host;

namespace {

TimePoint at(long long epoch_seconds, long long micros = 0) {
    return TimePoint(std::chrono::seconds(epoch_seconds)) + std::chrono::microseconds(micros);
}

// The tests pin the process's zone so that local time has a known offset, and put it back.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST(TimeText, FormatsUtcWithAFractionOnlyWhenThereIsOne) {
    struct Case {
        TimePoint when;
        const char* text;
        const char* always;
    };
    const Case cases[] = {
        {at(1767268800), "2026-01-01T12:00:00+00:00", "2026-01-01T12:00:00.000000+00:00"},
        {at(1767268800, 123000), "2026-01-01T12:00:00.123000+00:00", "2026-01-01T12:00:00.123000+00:00"},
        {at(1767268800, 1), "2026-01-01T12:00:00.000001+00:00", "2026-01-01T12:00:00.000001+00:00"},
        {at(0), "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00.000000+00:00"},
        // Before 1970 the fraction still counts forwards from the whole second before.
        {at(-1, 250000), "1969-12-31T23:59:59.250000+00:00", "1969-12-31T23:59:59.250000+00:00"},
        {at(951782400), "2000-02-29T00:00:00+00:00", "2000-02-29T00:00:00.000000+00:00"},
        {at(1420070400), "2015-01-01T00:00:00+00:00", "2015-01-01T00:00:00.000000+00:00"},
        // Below a microsecond is cut, never rounded up into the next second.
        {at(1767268799) + std::chrono::nanoseconds(999'999'999), "2026-01-01T11:59:59.999999+00:00",
         "2026-01-01T11:59:59.999999+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_iso8601(c.when), c.text);
        EXPECT_EQ(format_iso8601(c.when, Fraction::always), c.always);
    }
}

TEST(TimeText, FormatsLocalTimeWithoutOffsetAndTheCompactUtcStamp) {
    ZoneScope zone("UTC-2");  // POSIX sign: two hours ahead of UTC
    EXPECT_EQ(format_local_iso8601(at(1767268800)), "2026-01-01T14:00:00");
    EXPECT_EQ(format_local_iso8601(at(1767268800, 120)), "2026-01-01T14:00:00.000120");
    EXPECT_EQ(format_local_iso8601(at(1767304799, 999999)), "2026-01-01T23:59:59.999999");
    EXPECT_EQ(format_local_iso8601(at(1767308400)), "2026-01-02T01:00:00");
    // The reader's form drops the fraction, never rounding into the next second.
    EXPECT_EQ(format_local_datetime(at(1767268800)), "2026-01-01 14:00:00");
    EXPECT_EQ(format_local_datetime(at(1767304799, 999999)), "2026-01-01 23:59:59");
    // The stamp is UTC whatever the zone.
    EXPECT_EQ(format_compact_utc(at(1767268800, 999999)), "20260101T120000Z");
    EXPECT_EQ(format_compact_utc(at(1772323199)), "20260228T235959Z");
    EXPECT_EQ(format_compact_utc_micros(at(1767268800, 5)), "20260101T120000.000005Z");
}

// The compact stamps read back to the instant they were written from; anything else is refused.
TEST(TimeText, CompactStampsReadBack) {
    for (const TimePoint when : {at(1767268800), at(1767268800, 5), at(1772323199, 999999)}) {
        EXPECT_EQ(try_parse_compact_utc(format_compact_utc_micros(when)), when);
        EXPECT_EQ(try_parse_compact_utc(format_compact_utc(when)),
                  std::chrono::floor<std::chrono::seconds>(when));
    }
    for (const char* bad : {"", "20260101T120000", "20260101 120000Z", "20260101T120000.5Z", "2026010xT120000Z",
                            "20260101T120000.123456Zx", "20260101T120000.1234567Z"})
        EXPECT_EQ(try_parse_compact_utc(bad), std::nullopt) << bad;
}

TEST(TimeText, ParsesTheIsoFormsDiscordAndThePeopleWrite) {
    struct Case {
        const char* text;
        TimePoint when;
    };
    const Case cases[] = {
        {"2026-01-01T12:00:00", at(1767268800)},
        {"2026-01-01T12:00:00Z", at(1767268800)},
        {"2026-01-01t12:00:00z", at(1767268800)},
        {"2026-01-01T12:00:00+00:00", at(1767268800)},
        {"2026-01-01T12:00:00.123+00:00", at(1767268800, 123000)},
        {"2026-01-01T12:00:00.000001Z", at(1767268800, 1)},
        {"2026-01-01T12:00:00.1234569Z", at(1767268800, 123456)},  // past six digits: cut
        {"2026-01-01T12:00:00.Z", at(1767268800)},
        {"2026-01-01T14:30:00+02:30", at(1767268800)},
        {"2026-01-01T09:00:00-03:00", at(1767268800)},
        {"2024-02-29T00:00:00Z", at(1709164800)},
        {"1969-12-31T23:59:59.5Z", at(-1, 500000)},
        // Past their range, fields carry over as timegm's do.
        {"2025-13-01T00:00:00Z", at(1767225600)},
        {"2026-02-29T00:00:00Z", at(1772323200)},
        {"2025-12-31T24:00:00Z", at(1767225600)},
        {"2026-01-01T00:00:60Z", at(1767225660)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_iso8601(c.text), c.when);
        EXPECT_EQ(try_parse_iso8601(c.text), c.when);
    }
}

TEST(TimeText, RefusesTextItCannotRead) {
    for (const char* text : {"", "2026", "2026-01-01", "2026-01-01T12:00", "2026-01-01T12:00:0x",
                             "２026-01-01T12:00:00", "2026-01-01T12:00:00 ", "2026-01-01T12:00:00+01",
                             "2026-01-01T12:00:00+0100", "2026-01-01T12:00:00+01:00junk", "2026-01-01T12:00:00.5Zz",
                             "2026-1-1T12:00:00Z"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(try_parse_iso8601(text), std::nullopt);
        EXPECT_THROW(parse_iso8601(text), std::invalid_argument);
    }
    try {
        parse_iso8601("nonsense");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "bad ISO time: nonsense");
    }
}

// The system clock counts 64-bit nanoseconds, which reach from 1677 to 2262: a time outside that
// span (a gateway payload may carry one) is refused, never wrapped round.
TEST(TimeText, TimesTheClockCannotHoldAreRefused) {
    using std::chrono::microseconds;
    const TimePoint last(microseconds(9'223'372'036'854'775));
    const TimePoint first(microseconds(-9'223'372'036'854'775));
    struct Case {
        const char* text;
        std::optional<TimePoint> when;
    };
    const Case cases[] = {
        {"2262-04-11T23:47:16.854775Z", last},
        {"2262-04-12T01:47:16.854775+02:00", last},
        {"1677-09-21T00:12:43.145225Z", first},
        {"2262-04-11T23:47:16.854776Z", std::nullopt},
        {"2262-04-11T22:47:17-01:00", std::nullopt},
        {"2262-04-11T23:46:76.9Z", std::nullopt},  // carried over past the end
        {"2262-04-12T00:00:00Z", std::nullopt},
        {"8025-01-01T00:00:00", std::nullopt},
        {"9999-12-31T23:59:59.999999+00:00", std::nullopt},
        {"1677-09-21T00:12:43.145224Z", std::nullopt},
        {"0000-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(try_parse_iso8601(c.text), c.when);
        if (c.when)
            EXPECT_EQ(parse_iso8601(c.text), *c.when);
        else
            EXPECT_THROW(parse_iso8601(c.text), std::invalid_argument);
    }
}

TEST(TimeText, WhatItWritesItReadsBack) {
    for (TimePoint when : {at(1767268800), at(1767268800, 999999), at(1420070400, 1), at(-86400 * 365, 42),
                           at(4102444799, 500000)}) {
        EXPECT_EQ(parse_iso8601(format_iso8601(when)), when);
        EXPECT_EQ(parse_iso8601(format_iso8601(when, Fraction::always)), when);
    }
    // The fraction is microseconds: finer parts do not survive the trip.
    EXPECT_EQ(parse_iso8601(format_iso8601(at(1767268800) + std::chrono::nanoseconds(1500))), at(1767268800, 1));
}

// An HTTP date, as Discord's answers carry it: to the second; anything else, or a day there is
// not, is no date.
TEST(TimeText, HttpDatesAreWrittenAndReadToTheSecond) {
    EXPECT_EQ(format_http_date(at(1767268800, 999999)), "Thu, 01 Jan 2026 12:00:00 GMT");
    EXPECT_EQ(try_parse_http_date("Thu, 01 Jan 2026 12:00:00 GMT"), at(1767268800));
    for (TimePoint when : {at(1420070400), at(4102444799), at(951782400)})
        EXPECT_EQ(try_parse_http_date(format_http_date(when)), when);
    for (const char* text : {"Thu, 01 Jan 2026 12:00:00 UTC", "Thu, 31 Feb 2026 12:00:00 GMT",
                             "Thu, 01 Foo 2026 12:00:00 GMT", "Thu, 01 Jan 2026 25:00:00 GMT", "", "2026-01-01T12:00:00Z"})
        EXPECT_EQ(try_parse_http_date(text), std::nullopt) << text;
}

// A moment kept as wall seconds is the instant it names, to the microsecond; Discord's mark for it
// in a message names its second.
TEST(TimeText, WallSecondsAndDiscordsMarkNameTheSameMoment) {
    // A double holds today's seconds to a fraction of a microsecond, not to the nanosecond.
    EXPECT_LT(std::chrono::abs(time_point_at(1767268800.25) - at(1767268800, 250000)), std::chrono::microseconds(1));
    EXPECT_EQ(time_point_at(0), at(0));
    EXPECT_EQ(format_discord_time(time_point_at(1767268800.75), 'f'), "<t:1767268800:f>");
    EXPECT_EQ(format_discord_time(at(1767268800), 'T'), "<t:1767268800:T>");
}

// A number no moment is (infinity, 1e300, NaN: a damaged row, a forged file) converts to the
// farthest instant the clock holds on its side, or the epoch for NaN, and each writes as a time:
// never a conversion out of range.
TEST(TimeText, WallSecondsPastWhatTheClockHoldsStayWithinIt) {
    const TimePoint last = TimePoint::max();
    const TimePoint first = TimePoint::min();
    const TimePoint late = time_point_at(4102444800.0);  // 2100
    const TimePoint early = time_point_at(-4102444800.0);
    struct Case {
        const char* name;
        double seconds;
        bool ahead;  // past 2100, or before 1840
    };
    const Case cases[] = {
        {"infinity", std::numeric_limits<double>::infinity(), true},
        {"1e300", 1e300, true},
        {"the largest double", std::numeric_limits<double>::max(), true},
        {"minus infinity", -std::numeric_limits<double>::infinity(), false},
        {"-1e300", -1e300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TimePoint when = time_point_at(c.seconds);
        if (c.ahead) {
            EXPECT_GT(when, late);
            EXPECT_LE(when, last);
        } else {
            EXPECT_LT(when, early);
            EXPECT_GE(when, first);
        }
        EXPECT_FALSE(format_iso8601(when).empty());
    }
    EXPECT_EQ(time_point_at(std::numeric_limits<double>::quiet_NaN()), at(0));
}

// What format_local_iso8601 writes reads back as the same instant in the process's zone, and
// nothing else does: an offset, an hour the zone's clocks skip, a field past its range.
TEST(TimeText, LocalTimesReadBackInTheProcesssZone) {
    ZoneScope zone("Europe/Berlin");
    for (TimePoint when : {at(1767268800), at(1767268800, 123456), at(1782900000, 1)})
        EXPECT_EQ(try_parse_local_iso8601(format_local_iso8601(when)), when);
    EXPECT_EQ(try_parse_local_iso8601("2026-01-01T13:00:00"), at(1767268800));
    for (const char* text : {"2026-01-01T13:00:00Z", "2026-01-01T13:00:00+01:00", "2026-03-29T02:30:00",
                             "2026-01-01T25:00:00", "2026-01-01", "not a time"})
        EXPECT_EQ(try_parse_local_iso8601(text), std::nullopt) << text;
}

}  // namespace
