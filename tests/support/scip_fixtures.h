#pragma once
// Test fixtures in the converter's blob formats: SCIP messages encoded with the generated protobuf
// classes and compressed into zstd frames. Whole converter databases are written by
// support/converter_db.h on top of these.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::fixtures {

// One occurrence to encode. `range` and `enclosing_range` are the legacy packed fields; a typed
// range of 3 values is written as single_line_*, of 4 values as multi_line_*.
struct OccurrenceSpec {
  std::vector<int32_t> range = {};
  std::string symbol = {};
  int32_t symbol_roles = 0;
  std::vector<int32_t> enclosing_range = {};
  std::optional<std::vector<int32_t>> typed_range = std::nullopt;
  std::optional<std::vector<int32_t>> typed_enclosing_range = std::nullopt;
};

struct RelationshipSpec {
  std::string symbol;
  bool is_reference = false;
  bool is_implementation = false;
  bool is_type_definition = false;
  bool is_definition = false;
};

// Serialised scip.Document holding exactly these occurrences.
std::string encode_document(const std::vector<OccurrenceSpec>& occurrences);
// Serialised bare scip.SymbolInformation holding these relationships (and symbol/kind when given).
std::string encode_symbol_information(const std::vector<RelationshipSpec>& relationships,
                                      std::string_view symbol = {}, int kind = 0);

// One zstd frame of `bytes`; with_content_size false leaves the decompressed size out of the header.
std::string zstd_frame(std::string_view bytes, bool with_content_size = true, int level = 3);
// A frame of `size` zero bytes, compressed in pieces (no buffer of `size` bytes is held).
std::string zstd_frame_of_zeros(uint64_t size, bool with_content_size);

// The blob columns as the converter writes them.
inline std::string occurrences_blob(const std::vector<OccurrenceSpec>& occurrences) {
  return zstd_frame(encode_document(occurrences));
}
inline std::string relationships_blob(const std::vector<RelationshipSpec>& relationships) {
  return zstd_frame(encode_symbol_information(relationships));
}

}  // namespace tavrin::fixtures
