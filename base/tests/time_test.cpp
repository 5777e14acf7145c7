/*
 * Pins down the text forms of a timestamp, the parser that reads them back and the arithmetic at
 * both ends of the nanosecond range. A small helper builds the expected instants from calendar
 * fields with chrono, so results are compared with a separate calculation. Most checks run as
 * tables through one loop, which prints the failing input. The tests share no state and can run in
 * any order.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <tuple>

namespace tavo::base {
namespace {

using namespace std::chrono;

// Durations are summed onto midnight UTC with no range check, so callers pass dates a nanosecond
// count can hold. `ns` is the whole fraction: 120'000'000 means .120.
Timestamp at(int y, unsigned m, unsigned d, int h, int mi, int s, long ns = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
           nanoseconds{ns};
}

TEST(TimeTest, WritesEveryForm) {
    const auto t = at(2023, 7, 4, 9, 5, 3, 120'000'000);
    EXPECT_EQ(format_iso(t), "2023-07-04T09:05:03");
    EXPECT_EQ(format_iso_z(t), "2023-07-04T09:05:03Z");
    EXPECT_EQ(format_db(t), "2023-07-04 09:05:03.120");
    EXPECT_EQ(format_db(at(2023, 7, 4, 9, 5, 3)), "2023-07-04 09:05:03");
    // 1'500 ns is not a whole number of microseconds, so nine digits are written, trailing zeros
    // included; 2'000 ns below is exactly 2 microseconds and needs six.
    EXPECT_EQ(format_db(at(2023, 7, 4, 9, 5, 3, 1'500)), "2023-07-04 09:05:03.000001500");
    EXPECT_EQ(format_db(at(2023, 7, 4, 9, 5, 3, 2'000)), "2023-07-04 09:05:03.000002");
    EXPECT_EQ(format_rfc3339(t), "2023-07-04T09:05:03.120+00:00");
    EXPECT_EQ(format_rfc3339(at(1999, 12, 31, 23, 59, 59), true), "1999-12-31T23:59:59Z");
}

TEST(TimeTest, ReadsStoredAndServedForms) {
    struct Case {
        const char* text;
        Timestamp want;
    } cases[] = {
        {"2023-07-04T09:05:03", at(2023, 7, 4, 9, 5, 3)},
        {"2023-07-04 09:05:03", at(2023, 7, 4, 9, 5, 3)},
        {"2023-07-04T09:05:03Z", at(2023, 7, 4, 9, 5, 3)},
        {"2023-07-04 09:05:03.120", at(2023, 7, 4, 9, 5, 3, 120'000'000)},
        {"2023-07-04T09:05:03.000001500+00:00", at(2023, 7, 4, 9, 5, 3, 1'500)},
        {"2023-07-04T11:05:03+02:00", at(2023, 7, 4, 9, 5, 3)},
        {"2023-07-04T04:05:03-05:00", at(2023, 7, 4, 9, 5, 3)},
    };
    for (const auto& c : cases) {
        auto t = parse_timestamp(c.text);
        // Leaves the test on a failed parse, since the next line dereferences the result.
        ASSERT_TRUE(t.ok()) << c.text;
        EXPECT_EQ(*t, c.want) << c.text;
    }
}

TEST(TimeTest, ExactFormsRejectOthers) {
    EXPECT_TRUE(parse_timestamp("2023-07-04T09:05:03", TimeForm::Iso).ok());
    EXPECT_FALSE(parse_timestamp("2023-07-04T09:05:03Z", TimeForm::Iso).ok());
    EXPECT_FALSE(parse_timestamp("2023-07-04 09:05:03", TimeForm::Iso).ok());
    EXPECT_FALSE(parse_timestamp("2023-07-04T09:05:03.5", TimeForm::Iso).ok());
    EXPECT_TRUE(parse_timestamp("2023-07-04T09:05:03Z", TimeForm::IsoZ).ok());
    EXPECT_FALSE(parse_timestamp("2023-07-04T09:05:03", TimeForm::IsoZ).ok());
    // These go through TimeForm::Any, the most lenient form. February 30 has the right shape and
    // fails only the calendar check; 00:12:44+00:01 is 00:11:44 in UTC, just before the earliest
    // instant at 00:12:43.145224192.
    for (const char* bad :
         {"", "2023-07-04", "2023-13-04T09:05:03", "2023-02-30T09:05:03", "2023-07-04T25:05:03",
          "2023-07-04T09:05:03.", "2023-07-04T09:05:03+2", "2023/07/04T09:05:03",
          // years a nanosecond count since 1970 cannot reach
          "8024-06-01T14:03:22", "1000-01-01 00:00:00", "2262-04-11T23:47:17",
          "1677-09-21T00:12:44+00:01"}) {
        EXPECT_FALSE(parse_timestamp(bad).ok()) << bad;
    }
}

TEST(TimeTest, UnixRoundTrip) {
    const auto t = at(2024, 2, 29, 12, 0, 0);
    // Holds because `t` has no fraction: the trip through seconds would drop one.
    EXPECT_EQ(from_unix_seconds(to_unix_seconds(t)), t);
    EXPECT_EQ(to_unix_seconds(at(1970, 1, 1, 0, 0, 1)), 1);
    // A count before 1970 keeps its sign and its half second.
    EXPECT_EQ(to_unix_millis(from_unix_millis(-1500)), -1500);
}

// The ends of what a nanosecond count since 1970 holds, and one step past each.
TEST(TimeTest, CheckedNanosecondsStopsAtTheRange) {
    struct Case {
        std::int64_t days, h, m, s, ns;
        std::optional<std::int64_t> expected;
    };
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const Case cases[] = {
        {0, 0, 0, 1, 5, 1'000'000'005},           {-1, 23, 59, 59, 0, -1'000'000'000},
        {106'751, 23, 47, 16, 854'775'807, kMax}, {106'751, 23, 47, 16, 854'775'808, std::nullopt},
        {-106'752, 0, 12, 43, 145'224'192, kMin}, {-106'752, 0, 12, 43, 145'224'191, std::nullopt},
        {1'200'000, 0, 0, 0, 0, std::nullopt},    {kMax, 0, 0, 0, 0, std::nullopt},
        {kMin, 0, 0, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        // kMax and kMin as day counts would overflow 64 bits as soon as they were turned into
        // hours.
        auto got = checked_nanoseconds(c.days, c.h, c.m, c.s, c.ns);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.days;
            EXPECT_EQ(got->count(), *c.expected) << c.days;
        } else {
            EXPECT_FALSE(got.has_value()) << c.days;
        }
    }
    // Both ends of the range read back as their calendar dates.
    const auto first = civil_time(nanoseconds(kMin));
    // The literal suffixes follow the field types: unsigned month and day, long for the time of
    // day.
    EXPECT_EQ(std::tie(first.year, first.month, first.day, first.hour, first.minute, first.second,
                       first.nanos),
              std::make_tuple(1677, 9u, 21u, 0L, 12L, 43L, 145'224'192L));
    const auto last = civil_time(nanoseconds(kMax));
    EXPECT_EQ(
        std::tie(last.year, last.month, last.day, last.hour, last.minute, last.second, last.nanos),
        std::make_tuple(2262, 4u, 11u, 23L, 47L, 16L, 854'775'807L));
}

}  // namespace
}  // namespace tavo::base
