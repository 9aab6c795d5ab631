#pragma once
// JSON: nlohmann::ordered_json for parsing and payloads (insertion-ordered keys), and a writer that
// reproduces Python json.dumps bytes wherever bytes are fixed or hashed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "tavrin/common/errors.h"

namespace tavrin::json {

using Json = nlohmann::ordered_json;

// json.dumps(v): ", " and ": " separators, ensure_ascii (\uXXXX escapes, surrogate pairs beyond
// the BMP), Python float repr ("1.0", "1e-05", "Infinity", "NaN").
// Text that is not UTF-8 is written with U+FFFD per invalid subpart. Binary values throw ValueError.
std::string dumps(const Json& v);
// json.dumps(v, ensure_ascii=...): with false, non-ASCII text is written as UTF-8.
std::string dumps(const Json& v, bool ensure_ascii);
// json.dumps(v, indent=n): "," item separator, ": " key separator, newline + n spaces per level;
// ensure_ascii as given.
std::string dumps_indent(const Json& v, int indent, bool ensure_ascii = true);
// The compact one-line form of a JSON-RPC message: "," and ":" separators, text as UTF-8 (invalid
// bytes replaced as above), NaN and the infinities as null.
std::string dumps_compact(const Json& v);
// Appends `text` as a JSON string literal, as the writers above write strings.
void append_string(std::string& out, std::string_view text, bool ensure_ascii);

// How a document is laid out. indent < 0: one line with `item_sep` / `key_sep` between items;
// otherwise "," between items, a line break and `indent` spaces per level, and `key_sep`.
struct Style {
  int indent = -1;
  std::string_view item_sep = ", ";
  std::string_view key_sep = ": ";
  bool ensure_ascii = true;
  // NaN and the infinities as null (the JSON-RPC wire), else as Python writes them.
  bool non_finite_null = false;
};

// Writes one document into a string event by event, without building a Json value first: the
// bytes are those of dumps, dumps_indent or dumps_compact of the value the events describe. The
// caller keeps the events balanced and gives every member of an object a key first.
class Writer {
 public:
  // dumps(v, ensure_ascii), dumps_indent(v, indent, ensure_ascii), dumps_compact(v).
  static Writer line(std::string& out, bool ensure_ascii = true);
  static Writer indented(std::string& out, int indent, bool ensure_ascii = true);
  static Writer compact(std::string& out);

  Writer& begin_object() { return begin('{'); }
  Writer& end_object() { return end('}'); }
  Writer& begin_array() { return begin('['); }
  Writer& end_array() { return end(']'); }
  Writer& key(std::string_view k);
  Writer& string(std::string_view v);
  Writer& integer(int64_t v);
  Writer& boolean(bool v);
  Writer& null();
  // A whole value, laid out at the current depth.
  Writer& value(const Json& v);

 private:
  Writer(std::string& out, const Style& style);
  void before_value();
  Writer& begin(char bracket);
  Writer& end(char bracket);

  std::string& out_;
  Style style_;
  std::vector<bool> open_;  // per open container: no member written yet
  bool after_key_ = false;
};

// Python repr(float): "1.0", "1e-05", "0.1", "1e+16", "nan", "inf", "-0.0".
std::string python_float_repr(double d);
// Parses JSON text; throws ValueError with a short description on malformed input.
Json parse(std::string_view text);
// Absent on malformed input.
std::optional<Json> try_parse(std::string_view text);

// How deeply JSON read from outside (JSON-RPC lines, HTTP request bodies) may nest arrays and
// objects. Values are copied and written recursively, so an unbounded document could exhaust the
// stack long after it was parsed; a few hundred levels is far more than any real request needs.
inline constexpr int MAX_INPUT_DEPTH = 256;

// A document that nests arrays and objects deeper than the bound it was read with.
TAVRIN_ERROR_KIND(NestingTooDeepError, ValueError);

// Whether the JSON text nests arrays and objects deeper than `max_depth` (brackets inside strings
// do not count). One pass over the bytes; nothing is parsed.
bool nests_deeper_than(std::string_view text, int max_depth);

// The JSON text with every lone surrogate escape inside a string (\ud800 not followed by a low
// surrogate escape, or a low one on its own) replaced by \ufffd; absent when there is none.
std::optional<std::string> mend_lone_surrogate_escapes(std::string_view text);

// Parses JSON from an untrusted source: like parse, but a document nesting arrays and objects more
// than `max_depth` levels deep is refused before anything is built from it, with
// NestingTooDeepError "JSON nests deeper than <max_depth> levels" (brackets inside strings do not
// count), and a lone surrogate escape reads as U+FFFD (see mend_lone_surrogate_escapes), so that
// a well-formed message is never refused for one. Malformed text throws ValueError.
Json parse_input(std::string_view text, int max_depth = MAX_INPUT_DEPTH);

}  // namespace tavrin::json
