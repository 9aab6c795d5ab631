/*
 * Decodes UTF-8 one code point at a time and builds Python-style quoting, splitting, stripping,
 * slicing and lower-casing on top. The code-point walkers share one pattern: call decode_step at a
 * byte offset, act on the result, then advance by the length it returns. That length is at least 1
 * even for a bad sequence, so the walks end. What differs is the answer to a bad sequence: throw,
 * replace by U+FFFD, escape, or copy through. No state is kept between calls, and ICU is consulted
 * for character categories and for lower-casing non-ASCII text.
 */
#include "tavrin/common/text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tavrin/common/errors.h"

namespace tavrin::text {

namespace detail {

// One step of CPython's UTF-8 decoder (Objects/stringlib/codecs.h + unicode_decode_utf8).
// On success: ok = true, cp and length set. On error: ok = false, length = number of bytes the error
// covers (CPython's endinpos - startinpos), reason one of CPython's texts.
struct Step {
  bool ok;
  char32_t cp;
  size_t length;
  // Points to a string literal, or is null on success, so a Step can be copied without any
  // ownership concern.
  const char* reason;
};

inline bool is_cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Needs i < s.size(), because the first byte is read unchecked, and i must be a sequence boundary:
// started inside a valid character it reports an invalid start byte.
Step decode_step(std::string_view s, size_t i) {
  const size_t n = s.size();
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char ch = at(i);
  const size_t avail = n - i;
  if (ch < 0x80) return {true, ch, 1, nullptr};
  constexpr const char* kStart = "invalid start byte";
  constexpr const char* kCont = "invalid continuation byte";
  constexpr const char* kEnd = "unexpected end of data";
  // 0x80-0xBF are continuation bytes with no lead, and 0xC0 and 0xC1 could only encode values
  // below 0x80 in two bytes, which UTF-8 forbids.
  if (ch < 0xC2) return {false, 0, 1, kStart};
  if (ch < 0xE0) {
    if (avail < 2) return {false, 0, avail, kEnd};
    const unsigned char c2 = at(i + 1);
    if (!is_cont(c2)) return {false, 0, 1, kCont};
    // C3 A9: 0x03 << 6 is 0xC0, or-ed with 0x29 gives U+00E9.
    return {true, static_cast<char32_t>(((ch & 0x1F) << 6) | (c2 & 0x3F)), 2, nullptr};
  }
  if (ch < 0xF0) {
    if (avail < 3) {
      if (avail < 2) return {false, 0, avail, kEnd};
      const unsigned char c2 = at(i + 1);
      // The second byte is judged even though the input ends too early, so a final E0 80 is an
      // invalid continuation of length 1, while a final E2 82 is an unexpected end of length 2.
      if (!is_cont(c2) || (c2 < 0xA0 ? ch == 0xE0 : ch == 0xED)) return {false, 0, 1, kCont};
      return {false, 0, avail, kEnd};
    }
    const unsigned char c2 = at(i + 1), c3 = at(i + 2);
    if (!is_cont(c2)) return {false, 0, 1, kCont};
    // E0 followed by a byte below A0 would encode a value under 0x800, which has a shorter form.
    if (ch == 0xE0 && c2 < 0xA0) return {false, 0, 1, kCont};
    // ED followed by A0 or more would encode a surrogate, U+D800-U+DFFF.
    if (ch == 0xED && c2 >= 0xA0) return {false, 0, 1, kCont};
    // The first two bytes were a good prefix, so they form one error and the third byte is decoded
    // afresh: E2 82 41 gives one error of length 2, then "A".
    if (!is_cont(c3)) return {false, 0, 2, kCont};
    // E2 82 AC: 0x2000 | 0x80 | 0x2C gives U+20AC.
    return {true, static_cast<char32_t>(((ch & 0x0F) << 12) | ((c2 & 0x3F) << 6) | (c3 & 0x3F)), 3,
            nullptr};
  }
  if (ch < 0xF5) {
    if (avail < 4) {
      if (avail < 2) return {false, 0, avail, kEnd};
      const unsigned char c2 = at(i + 1);
      // The same early check for four-byte leads: F0 with a byte below 90 would encode less than
      // 0x10000, and F4 with 90 or more would pass U+10FFFF, the last code point.
      if (!is_cont(c2) || (c2 < 0x90 ? ch == 0xF0 : ch == 0xF4)) return {false, 0, 1, kCont};
      if (avail < 3) return {false, 0, avail, kEnd};
      if (!is_cont(at(i + 2))) return {false, 0, 2, kCont};
      return {false, 0, avail, kEnd};
    }
    const unsigned char c2 = at(i + 1), c3 = at(i + 2), c4 = at(i + 3);
    if (!is_cont(c2)) return {false, 0, 1, kCont};
    if (ch == 0xF0 && c2 < 0x90) return {false, 0, 1, kCont};
    if (ch == 0xF4 && c2 >= 0x90) return {false, 0, 1, kCont};
    if (!is_cont(c3)) return {false, 0, 2, kCont};
    if (!is_cont(c4)) return {false, 0, 3, kCont};
    // F0 9F 98 80: 0 | 0x1F000 | 0x600 | 0 gives U+1F600.
    return {true,
            static_cast<char32_t>(((ch & 0x07) << 18) | ((c2 & 0x3F) << 12) | ((c3 & 0x3F) << 6) |
                                  (c4 & 0x3F)),
            4, nullptr};
  }
  return {false, 0, 1, kStart};
}

// The inverse of a successful decode_step. The value is not checked, so callers must pass a real
// code point, not a surrogate or a value above U+10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Calls f(cp, byte_offset, byte_length) for each code point; invalid subparts give U+FFFD.
template <class F>
void for_each_cp(std::string_view s, F&& f) {
  // The offset and length handed to f describe the source bytes, also when U+FFFD stands in for
  // them, so f can slice `s` with them.
  size_t i = 0;
  while (i < s.size()) {
    const Step st = decode_step(s, i);
    f(st.ok ? st.cp : char32_t{0xFFFD}, i, st.length);
    i += st.length;
  }
}

// Wider than C's isspace: the separators 0x1C-0x1F count as white space too.
bool is_python_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// A subset of the white space above: 0x1F, for one, is a space but does not end a line. The pair
// \r\n is joined by for_each_line, not here.
bool is_line_break(char32_t c) {
  switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

bool is_printable(char32_t c) {
  // The space is itself in category Zs, so it must be let through before the switch refuses that
  // category.
  if (c == 0x20) return true;
  // Which code points count as unassigned depends on the Unicode data of the ICU library in use.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:          // Cc
    case U_FORMAT_CHAR:           // Cf
    case U_SURROGATE:             // Cs
    case U_PRIVATE_USE_CHAR:      // Co
    case U_UNASSIGNED:            // Cn
    case U_LINE_SEPARATOR:        // Zl
    case U_PARAGRAPH_SEPARATOR:   // Zp
    case U_SPACE_SEPARATOR:       // Zs
      return false;
    default:
      return true;
  }
}

}  // namespace detail

using detail::append_utf8;
using detail::decode_step;

std::string quote_literal(std::string_view utf8) {
  const bool has_single = utf8.find('\'') != std::string_view::npos;
  const bool has_double = utf8.find('"') != std::string_view::npos;
  // Double quotes are chosen only when that avoids escaping: it's becomes "it's", but text holding
  // both kinds stays in single quotes with its single quotes escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(utf8.size() + 2);
  out += quote;
  // The longest escape, \U with eight digits, takes 10 characters and a terminator.
  char buf[16];
  size_t i = 0;
  while (i < utf8.size()) {
    const auto st = decode_step(utf8, i);
    if (!st.ok) {
      // Bytes that are not UTF-8 are shown as Python shows surrogate-escaped file names.
      for (size_t k = 0; k < st.length; ++k) {
        std::snprintf(buf, sizeof buf, "\\udc%02x", static_cast<unsigned char>(utf8[i + k]));
        out += buf;
      }
      i += st.length;
      continue;
    }
    const char32_t c = st.cp;
    // Only the chosen delimiter is escaped; the other quote falls through to the plain ASCII
    // branch.
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if (c < 0x7F) {
      out += static_cast<char>(c);
    } else if (!detail::is_printable(c)) {
      if (c <= 0xFF)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      else if (c <= 0xFFFF)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(utf8.substr(i, st.length));
    }
    i += st.length;
  }
  out += quote;
  return out;
}

std::string render_tuple(const std::vector<int64_t>& values) {
  std::string out = "(";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  // A single value needs the trailing comma, as in Python, where (7) is just a number.
  if (values.size() == 1) out += ',';
  out += ')';
  return out;
}

std::string decode_utf8_strict(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto st = decode_step(bytes, i);
    if (!st.ok) {
      char buf[128];
      // One bad byte is shown by value; a longer error gives an inclusive range of byte offsets,
      // so length 2 at offset 5 reads "5-6".
      if (st.length == 1) {
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                      static_cast<unsigned char>(bytes[i]), i, st.reason);
      } else {
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", i,
                      i + st.length - 1, st.reason);
      }
      throw UnicodeDecodeError(buf);
    }
    i += st.length;
  }
  return std::string(bytes);
}

