#pragma once
// ISO-8601 UTC timestamps "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" and Python-int parsing of settings.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::timeutil {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

TimePoint now();
// Microseconds are left out when they are 0.
std::string format_iso(TimePoint t);
std::string utc_now_iso();
// Accepts "+00:00", other "+HH:MM"/"-HH:MM" offsets, "Z", and no offset (taken as UTC); fractions
// of 1 to 6 digits; a space in place of 'T'. Absent on malformed text.
std::optional<TimePoint> parse_iso(std::string_view text);
// Also accepted: a date alone (midnight), the basic forms YYYYMMDD and HHMMSS, an hour alone or
// hours and minutes, a ',' as the fraction point, more than 6 fraction digits (truncated), offsets
// "+HH", "+HHMM", "+HH:MM:SS[.ffffff]". Hours 0-23 only.
struct ParsedTime {
  TimePoint utc;            // the instant (a text without offset is read as UTC)
  bool has_offset = false;  // false for a zone-less text
  int offset_seconds = 0;   // the written offset (east of UTC positive)
};
std::optional<ParsedTime> parse_iso_full(std::string_view text);
// Seconds between two points, as a double.
double seconds_between(TimePoint earlier, TimePoint later);

// Python int(text): surrounding white space, an optional sign, ASCII digits (underscores between
// digits allowed). Absent when the text is not such an integer or does not fit in 64 bits.
std::optional<int64_t> parse_int(std::string_view text);

}  // namespace tavrin::timeutil
