#include "tavrin/common/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

void write_string(std::string& out, const std::string& raw, bool ensure_ascii) {
  // Text that is not UTF-8 is written with U+FFFD for each invalid subpart.
  const std::string s = text::is_valid_utf8(raw) ? std::string() : text::decode_utf8_replace(raw);
  const std::string& src = s.empty() ? raw : s;
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  const size_t n = src.size();
  // Bytes written as they are: printable ASCII other than '"' and '\', and (without ensure_ascii)
  // DEL and every byte of a multi-byte sequence.
  const unsigned char plain_limit = ensure_ascii ? 0x7F : 0xFF;
  char buf[16];
  out.reserve(out.size() + n + 2);
  out += '"';
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && p[j] >= 0x20 && p[j] != '"' && p[j] != '\\' && (p[j] < plain_limit || plain_limit == 0xFF))
      ++j;
    out.append(src, i, j - i);
    if (j == n) break;
    const unsigned char c = p[j];
    i = j + 1;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x80) {  // other control characters, and DEL under ensure_ascii
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    // ensure_ascii and the lead byte of a (valid) multi-byte sequence.
    const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    char32_t cp = c & (0x3F >> extra);
    for (int k = 0; k < extra && i < n; ++k, ++i) cp = (cp << 6) | (p[i] & 0x3F);
    if (cp <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    } else {
      const char32_t v = cp - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 | (v >> 10)),
                    static_cast<unsigned>(0xDC00 | (v & 0x3FF)));
    }
    out += buf;
  }
  out += '"';
}

void write_float(std::string& out, double d) {
  if (std::isnan(d))
    out += "NaN";
  else if (std::isinf(d))
    out += d > 0 ? "Infinity" : "-Infinity";
  else
    out += python_float_repr(d);
}

// indent < 0: single-line form with ", " / ": ".
void write(std::string& out, const Json& v, int indent, int level, bool ensure_ascii) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Json::value_t::number_float: write_float(out, v.get<double>()); return;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), ensure_ascii); return;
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
  const std::string inner = indent >= 0 ? "\n" + std::string(static_cast<size_t>(indent * (level + 1)), ' ') : "";
  const char* item_sep = indent >= 0 ? "," : ", ";
  bool first = true;
  if (is_object) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += item_sep;
      first = false;
      out += inner;
      write_string(out, it.key(), ensure_ascii);
      out += ": ";
      write(out, it.value(), indent, level + 1, ensure_ascii);
    }
  } else {
    for (const auto& item : v) {
      if (!first) out += item_sep;
      first = false;
      out += inner;
      write(out, item, indent, level + 1, ensure_ascii);
    }
  }
  if (indent >= 0) {
    out += '\n';
    out.append(static_cast<size_t>(indent * level), ' ');
  }
  out += is_object ? '}' : ']';
}

}  // namespace

std::string dumps(const Json& v) {
  std::string out;
  write(out, v, -1, 0, true);
  return out;
}

std::string dumps(const Json& v, bool ensure_ascii) {
  std::string out;
  write(out, v, -1, 0, ensure_ascii);
  return out;
}

std::string dumps_indent(const Json& v, int indent, bool ensure_ascii) {
  std::string out;
  write(out, v, indent < 0 ? 0 : indent, 0, ensure_ascii);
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

}  // namespace tavrin::json
