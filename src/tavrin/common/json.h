#pragma once
// JSON: nlohmann::ordered_json for parsing and payloads (insertion-ordered keys), and a writer that
// reproduces Python json.dumps bytes wherever bytes are fixed or hashed.
#include <string>
#include <nlohmann/json.hpp>

namespace tavrin::json {

using Json = nlohmann::ordered_json;

// json.dumps(v): ", " and ": " separators, ensure_ascii (\uXXXX escapes, surrogate pairs beyond
// the BMP), Python float repr ("1.0", "1e-05", "Infinity", "NaN").
std::string dumps(const Json& v);
// json.dumps(v, indent=n): "," item separator, ": " key separator, newline + n spaces per level;
// ensure_ascii as given.
std::string dumps_indent(const Json& v, int indent, bool ensure_ascii = true);
// Python repr(float).
std::string python_float_repr(double d);
// Parses JSON text; throws ValueError with a short description on malformed input.
Json parse(std::string_view text);

}  // namespace tavrin::json
