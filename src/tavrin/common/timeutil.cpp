/*
 * Converts between microsecond UTC time points and ISO-8601 text, and parses decimal integers from
 * text. The time readers share a cursor: each digit reader takes pos by reference, advances it
 * past what it consumed and leaves the rest for its caller, so parse_iso_full can chain date, time
 * and offset and finally test that nothing remains. The small readers check shape only; ranges are
 * checked by parse_iso_full once the fields are read. Malformed or out-of-range text gives an
 * empty optional, not an exception.
 */
#include "tavrin/common/timeutil.h"

#include <cstdio>
#include <limits>

namespace tavrin::timeutil {

namespace {

using namespace std::chrono;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at pos.
bool read_digits(std::string_view s, size_t& pos, int n, int& value) {
  // On failure neither pos nor value changes, because both are assigned only after all n digits
  // have passed.
  if (pos + static_cast<size_t>(n) > s.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[pos + static_cast<size_t>(i)];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  pos += static_cast<size_t>(n);
  return true;
}

// Fraction after '.' or ',': 1 or more digits, first 6 kept (Python truncates beyond 6).
bool read_fraction(std::string_view s, size_t& pos, int& micros) {
  // A missing fraction counts as success and leaves micros as the caller set it; only a separator
  // without digits fails.
  if (pos >= s.size() || (s[pos] != '.' && s[pos] != ',')) return true;
  ++pos;
  int n = 0;
  int v = 0;
  while (pos < s.size() && is_digit(s[pos])) {
    // Digits past the sixth are consumed but not added, which also keeps v below 1,000,000 however
    // long the fraction is.
    if (n < 6) v = v * 10 + (s[pos] - '0');
    ++n;
    ++pos;
  }
  if (n == 0) return false;
  // Scales short fractions to microseconds: ".25" gives v = 25 and n = 2, and four more
  // multiplications make 250000.
  for (int i = n; i < 6; ++i) v *= 10;
  micros = v;
  return true;
}

// HH[[:]MM[[:]SS[.ffffff]]]; extended or basic form, consistently.
bool read_time(std::string_view s, size_t& pos, int& h, int& m, int& sec, int& us) {
  m = sec = us = 0;
  if (!read_digits(s, pos, 2, h)) return false;
  // Stopping early is not an error: a character such as 'Z' or '+' stays at pos for the caller to
  // judge.
  if (pos >= s.size() || !(s[pos] == ':' || is_digit(s[pos]))) return true;
  // The character after the hour fixes the form. In "12:3045" the '4' is not ':', so reading stops
  // there and parse_iso_full rejects the leftover.
  const bool extended = s[pos] == ':';
  if (extended) ++pos;
  if (!read_digits(s, pos, 2, m)) return false;
  if (pos >= s.size()) return true;
  if (extended) {
    if (s[pos] != ':') return true;
    ++pos;
  } else if (!is_digit(s[pos])) {
    return true;
  }
  if (!read_digits(s, pos, 2, sec)) return false;
  return read_fraction(s, pos, us);
}

bool valid_date(int y, int mo, int d) {
  // ok() below handles month lengths and leap years, so 2023-02-29 is refused, but it would accept
  // year 0, hence the separate lower bound.
  if (y < 1 || mo < 1 || mo > 12 || d < 1) return false;
  return year_month_day{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}}.ok();
}

}  // namespace

TimePoint now() { return time_point_cast<microseconds>(system_clock::now()); }

std::string format_iso(TimePoint t) {
  // Rounds down rather than toward zero, so rest is never negative before 1970: one microsecond
  // before the epoch prints as 1969-12-31T23:59:59.999999.
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  auto rest = t - days;
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto mi = duration_cast<minutes>(rest);
  rest -= mi;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  const long long us = rest.count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(h.count()), static_cast<int>(mi.count()),
                        static_cast<long long>(s.count()));
  std::string out(buf, static_cast<size_t>(n));
  if (us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", us);
    out += buf;
  }
  out += "+00:00";
  return out;
}

std::string utc_now_iso() { return format_iso(now()); }

