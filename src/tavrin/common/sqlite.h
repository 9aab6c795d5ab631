#pragma once
// One RAII wrapper over SQLite. Every connection gets busy_timeout 5000 ms; connections are opened
// in serialized mode so a shared connection may be used from several threads. Errors are
// tavrin::DatabaseError carrying sqlite3_errmsg.
//
// A connection keeps up to STATEMENT_CACHE_SIZE finished statements, keyed by their SQL text, and
// prepare hands one of them out again instead of compiling the text anew. A statement is finished
// when its Statement is destroyed or assigned over: it is reset and its bindings are cleared then.
// A kept statement belongs to one Statement at a time, whichever thread asks. Text that may change
// the schema (CREATE, DROP, ALTER, ATTACH, DETACH, ROLLBACK) is never kept, and running it through
// this connection drops everything kept; a change made through another connection is met by
// SQLite's own recompilation when a kept statement next runs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavrin/common/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin::sqlite {

// A BLOB value: raw bytes held in a std::string.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

constexpr int BUSY_TIMEOUT_MS = 5000;
// Finished statements a connection keeps for reuse; the least recently finished go first.
constexpr std::size_t STATEMENT_CACHE_SIZE = 48;

namespace detail {
class StatementCache;
}

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // 1-based parameter index, as in SQLite.
  Statement& bind(int index, const Value& v);
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<int64_t>(v)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const Blob& blob);
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, nullptr);
  }
  Statement& bind_all(const std::vector<Value>& params);

  // Advances; true when a row is available.
  bool step();
  // Runs to completion, ignoring rows.
  void run();
  void reset();

  int column_count() const;
  std::string column_name(int col) const;
  bool is_null(int col) const;
  int64_t column_int(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;  // bytes of the text (or blob) value
  std::optional<std::string> column_optional_text(int col) const;
  std::optional<int64_t> column_optional_int(int col) const;
  Blob column_blob(int col) const;
  Value column(int col) const;

  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void check(int rc) const;
  // Hands the statement back to its connection's cache (or finalizes it) and empties this one.
  void release() noexcept;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Where a finished statement goes back to, under its SQL text; none: finalized when finished.
  std::shared_ptr<detail::StatementCache> cache_;
  std::string sql_;
  std::size_t sql_hash_ = 0;
  // The schema generation it was compiled under: kept only while the schema is unchanged.
  uint64_t generation_ = 0;
  // Text that may change the schema: never kept, and running it retires what is kept.
  bool changes_schema_ = false;
};

struct OpenOptions {
  bool read_only = false;
  bool create = true;         // ignored when read_only
  bool uri = false;           // path is a file: URI
};

class Connection {
 public:
  // Opens (and by default creates) a database file for reading and writing.
  static std::shared_ptr<Connection> open(const std::filesystem::path& path, OpenOptions options = {});
  // Opens a published, never-changing snapshot: file:<escaped path>?mode=ro&immutable=1.
  static std::shared_ptr<Connection> open_immutable(const std::filesystem::path& path);
  static std::shared_ptr<Connection> open_memory();
  // "file:<path>" with '%', '?' and '#' percent-escaped (a path of open with OpenOptions::uri).
  static std::string file_uri(const std::filesystem::path& path);
  // The URI used by open_immutable: file_uri(path) + "?mode=ro&immutable=1".
  static std::string immutable_uri(const std::filesystem::path& path);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  // One statement; text after it other than white space and comments is refused.
  Statement prepare(std::string_view sql);
  // Prepares, binds and runs one statement, ignoring rows.
  void execute(std::string_view sql, const std::vector<Value>& params = {});
  // Prepares, binds and collects every row.
  std::vector<std::vector<Value>> query(std::string_view sql, const std::vector<Value>& params = {});
  // The first column of the first row; absent when there is no row.
  std::optional<Value> scalar(std::string_view sql, const std::vector<Value>& params = {});

  // BEGIN (or BEGIN IMMEDIATE) ... COMMIT; on any exception ROLLBACK, then rethrow. A failing
  // COMMIT is rolled back too before its error propagates.
  void transaction(const std::function<void()>& body, bool immediate = false);

  // Finished statements kept for reuse (for tests).
  std::size_t cached_statements() const;

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  bool in_transaction() const;
  // File of the main database ("" for in-memory and temporary databases).
  std::string filename() const;
  sqlite3* handle() const noexcept { return db_; }

 private:
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Whether a table exists in the main schema (or in an attached schema when given).
bool table_exists(Connection& db, std::string_view table, std::string_view schema = "main");
// Column names of a table, in order.
std::vector<std::string> table_columns(Connection& db, std::string_view table, std::string_view schema = "main");

// Whether an error says that the database file itself is damaged: SQLite found it malformed
// (SQLITE_CORRUPT) or not a database at all (SQLITE_NOTADB).
bool is_damaged_file_error(const DatabaseError& e);

// What is plainly wrong with a database file that should hold data, seen without SQLite: shorter
// than a database header, a header that is not SQLite's ("file is not a database"), or fewer bytes
// than the pages its header counts ("truncated: N of M bytes"). Reads the 100-byte header only.
// Absent when header and size agree, and when the file cannot be opened (SQLite reports that).
std::optional<std::string> file_damage(const std::filesystem::path& path);

// The type of a value as messages name it: "NoneType", "int", "float", "str" or "bytes".
const char* value_type_name(const Value& v);

}  // namespace tavrin::sqlite
