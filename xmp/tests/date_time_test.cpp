/*
 * Covers the two halves of date handling: parse_xmp_date, which splits text into fields by form
 * alone, and make_local_date_time, which accepts only real dates that fit a signed 64-bit
 * nanosecond count. A value can pass the first and fail the second, so code that reads dates needs
 * both.
 */
#include "xmp/date_time.hpp"

#include <gtest/gtest.h>

namespace tavo::xmp {
namespace {

// The fields are wide and signed so that rows can hold values far outside any calendar.
struct Parts {
    std::int64_t y, mo, d, h, mi, s, ns;
    const char* expected;  // nullptr: invalid
};

TEST(LocalDateTime, BuildsOnlyValidDatesAndTimes) {
    // The outer limits come from the 64-bit count. Its maximum, 9,223,372,036,854,775,807 ns after
    // 1970, is 2262-04-11T23:47:16.854775807, and one nanosecond more is refused. The minimum
    // falls in 1677 in the same way. In the leap-second row, 1,500,000,000 ns on top of 23:59:59
    // rolls over into the next year at half a second.
    const Parts cases[] = {
        {2023, 8, 15, 12, 0, 0, 0, "2023-08-15T12:00:00"},
        {2023, 8, 15, 12, 0, 0, 250'000'000, "2023-08-15T12:00:00.250"},
        {2024, 2, 29, 23, 59, 59, 999'999'999, "2024-02-29T23:59:59.999999999"},
        {2023, 2, 29, 0, 0, 0, 0, nullptr},
        {2023, 13, 1, 0, 0, 0, 0, nullptr},
        {2023, 0, 1, 0, 0, 0, 0, nullptr},
        {2023, 4, 31, 0, 0, 0, 0, nullptr},
        {2023, 8, 0, 0, 0, 0, 0, nullptr},
        {2023, 8, 15, 24, 0, 0, 0, nullptr},
        {2023, 8, 15, 12, 60, 0, 0, nullptr},
        {2023, 8, 15, 12, 0, 60, 0, nullptr},
        {2023, 8, 15, 12, 0, 58, 1'000'000'000, nullptr},
        // A leap second: second 59 may carry up to 1,999,999,999 ns.
        {2016, 12, 31, 23, 59, 59, 1'500'000'000, "2017-01-01T00:00:00.500"},
        {2016, 12, 31, 23, 59, 59, 2'000'000'000, nullptr},
        // Only what a nanosecond count since 1970 can hold.
        {4010, 6, 9, 20, 9, 27, 0, nullptr},
        {2262, 4, 11, 23, 47, 16, 854'775'807, "2262-04-11T23:47:16.854775807"},
        {2262, 4, 11, 23, 47, 16, 854'775'808, nullptr},
        {1677, 9, 21, 0, 12, 43, 145'224'192, "1677-09-21T00:12:43.145224192"},
        {1677, 9, 21, 0, 12, 42, 0, nullptr},
        {32767, 12, 31, 23, 59, 59, 0, nullptr},
        {-32767, 1, 1, 0, 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        auto t = make_local_date_time(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns);
        if (c.expected) {
            ASSERT_TRUE(t.has_value()) << c.expected;
            // A zero fraction is left out; the others here print as three digits or nine, as many
            // as the value needs.
            EXPECT_EQ(format_local_date_time(*t), c.expected);
        } else {
            EXPECT_FALSE(t.has_value()) << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":"
                                        << c.mi << ":" << c.s << "." << c.ns;
        }
    }
}

TEST(XmpDate, ReadsTheXmpDateForms) {
    struct Case {
        const char* text;
        bool ok, has_date, has_time;
        std::int64_t y, mo, d, h, mi, s, ns;
        // The sign of the offset. "Z" gives 0, just like text without a zone, so the two cannot be
        // told apart by this field.
        int zone_sign;
    };
    // Only the form is checked, so month 13 and hour 25 pass through unchanged. Parts that are not
    // given stay 0, as the day does in "2023-08". Digits beyond the ninth are cut, not rounded:
    // .1234567891 becomes 123,456,789 ns. Hours need minutes, and the separator must be "T".
    const Case cases[] = {
        {"2023-08-15T12:30:05", true, true, true, 2023, 8, 15, 12, 30, 5, 0, 0},
        {"2023-08-15T12:30", true, true, true, 2023, 8, 15, 12, 30, 0, 0, 0},
        {"2023-08-15T12:30:05.25", true, true, true, 2023, 8, 15, 12, 30, 5, 250'000'000, 0},
        {"2023-08-15T12:30:05.1234567891", true, true, true, 2023, 8, 15, 12, 30, 5, 123'456'789,
         0},
        {"2023-08-15T12:30:05+02:00", true, true, true, 2023, 8, 15, 12, 30, 5, 0, 1},
        {"2023-08-15T12:30:05-05:30", true, true, true, 2023, 8, 15, 12, 30, 5, 0, -1},
        {"2023-08-15T12:30:05Z", true, true, true, 2023, 8, 15, 12, 30, 5, 0, 0},
        {"2023-08-15", true, true, false, 2023, 8, 15, 0, 0, 0, 0, 0},
        {"2023-08", true, true, false, 2023, 8, 0, 0, 0, 0, 0, 0},
        {"2023", true, true, false, 2023, 0, 0, 0, 0, 0, 0, 0},
        {"T12:30:05", true, false, true, 0, 0, 0, 12, 30, 5, 0, 0},
        {"2023-13-45T25:61:61", true, true, true, 2023, 13, 45, 25, 61, 61, 0, 0},
        {"", false, false, false, 0, 0, 0, 0, 0, 0, 0, 0},
        {"yesterday", false, false, false, 0, 0, 0, 0, 0, 0, 0, 0},
        {"2023-08-15 12:30:05", false, false, false, 0, 0, 0, 0, 0, 0, 0, 0},
        {"2023-08-15T12", false, false, false, 0, 0, 0, 0, 0, 0, 0, 0},
        {"2023-08-15T12:30:05x", false, false, false, 0, 0, 0, 0, 0, 0, 0, 0},
        {"2023:08:15 12:30:05", false, false, false, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto p = parse_xmp_date(c.text);
        ASSERT_EQ(p.has_value(), c.ok) << c.text;
        // A refused text has no fields to compare, and p must not be dereferenced.
        if (!c.ok) continue;
        EXPECT_EQ(p->has_date, c.has_date) << c.text;
        EXPECT_EQ(p->has_time, c.has_time) << c.text;
        // Compares the seven fields as one tuple, so a mismatch in one of them fails the row.
        EXPECT_EQ(std::tie(p->year, p->month, p->day, p->hour, p->minute, p->second, p->nanosecond),
                  std::tie(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns))
            << c.text;
        EXPECT_EQ(p->zone_sign, c.zone_sign) << c.text;
    }
}

}  // namespace
}  // namespace tavo::xmp