std::optional<ParsedTime> parse_iso_full(std::string_view s) {
  size_t pos = 0;
  int y = 0, mo = 0, d = 0;
  if (!read_digits(s, pos, 4, y)) return std::nullopt;
  // A '-' after the year selects the extended form and then requires the second one; "2024-0115"
  // is refused.
  if (pos < s.size() && s[pos] == '-') {
    ++pos;
    if (!read_digits(s, pos, 2, mo)) return std::nullopt;
    if (pos >= s.size() || s[pos] != '-') return std::nullopt;
    ++pos;
    if (!read_digits(s, pos, 2, d)) return std::nullopt;
  } else {
    if (!read_digits(s, pos, 2, mo) || !read_digits(s, pos, 2, d)) return std::nullopt;
  }
  if (!valid_date(y, mo, d)) return std::nullopt;
  int h = 0, mi = 0, sec = 0, us = 0;
  bool has_offset = false;
  int offset_seconds = 0;
  int64_t offset_micros = 0;
  // Text that ends after the date skips this block and keeps midnight with no offset.
  if (pos < s.size()) {
    // Separator: 'T', 't' or a space.
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!read_time(s, pos, h, mi, sec, us)) return std::nullopt;
    // Two digits can reach 99, so the limits are applied here; hour 24 and second 60 are refused.
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    if (pos < s.size()) {
      const char c = s[pos];
      if (c == 'Z' || c == 'z') {
        ++pos;
        has_offset = true;
      } else if (c == '+' || c == '-') {
        ++pos;
        int oh = 0, om = 0, os = 0, ous = 0;
        // The offset goes through the same reader as the time of day, so it accepts the same
        // short, basic and extended forms.
        if (!read_time(s, pos, oh, om, os, ous)) return std::nullopt;
        if (oh > 23 || om > 59 || os > 59) return std::nullopt;
        has_offset = true;
        offset_seconds = oh * 3600 + om * 60 + os;
        offset_micros = ous;
        // The sign applies to both parts; negating only the seconds would shift an offset that has
        // a fraction.
        if (c == '-') {
          offset_seconds = -offset_seconds;
          offset_micros = -offset_micros;
        }
      } else {
        return std::nullopt;
      }
    }
    // Catches text after a complete offset, such as "Z1".
    if (pos != s.size()) return std::nullopt;
  }
  const sys_days days{year_month_day{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}}};
  TimePoint local = time_point_cast<microseconds>(days) + hours{h} + minutes{mi} + seconds{sec} +
                    microseconds{us};
  // Local time is ahead of UTC for a positive offset, so the offset is subtracted: 12:00+05:30 has
  // offset_seconds 19800 and becomes 06:30 UTC. The offset's microseconds affect only utc, not the
  // returned offset_seconds.
  const TimePoint utc = local - seconds{offset_seconds} - microseconds{offset_micros};
  return ParsedTime{utc, has_offset, offset_seconds};
}

std::optional<TimePoint> parse_iso(std::string_view text) {
  auto parsed = parse_iso_full(text);
  if (!parsed) return std::nullopt;
  return parsed->utc;
}

double seconds_between(TimePoint earlier, TimePoint later) {
  // The count is in microseconds; the result is negative when later precedes earlier.
  return static_cast<double>((later - earlier).count()) / 1e6;
}

std::optional<int64_t> parse_int(std::string_view text) {
  // Python str.strip() white space (ASCII subset plus the common Unicode spaces).
  static constexpr std::string_view kAsciiSpace = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
  size_t b = 0, e = text.size();
  const auto unicode_space_at = [&](size_t i, bool backwards) -> size_t {
    // Returns the byte length of a non-ASCII Python white-space character ending (backwards) or
    // starting at i, else 0.
    static constexpr std::string_view kSpaces[] = {
        "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
        "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
        "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
        "\xe3\x80\x80"};
    for (auto sp : kSpaces) {
      if (backwards) {
        // Going backwards, i is one past the character's last byte, so the candidate is the
        // sp.size() bytes before it.
        if (i >= sp.size() && text.substr(i - sp.size(), sp.size()) == sp) return sp.size();
      } else if (text.substr(i, sp.size()) == sp) {
        return sp.size();
      }
    }
    return 0;
  };
  while (b < e) {
    if (kAsciiSpace.find(text[b]) != std::string_view::npos) {
      ++b;
    } else if (size_t n = unicode_space_at(b, false)) {
      b += n;
    } else {
      break;
    }
  }
  // Stops at b, so text made up only of white space ends as an empty view and is refused below.
  while (e > b) {
    if (kAsciiSpace.find(text[e - 1]) != std::string_view::npos) {
      --e;
    } else if (size_t n = unicode_space_at(e, true); n && e - n >= b) {
      e -= n;
    } else {
      break;
    }
  }
  std::string_view s = text.substr(b, e - b);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Requiring a digit at both ends also keeps the s[i - 1] and s[i + 1] reads in the underscore
  // check inside s.
  if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return std::nullopt;
  // Magnitude as unsigned, allowing -2^63.
  uint64_t v = 0;
  const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                  : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      // Single underscores between digits only.
      if (!is_digit(s[i - 1]) || !is_digit(s[i + 1])) return std::nullopt;
      continue;
    }
    if (!is_digit(c)) return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + digit <= limit without computing a value that could wrap. With v =
    // 922337203685477580, a final 7 fits the positive limit, while an 8 fits only the negative
    // one.
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (negative) {
    // A magnitude of 2^63 has no positive int64_t counterpart to negate, so the minimum is
    // returned directly.
    if (v == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
      return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(v);
  }
  return static_cast<int64_t>(v);
}

}  // namespace tavrin::timeutil
