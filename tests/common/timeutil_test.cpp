/*
 * Checks conversion between time points and ISO 8601 text, the difference of two times in seconds,
 * and integer parsing by Python's rules. Expected times are built from calendar fields by one
 * helper, so that the parser and the formatter are each judged on their own before a round trip
 * joins them. Malformed input must give an empty optional.
 */
#include "tavrin/common/timeutil.h"

#include <gtest/gtest.h>

#include <regex>

namespace tavrin::timeutil {
namespace {

using namespace std::chrono;

// Builds a UTC time from calendar fields. The date is converted to microseconds before the rest is
// added, so the fraction is kept.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return time_point_cast<microseconds>(sys_days{year{y} / month{mo} / day{d}}) + hours{h} + minutes{mi} +
         seconds{s} + microseconds{us};
}

TEST(FormatIso, MicrosecondsOnlyWhenNonZero) {
  EXPECT_EQ(format_iso(at(2024, 1, 2, 3, 4, 5)), "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(format_iso(at(2024, 1, 2, 3, 4, 5, 123456)), "2024-01-02T03:04:05.123456+00:00");
  EXPECT_EQ(format_iso(at(2024, 1, 2, 3, 4, 5, 7)), "2024-01-02T03:04:05.000007+00:00");
  EXPECT_EQ(format_iso(at(1970, 1, 1, 0, 0, 0)), "1970-01-01T00:00:00+00:00");
  // Half a second before the epoch is a negative count, so the formatter has to round down to the
  // whole second: -0.5 s is second -1 plus 500000 microseconds.
  EXPECT_EQ(format_iso(at(1969, 12, 31, 23, 59, 59, 500000)), "1969-12-31T23:59:59.500000+00:00");
}

TEST(FormatIso, NowHasTheForm) {
  // The fraction is optional because it is left out when the microseconds happen to be zero.
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
  EXPECT_TRUE(std::regex_match(utc_now_iso(), form)) << utc_now_iso();
}

TEST(ParseIso, PublisherFormAndZ) {
  const auto t = at(2024, 1, 2, 3, 4, 5, 123456);
  EXPECT_EQ(parse_iso("2024-01-02T03:04:05.123456+00:00"), t);
  EXPECT_EQ(parse_iso("2024-01-02T03:04:05.123456Z"), t);
  EXPECT_EQ(parse_iso("2024-01-02T03:04:05+00:00"), at(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(parse_iso("2024-01-02T03:04:05Z"), at(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(parse_iso(format_iso(t)), t);
}

TEST(ParseIso, OffsetsAndVariants) {
  // The offset is subtracted to reach UTC: 08:34:05 minus 5:30 is 03:04:05. With -01 an hour is
  // added instead.
  EXPECT_EQ(parse_iso("2024-01-02T08:34:05+05:30"), at(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(parse_iso("2024-01-02T08:34:05+0530"), at(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(parse_iso("2024-01-02T02:04:05-01"), at(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(parse_iso("2024-01-02 03:04:05.1"), at(2024, 1, 2, 3, 4, 5, 100000));
  EXPECT_EQ(parse_iso("2024-01-02T03:04:05,5"), at(2024, 1, 2, 3, 4, 5, 500000));
  // Digits past the sixth are cut off and not rounded, which would give 123457.
  EXPECT_EQ(parse_iso("2024-01-02T03:04:05.1234567"), at(2024, 1, 2, 3, 4, 5, 123456));
  EXPECT_EQ(parse_iso("2024-01-02"), at(2024, 1, 2, 0, 0, 0));
  EXPECT_EQ(parse_iso("20240102T030405"), at(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(parse_iso("2024-01-02T03"), at(2024, 1, 2, 3, 0, 0));
  EXPECT_EQ(parse_iso("2024-01-02T0304"), at(2024, 1, 2, 3, 4, 0));
  const auto zoned = parse_iso_full("2024-01-02T03:04:05-02:00");
  ASSERT_TRUE(zoned);
  EXPECT_TRUE(zoned->has_offset);
  EXPECT_EQ(zoned->offset_seconds, -7200);
  const auto naive = parse_iso_full("2024-01-02T03:04:05");
  ASSERT_TRUE(naive);
  // Text without an offset is read as UTC, and the flag is the only sign that none was given.
  EXPECT_FALSE(naive->has_offset);
  EXPECT_EQ(naive->utc, at(2024, 1, 2, 3, 4, 5));
}

TEST(ParseIso, MalformedIsAbsent) {
  for (const char* s : {"", "not a date", "2024-13-01", "2024-02-30", "2024-01-02T24:00:00",
                        "2024-01-02T03:04:05+", "2024-01-02T03:04:05 junk", "2024-1-2", "2024-01-02T03:04:05."}) {
    EXPECT_FALSE(parse_iso(s).has_value()) << s;
  }
}

TEST(SecondsBetween, Fractional) {
  EXPECT_DOUBLE_EQ(seconds_between(at(2024, 1, 1, 0, 0, 0), at(2024, 1, 1, 0, 0, 1, 500000)), 1.5);
  // The sign follows the argument order: an end before the start gives a negative result.
  EXPECT_DOUBLE_EQ(seconds_between(at(2024, 1, 1, 0, 0, 2), at(2024, 1, 1, 0, 0, 1)), -1.0);
}

TEST(ParseInt, LikePythonInt) {
  EXPECT_EQ(parse_int("42"), 42);
  EXPECT_EQ(parse_int("  -7\n"), -7);
  EXPECT_EQ(parse_int("+5"), 5);
  EXPECT_EQ(parse_int("1_000"), 1000);
  EXPECT_EQ(parse_int("007"), 7);
  EXPECT_EQ(parse_int("\xc2\xa0" "12\xe3\x80\x80"), 12);
  EXPECT_EQ(parse_int("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_int("-9223372036854775808"), INT64_MIN);
  // Underscores may only stand singly between digits, and 9223372036854775808, one more than
  // INT64_MAX, is absent and does not wrap round.
  for (const char* s : {"", " ", "1.5", "0x10", "1__0", "_1", "1_", "--1", "+", "9223372036854775808",
                        "12a", "1 2"}) {
    EXPECT_FALSE(parse_int(s).has_value()) << s;
  }
}

}  // namespace
}  // namespace tavrin::timeutil
