/*
 * Checks the conversion between instants and RFC 3339 UTC text in both directions, and which clock
 * the now helpers read. Tables pair texts with instants built from calendar fields, and parsed
 * results go back through the formatter for comparison. The clock tests install a settable clock
 * for a scope, nest a second one, and expect each scope's end to bring back the clock before it.
 */
#include "common/time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quillmar {
namespace {

using namespace std::chrono_literals;

// Nothing here checks the fields, so they must form a real date. The cases reach from year 1 to
// 10000, beyond the roughly 292 years either side of 1970 that a 64-bit nanosecond count can hold.
TimePoint at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
             std::int64_t ns = 0) {
  return TimePoint{std::chrono::sys_days{std::chrono::year{y} / mo / d}} + std::chrono::hours{h} +
         std::chrono::minutes{mi} + std::chrono::seconds{s} + Nanos{ns};
}

// The seconds form drops the fraction and does not round: 23:59:59 with 999'999'999 ns stays at
// 23:59:59. The other form pads to nine digits, so 7'000 ns is written .000007000.
TEST(TimeFormat, WritesUtcTextForInstants) {
  struct Case {
    TimePoint instant;
    const char* seconds;
    const char* nanos;
  };
  const Case cases[] = {
      {TimePoint{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000000Z"},
      // Just before the epoch: truncation must go down, not toward zero.
      {TimePoint{} - 1ns, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {at(2024, 2, 29, 13, 5, 9, 7'000), "2024-02-29T13:05:09Z", "2024-02-29T13:05:09.000007000Z"},
      {at(1, 1, 1), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000000Z"},
      {at(9999, 12, 31, 23, 59, 59, 999'999'999), "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59.999999999Z"},
      // No RFC 3339 form exists outside 0001..9999: clamped to the ends.
      {at(1, 1, 1) - 1ns, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000000Z"},
      {at(10000, 1, 1), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(c.instant), c.seconds);
    EXPECT_EQ(format_rfc3339_nanos(c.instant), c.nanos);
  }
}

TEST(TimeClock, NowHelpersReadTheCurrentClock) {
  TestClock clock(at(2030, 6, 1, 8, 0, 0, 123'456'789));
  {
    ScopedClock use(clock);
    EXPECT_EQ(&current_clock(), &clock);
    EXPECT_EQ(now_rfc3339(), "2030-06-01T08:00:00Z");
    EXPECT_EQ(now_rfc3339_nanos(), "2030-06-01T08:00:00.123456789Z");

    // The fraction carries into the seconds: 0.123456789 + 1.9 = 2.023456789.
    clock.advance(1s + 900ms);
    EXPECT_EQ(now_rfc3339_nanos(), "2030-06-01T08:00:02.023456789Z");
    clock.set(at(2031, 1, 1));
    EXPECT_EQ(utc_now(), at(2031, 1, 1));

    TestClock inner(at(2000, 1, 1));
    {
      ScopedClock nested(inner);
      EXPECT_EQ(now_rfc3339(), "2000-01-01T00:00:00Z");
    }
    // The outer clock is back with the time it was last set to, not the system time.
    EXPECT_EQ(now_rfc3339(), "2031-01-01T00:00:00Z");
  }
  EXPECT_EQ(&current_clock(), &system_clock());
}

TEST(TimeClock, SystemClockGivesWellFormedUtcText) {
  const TimePoint before = std::chrono::system_clock::now();
  const TimePoint now = system_clock().now();
  EXPECT_GE(now, before);
  const std::string seconds = now_rfc3339();
  const std::string nanos = now_rfc3339_nanos();
  // 19 characters of date and time plus Z make 20; a point and nine digits bring it to 30.
  ASSERT_EQ(seconds.size(), 20u);
  ASSERT_EQ(nanos.size(), 30u);
  EXPECT_EQ(seconds.back(), 'Z');
  EXPECT_EQ(nanos[19], '.');
  EXPECT_TRUE(parse_rfc3339(seconds).has_value());
  EXPECT_TRUE(parse_rfc3339(nanos).has_value());
}

TEST(TimeParse, AcceptsDateTimesAndFoldsOffsets) {
  struct Case {
    const char* text;
    TimePoint expected;
  };
  const Case cases[] = {
      {"1985-04-12T23:20:50.52Z", at(1985, 4, 12, 23, 20, 50, 520'000'000)},
      {"1996-12-19T16:39:57-08:00", at(1996, 12, 20, 0, 39, 57)},
      {"1937-01-01T12:00:27.87+00:20", at(1937, 1, 1, 11, 40, 27, 870'000'000)},
      {"2024-03-01t05:00:00+05:30", at(2024, 2, 29, 23, 30, 0)},
      {"2021-06-30T10:11:12.123456789z", at(2021, 6, 30, 10, 11, 12, 123'456'789)},
      {"2021-06-30T10:11:12.5-00:00", at(2021, 6, 30, 10, 11, 12, 500'000'000)},
      {"2000-02-29T00:00:00Z", at(2000, 2, 29)},
      {"0001-01-01T00:00:00Z", at(1, 1, 1)},
      {"9999-12-31T23:59:59.999999999Z", at(9999, 12, 31, 23, 59, 59, 999'999'999)},
      {"1969-12-31T23:59:59.999999999Z", TimePoint{} - 1ns},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(format_rfc3339_nanos(*parsed), format_rfc3339_nanos(c.expected)) << c.text;
    // Compared as instants too, since the formatter clamps outside years 0001 to 9999 and equal
    // text could hide a difference there.
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// Each text breaks one rule of form or range. A fraction needs one to nine digits, an offset needs
// its colon, and second 60 is refused. 1900 has no 29 February because it divides by 100 but not
// by 400, unlike 2000 in the accepted cases.
TEST(TimeParse, RejectsMalformedOrOutOfRangeText) {
  const char* const cases[] = {
      "",
      "1985-04-12",
      "1985-04-12 23:20:50Z",
      "1985-04-12T23:20:50",
      "1985-04-12T23:20:50.Z",
      "1985-04-12T23:20:50.1234567891Z",
      "1985-04-12T23:20:50ZZ",
      " 1985-04-12T23:20:50Z",
      "1985-04-12T23:20:50Z ",
      "85-04-12T23:20:50Z",
      "1985-4-12T23:20:50Z",
      "1985/04/12T23:20:50Z",
      "198a-04-12T23:20:50Z",
      "+1985-04-12T23:20:50Z",
      "0000-01-01T00:00:00Z",
      "1985-00-12T00:00:00Z",
      "1985-13-12T00:00:00Z",
      "1985-04-00T00:00:00Z",
      "1985-04-31T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "1985-04-12T24:00:00Z",
      "1985-04-12T23:60:00Z",
      "1990-12-31T23:59:60Z",
      "1985-04-12T2:20:50Z",
      "1985-04-12T23:20:50+24:00",
      "1985-04-12T23:20:50+05:60",
      "1985-04-12T23:20:50+0530",
      "1985-04-12T23:20:50+05",
      "1985-04-12T23:20:50 +05:00",
      "1985-04-12T23:20:50UTC",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace quillmar
