#pragma once
// The per-repository vector tables of the semantic index.
//
// A vector-store directory (config::lancedb_dir) holds one table per repository, the directory
// `<slug>.lance`. A table is a list of rows, each a source chunk with its embedding vector and
// the five identity values of the model setup that produced the vector; every row of a table
// carries the same identity. Tables are only ever replaced whole.
//
// On disk a table directory holds immutable versions and a pointer naming the live one:
//   <slug>.lance/CURRENT          the live version's directory name (no line break)
//   <slug>.lance/v-<hex>/rows.db  the rows' columns (SQLite), row order = `pos`
//   <slug>.lance/v-<hex>/vectors.f32
//                                 a 64-byte header, then the vectors as one contiguous row-major
//                                 little-endian float32 matrix, then one inverse norm per row
// A replacement is written as a new version beside the live one, made durable, and swapped in by
// renaming a temporary pointer over CURRENT; superseded versions are deleted afterwards. A reader
// resolves CURRENT, then opens the version it names, and tries again when a concurrent
// replacement deleted that version in between, so a reader in another process sees the old table
// or the new one, never a mix. A write that is interrupted leaves the live table as it was (the
// next write of the same table removes its leftovers).
//
// Names: a table name that is empty, ".", "..", or holds "/" or NUL never reaches the file system:
// reads treat it as no table, `overwrite` and `drop` refuse it with a ValueError.
//
// Threads: a SemanticStore object is used by one thread at a time (every index run and every
// search makes its own). Searches from several threads or processes may run against one table
// while it is being replaced. Opened versions (the mapped matrix and a read-only connection) are
// shared through a small process-wide cache, safe for concurrent use; versions never change, so a
// cached one stays valid even after it has been superseded.
//
// Errors: DamagedTableError when a table cannot be read (a version that is missing or incomplete, a
// matrix that does not fit its rows, rows SQLite finds malformed, a row without its identity);
// DatabaseError / OSError from writing; ValueError for a refused name, rows of unequal vector
// lengths, or a query vector whose length differs from the table's.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/errors.h"

namespace tavrin::semantic {

// Everything that must match for stored vectors to be reusable (and for a query to be encoded
// like the table's rows). Equal only when all five fields are equal.
struct TableIdentity {
  std::string model_name;
  std::string model_revision;
  std::string query_prefix;
  std::string doc_prefix;
  int64_t content_format = 0;
  bool operator==(const TableIdentity&) const = default;
};

// One row of a vector table: a chunk, its vector and the identity it was encoded under.
struct Row {
  std::string chunk_id;       // 32 lower-case hex digits (uuid4), kept when a row is carried over
  std::string content_hash;   // SHA-256 hex of `content`; the key for reusing `vector`
  std::string file_hash;      // SHA-256 hex of the source file's bytes
  std::string file_path;      // repository-relative, "/" separators
  int64_t start_line = 0;     // 1-based, inclusive
  int64_t end_line = 0;
  std::string symbol_name;    // empty when the chunk covers no definition
  std::string language;
  std::string content;        // context header and code: the text that was embedded
  std::vector<float> vector;  // one length within a table
  std::string model_name;
  std::string model_revision;
  std::string query_prefix;
  std::string doc_prefix;
  int64_t content_format = 0;
  // The model's token count of `content`, as the run that wrote the row measured it (absent in
  // tables written before counts were kept, or when the model's tokenizer failed): a later run
  // that carries the row over need not count it again.
  std::optional<int64_t> tokens = std::nullopt;
  bool operator==(const Row&) const = default;

  TableIdentity identity() const {
    return {model_name, model_revision, query_prefix, doc_prefix, content_format};
  }
};

// The rows of one file, in table order.
struct PathRows {
  std::string file_path;
  std::vector<Row> rows;
  bool operator==(const PathRows&) const = default;
};

// One search result: a row (its `vector` left empty) and its cosine distance to the query
// (1 - cosine similarity; 0 for the same direction).
struct SearchHit {
  Row row;
  float distance = 0;
};

// The repository has no vector table. The message ends with what builds one: `tavrin reindex
// <slug>` where the configured model is installed, else `missing_model_hint` (the semantic offer's
// advice: no index run builds a table without the model).
class NoSemanticIndexError : public Error {
 public:
  explicit NoSemanticIndexError(std::string_view slug, const std::optional<std::string>& missing_model_hint = {});
  const char* type_name() const noexcept override { return "NoSemanticIndexError"; }
};

// The table of a repository cannot be read. The next index run of the repository treats it as
// absent and rebuilds it from scratch; the message says so.
class DamagedTableError : public RuntimeError {
 public:
  DamagedTableError(std::string_view slug, const std::filesystem::path& table_dir, const std::string& detail,
                    std::exception_ptr cause = nullptr);
  const char* type_name() const noexcept override { return "DamagedTableError"; }
  // "the vector table <dir> is damaged (<detail>)", without the recovery.
  const std::string& summary() const noexcept { return summary_; }

 private:
  std::string summary_;
};

// Whether `name` may name a table: not empty, ".", ".." and without "/" or NUL.
bool valid_table_name(std::string_view name);

class SemanticStore {
 public:
  // Touches nothing; the directory is created by the first operation.
  explicit SemanticStore(std::filesystem::path db_dir);

  const std::filesystem::path& db_dir() const noexcept { return db_dir_; }
  // <db_dir>/<name>.lance (no check of the name).
  std::filesystem::path table_dir(std::string_view name) const;

  // The identity of the table's first row; none when there is no table (or no row).
  std::optional<TableIdentity> table_identity(std::string_view slug);
  // Every row, vectors included, grouped by file path: paths in order of first appearance, each
  // group in table order. Empty when there is no table.
  std::vector<PathRows> rows_by_path(std::string_view slug);
  // Replaces the table whole with `rows` followed by `more`, in that order; no rows removes the
  // table.
  void overwrite(std::string_view slug, std::span<const Row> rows, std::span<const Row> more = {});
  // Up to `limit` rows nearest to `vector` by cosine distance, nearest first (ties in table
  // order). Every row takes part. Empty when there is no table or `limit` < 1.
  std::vector<SearchHit> search(std::string_view slug, std::span<const float> vector, int64_t limit);
  // Removes the table; no error when there is none.
  void drop(std::string_view slug);

 private:
  void connect();
  std::filesystem::path db_dir_;
  bool connected_ = false;
};

}  // namespace tavrin::semantic
