#pragma once
// JSON: nlohmann::ordered_json for parsing and payloads (insertion-ordered keys), and a writer that
// reproduces Python json.dumps bytes wherever bytes are fixed or hashed.
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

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
// Python repr(float): "1.0", "1e-05", "0.1", "1e+16", "nan", "inf", "-0.0".
std::string python_float_repr(double d);
// Parses JSON text; throws ValueError with a short description on malformed input.
Json parse(std::string_view text);
// Absent on malformed input.
std::optional<Json> try_parse(std::string_view text);

}  // namespace tavrin::json
