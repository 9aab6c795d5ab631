#pragma once
// The converter's compressed blob columns: zstd frames of SCIP protobuf messages turned into small
// records. The only reader of zstd data and of the SCIP wire format in the system.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/errors.h"

namespace scip {
class Occurrence;
}

namespace tavrin::blobwire {

// Every failure to decompress or parse a blob column, and a packed range that cannot be converted.
class OccurrenceDecodeError : public Error {
 public:
  using Error::Error;
  const char* type_name() const noexcept override { return "OccurrenceDecodeError"; }
};

// Role bits of a SCIP occurrence, tested with a bitwise AND (the values of the schema's SymbolRole).
namespace SymbolRoles {
inline constexpr int32_t UNSPECIFIED = 0;
inline constexpr int32_t DEFINITION = 0x1;
inline constexpr int32_t IMPORT = 0x2;
inline constexpr int32_t WRITE_ACCESS = 0x4;
inline constexpr int32_t READ_ACCESS = 0x8;
inline constexpr int32_t GENERATED = 0x10;
inline constexpr int32_t TEST = 0x20;
inline constexpr int32_t FORWARD_DEFINITION = 0x40;
}  // namespace SymbolRoles

// One decoded occurrence. Ranges are in packed form: [line, start, end] or
// [start line, start, end line, end]; their length is not checked while decoding.
struct ScipOccurrence {
  std::vector<int32_t> range;
  std::string symbol;
  int32_t symbol_roles;
  std::vector<int32_t> enclosing_range;

  // True when the DEFINITION bit is set; no other bit counts.
  bool is_definition() const noexcept { return (symbol_roles & SymbolRoles::DEFINITION) != 0; }
  bool operator==(const ScipOccurrence&) const = default;
};

struct ScipRelationship {
  std::string symbol;
  bool is_reference;
  bool is_implementation;
  bool is_type_definition;
  bool is_definition;
  bool operator==(const ScipRelationship&) const = default;
};

// Package triple of a non-local symbol string.
struct SymbolPackage {
  std::string manager;
  std::string name;
  std::string version;
  bool operator==(const SymbolPackage&) const = default;
};

// A chunk's `occurrences` blob (one zstd frame of a SCIP Document) as records, in document order.
std::vector<ScipOccurrence> decode_occurrences(std::string_view blob);
// The records of decode_occurrences whose symbol is exactly `symbol`, in document order, with the
// same failures; the other occurrences are parsed and checked but never copied out.
std::vector<ScipOccurrence> decode_occurrences_of(std::string_view blob, std::string_view symbol);
// The same records for a blob that decode_occurrences or decode_occurrences_of has already read
// without failure (a published chunk never changes): only the occurrences of `symbol` are parsed,
// the others are stepped over. REQUIRES: that earlier successful read; damage it would have found
// goes unnoticed here. A blob that does not decompress still fails.
std::vector<ScipOccurrence> scan_occurrences_of(std::string_view checked_blob, std::string_view symbol);
// The same for any choice of occurrences: the records, in document order, of the occurrences for
// which `wanted(symbol, symbol_roles)` holds (each value as the parser would read it).
std::vector<ScipOccurrence> scan_occurrences(std::string_view checked_blob,
                                             const std::function<bool(std::string_view, int32_t)>& wanted);
// The same two scans over the blob's bytes once decompressed (detail::decompress), for callers
// that keep those bytes of chunks they read often, and the whole parse of such bytes (every
// failure of decode_occurrences) that copies out only the wanted records.
std::vector<ScipOccurrence> scan_decompressed_occurrences_of(std::string_view raw, std::string_view symbol);
std::vector<ScipOccurrence> scan_decompressed_occurrences(
    std::string_view raw, const std::function<bool(std::string_view, int32_t)>& wanted);
std::vector<ScipOccurrence> decode_decompressed_occurrences(
    std::string_view raw, const std::function<bool(std::string_view, int32_t)>& wanted);
// A `relationships` blob (one zstd frame of a bare SymbolInformation) as records, in stored order.
std::vector<ScipRelationship> decode_relationships(std::string_view blob);

// Packed range -> {start line, start character, end line, end character}. Throws
// OccurrenceDecodeError "unexpected range length N: (...)" or "negative position in range: (...)".
std::array<int64_t, 4> scip_range_to_positions(const std::vector<int32_t>& range_values);

// Range of a parsed occurrence: the typed range when one is set, else the legacy packed field.
std::vector<int32_t> occurrence_range(const scip::Occurrence& occ);

// Name of a SymbolInformation.Kind value as the schema spells it; absent for no kind or an
// unknown number.
std::optional<std::string> kind_name(std::optional<int64_t> kind);

// Manager, package name and version of a symbol string; absent for a local symbol, fewer than four
// tokens, or the unnamed package ".".
std::optional<SymbolPackage> parse_symbol_package(std::string_view symbol);

namespace detail {
// Decompressed output never exceeds this many bytes (10^8); larger frames are refused.
inline constexpr size_t MAX_DECOMPRESSED_SIZE = 100000000;
inline constexpr std::string_view UNSPECIFIED_PACKAGE_TOKEN = ".";
// One zstd frame, decompressed in one piece, at most MAX_DECOMPRESSED_SIZE bytes.
std::string decompress(std::string_view blob);
std::vector<int32_t> typed_range_to_wire(const scip::Occurrence& occ);
std::vector<int32_t> enclosing_range(const scip::Occurrence& occ);
// Space-separated tokens, a token that starts with a backtick running to the next backtick.
std::vector<std::string> split_backtick_aware_tokens(std::string_view symbol, int max_tokens);
}  // namespace detail

}  // namespace tavrin::blobwire

template <>
struct std::hash<tavrin::blobwire::ScipOccurrence> {
  size_t operator()(const tavrin::blobwire::ScipOccurrence& v) const noexcept;
};
template <>
struct std::hash<tavrin::blobwire::ScipRelationship> {
  size_t operator()(const tavrin::blobwire::ScipRelationship& v) const noexcept;
};
template <>
struct std::hash<tavrin::blobwire::SymbolPackage> {
  size_t operator()(const tavrin::blobwire::SymbolPackage& v) const noexcept;
};
