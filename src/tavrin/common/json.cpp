#include "tavrin/common/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tavrin/common/errors.h"
#include "tavrin/common/text.h"

namespace tavrin::json {

std::string python_float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, e.g. "1.2345e+08".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string mantissa(sci.substr(0, epos));
  const int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // digits = d1 d2 ... dn, value = 0.d1d2...dn * 10^decpt
  const int decpt = exp10 + 1;
  const int ndigits = static_cast<int>(digits.size());
  std::string out;
  if (negative) out += '-';
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += ebuf;
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= ndigits) {
    out += digits;
    out.append(static_cast<size_t>(decpt - ndigits), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<size_t>(decpt), std::string::npos);
  }
  return out;
}

namespace {

// Bytes that end a run written as it is: the quote, the backslash and the control characters; with ensure_ascii
// also DEL and every byte of a multi-byte sequence.
struct EscapeTable {
  bool stop[2][256] = {};
  // Printable ASCII other than the quote and the backslash: written as it is in either mode.
  bool plain[256] = {};
  constexpr EscapeTable() {
    for (int a = 0; a < 2; ++a) {
      for (int c = 0; c < 256; ++c) stop[a][c] = c < 0x20 || c == '"' || c == '\\' || (a == 1 && c >= 0x7F);
    }
    for (int c = 0; c < 256; ++c) plain[c] = !stop[1][c];
  }
};
constexpr EscapeTable ESCAPES;

void append_u4(std::string& out, unsigned v) {
  static constexpr char HEX[] = "0123456789abcdef";
  const char text[6] = {'\\', 'u', HEX[(v >> 12) & 0xF], HEX[(v >> 8) & 0xF], HEX[(v >> 4) & 0xF], HEX[v & 0xF]};
  out.append(text, 6);
}

// How many leading bytes are printable ASCII other than the quote and the backslash. Eight bytes
// are checked at a time: a word passes when no byte is below 0x20, at or above 0x7F, '"' or '\\'.
size_t plain_prefix(std::string_view text) {
  constexpr uint64_t ONES = 0x0101010101010101ULL;
  constexpr uint64_t HIGHS = 0x8080808080808080ULL;
  const auto has_zero_byte = [](uint64_t v) { return ((v - ONES) & ~v & HIGHS) != 0; };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const bool control = ((word - ONES * 0x20) & ~word & HIGHS) != 0;  // a byte below 0x20
    if (control || (word & HIGHS) != 0 || has_zero_byte(word ^ (ONES * 0x7F)) || has_zero_byte(word ^ (ONES * '"')) ||
        has_zero_byte(word ^ (ONES * '\\'))) {
      break;
    }
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size() && ESCAPES.plain[bytes[i]]) ++i;
  return i;
}

void write_string(std::string& out, std::string_view raw, bool ensure_ascii) {
  // Most strings (every key, most names and paths) are printable ASCII with nothing to escape:
  // one scan finds that, and they are written in one piece.
  if (plain_prefix(raw) == raw.size()) {
    const size_t start = out.size();
    out.resize(start + raw.size() + 2);
    char* o = out.data() + start;
    o[0] = '"';
    std::memcpy(o + 1, raw.data(), raw.size());
    o[raw.size() + 1] = '"';
    return;
  }
  // Text that is not UTF-8 is written with U+FFFD for each invalid subpart.
  std::string replaced;
  if (!text::is_valid_utf8(raw)) replaced = text::decode_utf8_replace(raw);
  const std::string_view src = replaced.empty() ? raw : std::string_view(replaced);
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  const size_t n = src.size();
  const bool* stop = ESCAPES.stop[ensure_ascii ? 1 : 0];
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && !stop[p[j]]) ++j;
    out.append(src.data() + i, j - i);
    if (j == n) break;
    const unsigned char c = p[j];
    i = j + 1;
    switch (c) {
      case '"': out.append("\\\"", 2); continue;
      case '\\': out.append("\\\\", 2); continue;
      case '\n': out.append("\\n", 2); continue;
      case '\r': out.append("\\r", 2); continue;
      case '\t': out.append("\\t", 2); continue;
      case '\b': out.append("\\b", 2); continue;
      case '\f': out.append("\\f", 2); continue;
      default: break;
    }
    if (c < 0x80) {  // other control characters, and DEL under ensure_ascii
      append_u4(out, c);
      continue;
    }
    // ensure_ascii and the lead byte of a (valid) multi-byte sequence.
    const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    char32_t cp = c & (0x3F >> extra);
    for (int k = 0; k < extra && i < n; ++k, ++i) cp = (cp << 6) | (p[i] & 0x3F);
    if (cp <= 0xFFFF) {
      append_u4(out, static_cast<unsigned>(cp));
    } else {
      const char32_t v = cp - 0x10000;
      append_u4(out, static_cast<unsigned>(0xD800 | (v >> 10)));
      append_u4(out, static_cast<unsigned>(0xDC00 | (v & 0x3FF)));
    }
  }
  out.push_back('"');
}

void write_float(std::string& out, double d) {
  if (std::isnan(d))
    out += "NaN";
  else if (std::isinf(d))
    out += d > 0 ? "Infinity" : "-Infinity";
  else
    out += python_float_repr(d);
}

constexpr Style COMPACT{.item_sep = ",", .key_sep = ":", .ensure_ascii = false, .non_finite_null = true};

void newline(std::string& out, const Style& style, int level) {
  out += '\n';
  out.append(static_cast<size_t>(style.indent * level), ' ');
}