namespace {
// The length of the leading run of ASCII bytes, eight at a time.
size_t ascii_prefix(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i + 8 <= n) {
    uint64_t word;
    // memcpy lets the eight bytes start at any address; a direct 64-bit load could be misaligned.
    std::memcpy(&word, bytes.data() + i, 8);
    // The mask tests the top bit of each byte, so byte order does not matter. On a hit the loop
    // below finds the exact position within these eight bytes.
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}
}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = ascii_prefix(bytes);
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      // The byte at i is ASCII, so this advances by at least 1. Going back to the fast scan keeps
      // mostly-ASCII text with a few accents cheap.
      i += ascii_prefix(bytes.substr(i));
      continue;
    }
    const auto st = decode_step(bytes, i);
    if (!st.ok) return false;
    i += st.length;
  }
  return true;
}

std::string decode_utf8_replace(std::string_view bytes) {
  // Valid text is copied whole; only broken text pays for the second, piecewise pass.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto st = decode_step(bytes, i);
    if (st.ok)
      out.append(bytes.substr(i, st.length));
    else
      out += "\xEF\xBF\xBD";
    i += st.length;
  }
  return out;
}

namespace {

// The text with every run of U+FFFD made one.
std::string collapse_replacements(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Near the end substr returns a shorter or empty piece, which compares unequal, so neither
    // this test nor the inner loop reads past the text.
    if (text.substr(i, REPLACEMENT_CHARACTER.size()) == REPLACEMENT_CHARACTER) {
      out.append(REPLACEMENT_CHARACTER);
      while (text.substr(i, REPLACEMENT_CHARACTER.size()) == REPLACEMENT_CHARACTER) i += REPLACEMENT_CHARACTER.size();
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

// The bytes "a" FF FE decode to "a" and two U+FFFD, and collapsing makes that one, so a `shown`
// with one or five of them matches. `shown` is not decoded, so the arguments are not
// interchangeable.
bool displays_as(std::string_view bytes, std::string_view shown) {
  if (bytes == shown) return true;
  return collapse_replacements(decode_utf8_replace(bytes)) == collapse_replacements(shown);
}

std::string names_read_alike(std::string_view shown, std::size_t count) {
  return quote_literal(shown) + " matches " + std::to_string(count) +
         " files whose names are not valid UTF-8 and read alike; rename one of them to tell them apart";
}

namespace {

// Calls sink(line) for each line of `s`, with or without its line end. ASCII bytes that are no
// line break are skipped without decoding (most of any source file).
template <typename Sink>
void for_each_line(std::string_view s, bool keepends, Sink&& sink) {
  size_t line_start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char byte = static_cast<unsigned char>(s[i]);
    // Safe to step by one byte here because an ASCII byte is a whole character in UTF-8, and i is
    // on a character boundary.
    if (byte < 0x80 && !detail::is_line_break(byte)) {
      ++i;
      continue;
    }
    const auto st = decode_step(s, i);
    const char32_t c = st.ok ? st.cp : 0xFFFD;
    if (detail::is_line_break(c)) {
      size_t eol_end = i + st.length;
      // \r\n is consumed as one end; otherwise the \n would produce an extra empty line.
      if (c == '\r' && eol_end < s.size() && s[eol_end] == '\n') ++eol_end;
      sink(s.substr(line_start, (keepends ? eol_end : i) - line_start));
      line_start = eol_end;
      i = eol_end;
    } else {
      i += st.length;
    }
  }
  // Text after the last line end is a line of its own, but nothing is emitted when the text ends
  // with one: "a\n" gives one line and "" gives none.
  if (line_start < s.size()) sink(s.substr(line_start));
}

}  // namespace

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> lines;
  for_each_line(s, keepends, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

// The views point into the caller's buffer and are valid only as long as it is.
std::vector<std::string_view> splitline_views(std::string_view s) {
  std::vector<std::string_view> lines;
  for_each_line(s, false, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

namespace {

// Byte offset of the first character that is not white space, or s.size() if there is none. A bad
// sequence counts as content and stops the scan.
size_t strip_begin(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto st = decode_step(s, i);
    if (!st.ok || !detail::is_python_space(st.cp)) break;
    i += st.length;
  }
  return i;
}

// Returns at least `begin`, so strip can subtract the two; when only white space follows, it
// returns `begin` itself and the result is empty.
size_t strip_end(std::string_view s, size_t begin) {
  // Walk forwards remembering the end of the last non-space code point.
  size_t end = begin;
  size_t i = begin;
  while (i < s.size()) {
    const auto st = decode_step(s, i);
    i += st.length;
    if (!st.ok || !detail::is_python_space(st.cp)) end = i;
  }
  return end;
}

}  // namespace

std::string strip(std::string_view s) {
  const size_t b = strip_begin(s);
  return std::string(s.substr(b, strip_end(s, b) - b));
}

std::string lstrip(std::string_view s) { return std::string(s.substr(strip_begin(s))); }

std::string rstrip(std::string_view s) { return std::string(s.substr(0, strip_end(s, 0))); }

bool is_space(char32_t c) { return detail::is_python_space(c); }

namespace {

// `src` must be valid UTF-8; lower cuts its input so that this holds.
std::string icu_lower_valid(std::string_view src) {
  if (src.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                            &ucasemap_close);
  if (U_FAILURE(status)) throw RuntimeError(std::string("ICU case map: ") + u_errorName(status));
  // Lower-casing can change the byte length, so this is a generous first guess, with the overflow
  // branch as fallback.
  std::string out(src.size() * 3 + 16, '\0');
  int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                                     static_cast<int32_t>(src.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // ICU functions return at once if status already holds a failure, so it must be cleared before
    // the retry. After an overflow, len is the full size needed.
    status = U_ZERO_ERROR;
    out.assign(static_cast<size_t>(len), '\0');
    len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                               static_cast<int32_t>(src.size()), &status);
  }
  // A buffer filled exactly, with no room for a terminator, is only a warning in ICU and passes
  // this test.
  if (U_FAILURE(status)) throw RuntimeError(std::string("ICU lower-casing: ") + u_errorName(status));
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace

std::string lower(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Valid runs go through ICU (root locale, full mappings, final sigma); bytes that are not UTF-8
  // are kept as they are.
  std::string out;
  out.reserve(s.size());
  size_t run_start = 0, i = 0;
  while (i < s.size()) {
    const auto st = decode_step(s, i);
    if (!st.ok) {
      // Flushes the valid run before the bad bytes, which are then copied as they are: "A" FF "B"
      // becomes "a" FF "b". Each run is lower-cased alone, so final-sigma context does not reach
      // across bad bytes.
      out += icu_lower_valid(s.substr(run_start, i - run_start));
      out.append(s.substr(i, st.length));
      run_start = i + st.length;
    }
    i += st.length;
  }
  out += icu_lower_valid(s.substr(run_start));
  return out;
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(utf8.size());
  detail::for_each_cp(utf8, [&](char32_t cp, size_t, size_t) { out += cp; });
  return out;
}

std::string from_u32(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

std::string from_codepoint(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

size_t codepoint_length(std::string_view utf8) {
  size_t n = 0;
  detail::for_each_cp(utf8, [&](char32_t, size_t, size_t) { ++n; });
  return n;
}

std::string codepoint_slice(std::string_view utf8, int64_t start, int64_t end) {
  // Byte offsets of each code point boundary.
  std::vector<size_t> offsets;
  offsets.reserve(utf8.size() + 1);
  detail::for_each_cp(utf8, [&](char32_t, size_t off, size_t) { offsets.push_back(off); });
  // The extra entry makes offsets[n] the end of the text, so a slice up to the end needs no
  // special case.
  offsets.push_back(utf8.size());
  const int64_t n = static_cast<int64_t>(offsets.size()) - 1;
  // With n = 5, -1 becomes 4, -9 becomes 0 and 12 becomes 5, so indices out of range shorten the
  // slice instead of failing.
  const auto norm = [n](int64_t k) {
    if (k < 0) k += n;
    return std::clamp<int64_t>(k, 0, n);
  };
  const int64_t b = norm(start), e = norm(end);
  if (e <= b) return {};
  // For "héllo" the offsets are 0 1 3 4 5 6, so slice 1 to 3 takes bytes 1 up to 4: "él".
  return std::string(utf8.substr(offsets[b], offsets[e] - offsets[b]));
}

std::string codepoint_slice(std::string_view utf8, int64_t start) {
  // There are no more code points than bytes, so this end is past the last one and is clamped to
  // the length.
  return codepoint_slice(utf8, start, static_cast<int64_t>(utf8.size()) + 1);
}

std::string strip_terminal_escapes(std::string_view s) {
  constexpr char ESC = '\x1b';
  constexpr char BEL = '\x07';
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t esc = s.find(ESC, i);
    out.append(s.substr(i, esc == std::string_view::npos ? std::string_view::npos : esc - i));
    if (esc == std::string_view::npos) break;
    i = esc + 1;
    // A lone ESC at the very end is dropped.
    if (i >= s.size()) break;
    if (s[i] == '[') {
      // Parameter and intermediate bytes (0x20-0x3f), then one final byte in @..~; a sequence cut
      // short by anything else ends there and that byte is kept.
      ++i;
      while (i < s.size() && s[i] >= ' ' && s[i] <= '?') ++i;
      // The final byte is consumed only if it is in range: ESC [31m before "red" disappears whole,
      // the "m" included.
      if (i < s.size() && s[i] >= '@' && s[i] <= '~') ++i;
    } else if (s[i] == ']') {
      // Up to BEL or the string terminator ESC backslash.
      ++i;
      while (i < s.size() && s[i] != BEL && !(s[i] == ESC && i + 1 < s.size() && s[i + 1] == '\\')) ++i;
      // Skips BEL or the two bytes of ESC backslash. Without a terminator the scan has reached the
      // end, so the rest of the text is dropped.
      if (i < s.size()) i += s[i] == BEL ? 1 : 2;
    } else {
      ++i;  // a two-character escape
    }
  }
  return out;
}

std::string shell_quote(std::string_view s) {
  // Unquoted, an empty argument would vanish from the command line.
  if (s.empty()) return "''";
  bool safe = true;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '@' || c == '%' || c == '+' || c == '=' || c == ':' || c == ',' ||
                    c == '.' || c == '/' || c == '-';
    if (!ok) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(s);
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds a
  // double-quoted ' and reopens it: it's becomes 'it'"'"'s'.
  for (char c : s) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out += parts[i];
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // After a trailing separator start equals s.size() and this adds an empty field, so n
      // separators give n + 1 fields: "a,,b," gives "a", "", "b", "".
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool startswith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endswith(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a longer suffix the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace tavrin::text
