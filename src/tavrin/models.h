#pragma once
// Value types in which the navigation queries hand their answers to the tool server: positions,
// ranges and locations, symbol descriptions, document-symbol and hierarchy entries, syntax
// coverage, and the freshness vocabulary.
//
// Records are plain value structs: fields in wire order, equality over every field, std::hash
// consistent with equality, and to_json() giving one JSON object with one key per field (null for
// an absent optional). Fields with a default member initialiser may be left out at construction;
// the others are required. Multi-word field names are camelCase because they are the wire keys.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/json.h"

namespace tavrin::models {

using tavrin::json::Json;

// Freshness vocabulary of navigation answers; written to JSON as its text.
enum class Freshness { FRESH, STALE, UNKNOWN };

// "fresh", "stale", "unknown".
std::string_view to_string(Freshness f) noexcept;
// The member whose text is exactly `text`; any other text is a ValueError.
Freshness freshness_from_text(std::string_view text);
// A member compares equal to its text.
inline bool operator==(Freshness f, std::string_view text) noexcept { return to_string(f) == text; }

struct Position {
  int64_t line;       // zero-based line
  int64_t character;  // zero-based offset in the line, unit per the holder's positionEncoding
  bool operator==(const Position&) const = default;
  Json to_json() const;
};

struct Range {
  Position start;
  Position end;
  bool operator==(const Range&) const = default;
  Json to_json() const;
};

struct Location {
  std::string path;  // relative to the repository root, as the snapshot stores it
  Range range;
  std::string source = "scip";                  // "scip" or "tree-sitter"
  std::optional<std::string> positionEncoding = std::nullopt;  // absent for SCIP, "utf-8" for syntax
  bool operator==(const Location&) const = default;
  Json to_json() const;
};

struct SymbolInfo {
  std::string symbol;  // SCIP symbol string or syntax identifier
  std::optional<std::string> displayName = std::nullopt;
  std::optional<std::string> kind = std::nullopt;
  bool operator==(const SymbolInfo&) const = default;
  Json to_json() const;
};

struct DocumentSymbolEntry {
  std::string symbol;
  std::optional<std::string> displayName;  // required, may be absent
  std::optional<std::string> kind;         // required, may be absent
  Range range;
  std::string source = "scip";
  std::optional<Range> selectionRange = std::nullopt;
  std::optional<std::string> positionEncoding = std::nullopt;
  std::optional<std::string> qualifiedName = std::nullopt;
  std::optional<std::string> parentSymbol = std::nullopt;
  bool operator==(const DocumentSymbolEntry&) const = default;
  Json to_json() const;
};

// Syntax coverage of the one file an answer concerns, with snapshot-wide counts by syntax state.
struct Coverage {
  std::string state;
  std::optional<std::string> reason;
  int64_t parsed;
  int64_t partial;
  int64_t failed;
  int64_t skipped;
  int64_t unsupported;
  bool operator==(const Coverage&) const = default;
  Json to_json() const;
};

struct CallHierarchyEntry {
  SymbolInfo symbol;
  Location location;
  bool operator==(const CallHierarchyEntry&) const = default;
  Json to_json() const;
};

// Same fields as CallHierarchyEntry, deliberately a distinct type.
struct TypeHierarchyEntry {
  SymbolInfo symbol;
  Location location;
  bool operator==(const TypeHierarchyEntry&) const = default;
  Json to_json() const;
};

// nlohmann conversion hooks, so records nest directly in JSON payloads.
void to_json(Json& j, Freshness f);
void to_json(Json& j, const Position& v);
void to_json(Json& j, const Range& v);
void to_json(Json& j, const Location& v);
void to_json(Json& j, const SymbolInfo& v);
void to_json(Json& j, const DocumentSymbolEntry& v);
void to_json(Json& j, const Coverage& v);
void to_json(Json& j, const CallHierarchyEntry& v);
void to_json(Json& j, const TypeHierarchyEntry& v);

namespace detail {
// Mixes the hash of one more field into a running seed.
template <class T>
void hash_combine(size_t& seed, const T& value) noexcept {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
template <class... Ts>
size_t hash_fields(const Ts&... fields) noexcept {
  size_t seed = 0;
  (hash_combine(seed, fields), ...);
  return seed;
}
}  // namespace detail

}  // namespace tavrin::models

#define TAVRIN_MODELS_HASH(Type)                                         \
  template <>                                                            \
  struct std::hash<tavrin::models::Type> {                               \
    size_t operator()(const tavrin::models::Type& v) const noexcept;     \
  }
TAVRIN_MODELS_HASH(Position);
TAVRIN_MODELS_HASH(Range);
TAVRIN_MODELS_HASH(Location);
TAVRIN_MODELS_HASH(SymbolInfo);
TAVRIN_MODELS_HASH(DocumentSymbolEntry);
TAVRIN_MODELS_HASH(Coverage);
TAVRIN_MODELS_HASH(CallHierarchyEntry);
TAVRIN_MODELS_HASH(TypeHierarchyEntry);
#undef TAVRIN_MODELS_HASH