void write(std::string& out, const Json& v, const Style& style, int level) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (style.non_finite_null && !std::isfinite(d)) out += "null";
      else write_float(out, d);
      return;
    }
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), style.ensure_ascii); return;
    case Json::value_t::binary: throw ValueError("Object of type bytes is not JSON serializable");
    case Json::value_t::discarded: throw ValueError("discarded JSON value cannot be serialized");
    case Json::value_t::array:
    case Json::value_t::object: break;
  }
  const bool is_object = v.is_object();
  if (v.empty()) {
    out += is_object ? "{}" : "[]";
    return;
  }
  out += is_object ? '{' : '[';
  const std::string_view item_sep = style.indent >= 0 ? std::string_view(",") : style.item_sep;
  bool first = true;
  if (is_object) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += item_sep;
      first = false;
      if (style.indent >= 0) newline(out, style, level + 1);
      write_string(out, it.key(), style.ensure_ascii);
      out += style.key_sep;
      write(out, it.value(), style, level + 1);
    }
  } else {
    for (const auto& item : v) {
      if (!first) out += item_sep;
      first = false;
      if (style.indent >= 0) newline(out, style, level + 1);
      write(out, item, style, level + 1);
    }
  }
  if (style.indent >= 0) newline(out, style, level);
  out += is_object ? '}' : ']';
}

}  // namespace

Writer::Writer(std::string& out, const Style& style) : out_(out), style_(style) {}

Writer Writer::line(std::string& out, bool ensure_ascii) { return Writer(out, Style{.ensure_ascii = ensure_ascii}); }

Writer Writer::indented(std::string& out, int indent, bool ensure_ascii) {
  return Writer(out, Style{.indent = indent < 0 ? 0 : indent, .ensure_ascii = ensure_ascii});
}

Writer Writer::compact(std::string& out) { return Writer(out, COMPACT); }

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back()) open_.back() = false;
  else out_ += style_.indent >= 0 ? std::string_view(",") : style_.item_sep;
  if (style_.indent >= 0) newline(out_, style_, static_cast<int>(open_.size()));
}

Writer& Writer::begin(char bracket) {
  before_value();
  out_ += bracket;
  open_.push_back(true);
  return *this;
}

Writer& Writer::end(char bracket) {
  const bool empty = open_.back();
  open_.pop_back();
  if (!empty && style_.indent >= 0) newline(out_, style_, static_cast<int>(open_.size()));
  out_ += bracket;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  write_string(out_, k, style_.ensure_ascii);
  out_ += style_.key_sep;
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view v) {
  before_value();
  write_string(out_, v, style_.ensure_ascii);
  return *this;
}

Writer& Writer::integer(int64_t v) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::value(const Json& v) {
  before_value();
  write(out_, v, style_, static_cast<int>(open_.size()));
  return *this;
}

void append_string(std::string& out, std::string_view text, bool ensure_ascii) { write_string(out, text, ensure_ascii); }

std::string dumps(const Json& v) { return dumps(v, true); }

std::string dumps(const Json& v, bool ensure_ascii) {
  std::string out;
  write(out, v, Style{.ensure_ascii = ensure_ascii}, 0);
  return out;
}

std::string dumps_compact(const Json& v) {
  std::string out;
  write(out, v, COMPACT, 0);
  return out;
}

std::string dumps_indent(const Json& v, int indent, bool ensure_ascii) {
  std::string out;
  write(out, v, Style{.indent = indent < 0 ? 0 : indent, .ensure_ascii = ensure_ascii}, 0);
  return out;
}

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(std::string("invalid JSON: ") + e.what());
  }
}

std::optional<Json> try_parse(std::string_view text) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Brackets inside strings do not count. For a document the parser accepts, the string boundaries
// seen here are the parser's own, so this is the document's nesting; for text it refuses, the
// parser never gets deeper than the prefix it read, which is counted here alike.
bool nests_deeper_than(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

namespace {

// The value of the four hex digits at text[at..at+4), or absent.
std::optional<unsigned> hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

bool is_high_surrogate(unsigned v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low_surrogate(unsigned v) { return v >= 0xDC00 && v <= 0xDFFF; }

}  // namespace

// JSON's grammar lets a string hold any \u escape, a lone surrogate included (JavaScript clients
// send one for a string that holds half a pair), while the parser refuses it as invalid Unicode.
// Each lone surrogate escape becomes \ufffd in place (the same six characters), as a decoder with
// replacement reads it; pairs and every other byte are left alone.
std::optional<std::string> mend_lone_surrogate_escapes(std::string_view text) {
  std::optional<std::string> mended;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      ++i;  // a one-character escape
      continue;
    }
    const std::optional<unsigned> unit = hex4(text, i + 2);
    if (!unit) {
      ++i;  // a malformed escape: the parser says so
      continue;
    }
    if (is_high_surrogate(*unit) && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      if (const std::optional<unsigned> next = hex4(text, i + 8); next && is_low_surrogate(*next)) {
        i += 11;  // a whole pair
        continue;
      }
    }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
      if (!mended) mended.emplace(text);
      mended->replace(i + 2, 4, "fffd");
    }
    i += 5;
  }
  return mended;
}

Json parse_input(std::string_view text, int max_depth) {
  // Checked before parsing, so that nothing deeper than the bound is ever built: values are copied
  // and written recursively.
  if (nests_deeper_than(text, max_depth)) {
    throw NestingTooDeepError("JSON nests deeper than " + std::to_string(max_depth) + " levels");
  }
  if (const std::optional<std::string> mended = mend_lone_surrogate_escapes(text)) return parse(*mended);
  return parse(text);
}

}  // namespace tavrin::json
