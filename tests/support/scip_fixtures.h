#pragma once
// Test fixtures in the converter's formats: SCIP messages encoded with the generated protobuf
// classes, zstd frames, and converter databases (documents, chunks, global_symbols, mentions,
// defn_enclosing_ranges) written with SQLite.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/sqlite.h"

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

// Writes a converter database. The constructor creates the five tables (if missing).
class ConverterDb {
 public:
  explicit ConverterDb(sqlite::Connection& db);

  // A global_symbols row; relationships, when given, are stored as a relationships blob.
  int64_t add_symbol(std::string_view symbol, std::optional<std::string> display_name = std::nullopt,
                     std::optional<int64_t> kind = std::nullopt,
                     std::optional<std::vector<RelationshipSpec>> relationships = std::nullopt);
  // The id of the global_symbols row of `symbol`, adding a bare row when there is none.
  int64_t symbol_id(std::string_view symbol);
  int64_t add_document(std::string_view relative_path);
  // A chunk with its occurrences blob, plus one mentions row per distinct non-local symbol of the
  // chunk (roles OR-ed together), adding global_symbols rows as needed.
  int64_t add_chunk(int64_t document_id, int64_t chunk_index, int64_t start_line, int64_t end_line,
                    const std::vector<OccurrenceSpec>& occurrences);
  void add_defn_enclosing_range(int64_t symbol_id, int64_t document_id, int64_t start_line, int64_t start_char,
                                int64_t end_line, int64_t end_char);

  sqlite::Connection& connection() noexcept { return db_; }

 private:
  sqlite::Connection& db_;
};

// Creates the converter's tables on `db` (no rows).
void create_converter_tables(sqlite::Connection& db);

}  // namespace tavrin::fixtures
