#pragma once
// Converter databases for tests, written the way the SCIP converter writes them: its own table
// definitions and indexes, documents de-duplicated by path, global symbols from the documents'
// symbol information (local symbols left out), definition enclosing ranges, occurrences cut into
// chunks that never split a line, zstd-compressed SCIP Document blobs, and one mentions row per
// (chunk, symbol, distinct role). The protobuf and zstd encoding comes from scip_fixtures (the
// generated classes and libzstd), never from the decoder under test.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scip_fixtures.h"
#include "tavrin/common/sqlite.h"

namespace tavrin::testing {

using fixtures::OccurrenceSpec;
using fixtures::RelationshipSpec;

// The SymbolInformation of a document: a global_symbols row once its symbol is first seen.
struct SymbolSpec {
  std::string symbol;
  std::optional<std::string> display_name = std::nullopt;
  std::optional<int64_t> kind = std::nullopt;  // SymbolInformation.Kind; NULL when absent
  // Written to global_symbols.relationships when given (converter builds that record them).
  std::optional<std::vector<RelationshipSpec>> relationships = std::nullopt;
};

struct DocumentSpec {
  std::string relative_path;
  std::vector<OccurrenceSpec> occurrences = {};
  std::vector<SymbolSpec> symbols = {};
};

struct IndexSpec {
  std::vector<DocumentSpec> documents = {};
  // Occurrences per chunk before a chunk is extended to the end of its last line.
  size_t chunk_size = 200;
};

// The converter's table definitions and indexes.
void create_converter_schema(sqlite::Connection& db);
// Creates the schema on `db` and writes `index` into it in one transaction.
void write_converter_index(sqlite::Connection& db, const IndexSpec& index);
// A new database file at `path` (an existing one is replaced) holding `index`.
void write_converter_db(const std::filesystem::path& path, const IndexSpec& index);

// Single rows, for databases the converter would never write (undecodable blobs, ranges without
// definitions, dangling ids). Tables must exist.
class ConverterRows {
 public:
  explicit ConverterRows(sqlite::Connection& db) : db_(db) {}
  int64_t document(std::string_view relative_path);
  int64_t symbol(const SymbolSpec& spec);
  // The id of `symbol`, adding a bare row when there is none.
  int64_t symbol_id(std::string_view symbol);
  // A chunk whose occurrences column holds `occurrences` exactly (blob, text or NULL).
  int64_t chunk(int64_t document_id, int64_t chunk_index, int64_t start_line, int64_t end_line,
                const sqlite::Value& occurrences);
  // A chunk holding the encoded occurrences, with the mentions the converter records for it.
  int64_t chunk(int64_t document_id, int64_t chunk_index, const std::vector<OccurrenceSpec>& occurrences);
  void mention(int64_t chunk_id, int64_t symbol_id, int64_t role);
  int64_t enclosing_range(int64_t document_id, int64_t symbol_id, int64_t start_line, int64_t start_char,
                          int64_t end_line, int64_t end_char);

 private:
  sqlite::Connection& db_;
};

}  // namespace tavrin::testing
