#include "tavrin/common/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <utility>

#include "tavrin/common/errors.h"
#include "tavrin/common/fileio.h"

namespace tavrin::sqlite {

namespace {

// Holds the connection's own mutex (recursive in serialized mode) so that the error message read
// after a failing call is the one that call left, even when other threads share the connection.
class DbLock {
 public:
  explicit DbLock(sqlite3* db) : mutex_(db ? sqlite3_db_mutex(db) : nullptr) {
    if (mutex_) sqlite3_mutex_enter(mutex_);
  }
  ~DbLock() {
    if (mutex_) sqlite3_mutex_leave(mutex_);
  }
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

[[noreturn]] void throw_db(sqlite3* db) {
  if (db == nullptr) throw DatabaseError("out of memory", SQLITE_NOMEM);
  throw DatabaseError(sqlite3_errmsg(db), sqlite3_errcode(db) & 0xff);
}

bool only_space(std::string_view s) {
  for (char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';')) return false;
  return true;
}

bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
         u >= 0x80;
}

bool equals_ignoring_case(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// Whether SQL text may change what this connection's schema holds: a word (outside literals,
// quoted names and comments) that creates, drops, alters, attaches or detaches, or a rollback,
// which can undo any of those. Erring towards yes only costs a compilation.
bool may_change_schema(std::string_view sql) {
  static constexpr std::string_view WORDS[] = {"CREATE", "DROP", "ALTER", "ATTACH", "DETACH", "ROLLBACK"};
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      i = sql.find(c == '[' ? ']' : c, i + 1);
      if (i == std::string_view::npos) return false;
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      i = sql.find('\n', i);
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      i = sql.find("*/", i + 2);
      if (i != std::string_view::npos) i += 2;
    } else if (is_word_byte(c)) {
      size_t end = i;
      while (end < sql.size() && is_word_byte(sql[end])) ++end;
      const std::string_view word = sql.substr(i, end - i);
      for (std::string_view w : WORDS)
        if (equals_ignoring_case(word, w)) return true;
      i = end;
    } else {
      ++i;
    }
  }
  return false;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The finished statements of one connection. Every Statement of the connection shares it, so a
// Statement that outlives its Connection still has somewhere safe to go: once the connection has
// closed the cache, what comes back is finalized. Only its own mutex is taken inside; no SQLite
// call is made under it.

namespace detail {

class StatementCache {
 public:
  StatementCache() { idle_.reserve(STATEMENT_CACHE_SIZE); }

  // Takes a kept statement of exactly this SQL text out of the cache (its text moves into
  // `sql_out`); null when none is idle. `generation` receives the schema generation in force.
  sqlite3_stmt* take(std::string_view sql, std::size_t hash, std::string& sql_out, uint64_t& generation) {
    std::lock_guard lock(mutex_);
    generation = generation_;
    for (std::size_t i = idle_.size(); i-- > 0;) {
      Idle& entry = idle_[i];
      if (entry.hash != hash || entry.sql != sql) continue;
      sqlite3_stmt* stmt = entry.stmt;
      sql_out = std::move(entry.sql);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      return stmt;
    }
    return nullptr;
  }

  // Keeps a finished, reset statement compiled under schema `generation`. Returns what the caller
  // must finalize: the statement itself once the connection is closing or when the schema changed
  // since, else the least recently finished one when the cache is full.
  sqlite3_stmt* put(std::string&& sql, std::size_t hash, uint64_t generation, sqlite3_stmt* stmt) noexcept {
    std::lock_guard lock(mutex_);
    if (closed_ || generation != generation_) return stmt;
    sqlite3_stmt* evicted = nullptr;
    if (idle_.size() >= STATEMENT_CACHE_SIZE) {
      evicted = idle_.front().stmt;
      idle_.erase(idle_.begin());
    }
    idle_.push_back(Idle{std::move(sql), hash, stmt});  // within the reserved capacity
    return evicted;
  }

  // This connection changed its schema: nothing compiled before is kept from now on. Returns the
  // kept statements, to be finalized.
  std::vector<sqlite3_stmt*> schema_changed() {
    std::lock_guard lock(mutex_);
    ++generation_;
    return drain();
  }

  // Refuses anything put from now on and hands out every kept statement, to be finalized before
  // the connection closes.
  std::vector<sqlite3_stmt*> close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return drain();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  struct Idle {
    std::string sql;
    std::size_t hash;
    sqlite3_stmt* stmt;
  };

  std::vector<sqlite3_stmt*> drain() {
    std::vector<sqlite3_stmt*> out;
    out.reserve(idle_.size());
    for (const Idle& entry : idle_) out.push_back(entry.stmt);
    idle_.clear();
    return out;
  }

  mutable std::mutex mutex_;
  bool closed_ = false;
  uint64_t generation_ = 0;
  // Least recently finished first.
  std::vector<Idle> idle_;
};

void finalize_all(const std::vector<sqlite3_stmt*>& statements) {
  for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      sql_(std::move(other.sql_)),
      sql_hash_(other.sql_hash_),
      generation_(other.generation_),
      changes_schema_(other.changes_schema_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    sql_ = std::move(other.sql_);
    sql_hash_ = other.sql_hash_;
    generation_ = other.generation_;
    changes_schema_ = other.changes_schema_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  db_ = nullptr;
  const std::shared_ptr<detail::StatementCache> cache = std::move(cache_);
  if (!stmt) return;
  if (cache && !changes_schema_) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    stmt = cache->put(std::move(sql_), sql_hash_, generation_, stmt);
  }
  if (stmt) sqlite3_finalize(stmt);
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) throw_db(db_);
}

Statement& Statement::bind(int index, const Value& v) {
  return std::visit(
      [&](const auto& x) -> Statement& {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>)
          return bind(index, std::string_view(x));
        else
          return bind(index, x);
      },
      v);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  DbLock lock(db_);
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, int64_t v) {
  DbLock lock(db_);
  check(sqlite3_bind_int64(stmt_, index, v));
  return *this;
}

Statement& Statement::bind(int index, double v) {
  DbLock lock(db_);
  check(sqlite3_bind_double(stmt_, index, v));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  DbLock lock(db_);
  check(sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const Blob& blob) {
  DbLock lock(db_);
  if (blob.bytes.empty())
    check(sqlite3_bind_zeroblob(stmt_, index, 0));
  else
    check(sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_all(const std::vector<Value>& params) {
  if (stmt_ && static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt_)) {
    throw DatabaseError("Incorrect number of bindings supplied. The current statement uses " +
                        std::to_string(sqlite3_bind_parameter_count(stmt_)) + ", and there are " +
                        std::to_string(params.size()) + " supplied.");
  }
  for (size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i + 1), params[i]);
  return *this;
}

bool Statement::step() {
  if (!stmt_) return false;  // empty SQL
  DbLock lock(db_);
  const int rc = sqlite3_step(stmt_);
  if (changes_schema_ && cache_) detail::finalize_all(cache_->schema_changed());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const std::string message = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw DatabaseError(message, rc & 0xff);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? name : "";
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Statement::column_optional_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}

std::optional<int64_t> Statement::column_optional_int(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_int(col);
}

Blob Statement::column_blob(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return Blob{p ? std::string(p, static_cast<size_t>(n)) : std::string()};
}

Value Statement::column(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return column_int(col);
    case SQLITE_FLOAT: return column_double(col);
    case SQLITE_TEXT: return column_text(col);
    case SQLITE_BLOB: return column_blob(col);
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Connection

std::shared_ptr<Connection> Connection::open(const std::filesystem::path& path, OpenOptions options) {
  int flags = SQLITE_OPEN_FULLMUTEX;
  if (options.read_only)
    flags |= SQLITE_OPEN_READONLY;
  else
    flags |= SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
  if (options.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw DatabaseError(message, rc & 0xff);
  }
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  return std::shared_ptr<Connection>(new Connection(db));
}

std::string Connection::file_uri(const std::filesystem::path& path) {
  std::string p = path.string();
  // "file://x" would name a host: keep a single leading slash for absolute paths.
  while (p.size() > 1 && p[0] == '/' && p[1] == '/') p.erase(0, 1);
  std::string out = "file:";
  for (char c : p) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Connection::immutable_uri(const std::filesystem::path& path) {
  return file_uri(path) + "?mode=ro&immutable=1";
}

std::shared_ptr<Connection> Connection::open_immutable(const std::filesystem::path& path) {
  return open(immutable_uri(path), OpenOptions{.read_only = true, .create = false, .uri = true});
}

std::shared_ptr<Connection> Connection::open_memory() { return open(":memory:"); }

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<detail::StatementCache>()) {}

Connection::~Connection() {
  // Kept statements are finalized first so that the database really closes here; one a caller
  // still holds keeps it open until that Statement is destroyed.
  detail::finalize_all(cache_->close());
  if (db_) sqlite3_close_v2(db_);
}

void Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* err = nullptr;
  DbLock lock(db_);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  // Even a failing text may have run its first statements.
  if (may_change_schema(sql)) detail::finalize_all(cache_->schema_changed());
  if (rc != SQLITE_OK) {
    const std::string message = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw DatabaseError(message, rc & 0xff);
  }
}

Statement Connection::prepare(std::string_view sql) {
  const std::size_t hash = std::hash<std::string_view>{}(sql);
  std::string kept_sql;
  // Read before compiling: a schema change made meanwhile retires the new statement too.
  uint64_t generation = 0;
  if (sqlite3_stmt* kept = cache_->take(sql, hash, kept_sql, generation)) {
    Statement result(db_, kept);
    result.cache_ = cache_;
    result.sql_ = std::move(kept_sql);
    result.sql_hash_ = hash;
    result.generation_ = generation;
    return result;
  }

  DbLock lock(db_);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw_db(db_);
  }
  Statement result(db_, stmt);
  const std::string_view rest = sql.substr(static_cast<size_t>(tail - sql.data()));
  if (!only_space(rest)) {
    // Anything but comments after the first statement is a second statement.
    sqlite3_stmt* extra = nullptr;
    const int rc2 = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
    const bool has_more = rc2 != SQLITE_OK || extra != nullptr;
    sqlite3_finalize(extra);
    if (has_more) throw DatabaseError("You can only execute one statement at a time.");
  }
  // Only text that passed the check above is ever kept; empty text compiles to no statement.
  if (stmt) {
    result.cache_ = cache_;
    result.changes_schema_ = may_change_schema(sql);
    if (!result.changes_schema_) result.sql_ = std::string(sql);
    result.sql_hash_ = hash;
    result.generation_ = generation;
  }
  return result;
}

void Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  Statement stmt = prepare(sql);
  stmt.bind_all(params);
  stmt.run();
}

std::vector<std::vector<Value>> Connection::query(std::string_view sql, const std::vector<Value>& params) {
  Statement stmt = prepare(sql);
  stmt.bind_all(params);
  std::vector<std::vector<Value>> rows;
  while (stmt.step()) {
    std::vector<Value> row;
    const int n = stmt.column_count();
    row.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) row.push_back(stmt.column(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<Value> Connection::scalar(std::string_view sql, const std::vector<Value>& params) {
  Statement stmt = prepare(sql);
  stmt.bind_all(params);
  if (!stmt.step() || stmt.column_count() == 0) return std::nullopt;
  return stmt.column(0);
}

void Connection::transaction(const std::function<void()>& body, bool immediate) {
  exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  const auto rollback_quietly = [this] {
    if (!in_transaction()) return;
    char* err = nullptr;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, &err);
    sqlite3_free(err);
    // A rollback can undo schema changes.
    detail::finalize_all(cache_->schema_changed());
  };
  try {
    body();
  } catch (...) {
    rollback_quietly();
    throw;
  }
  try {
    exec("COMMIT");
  } catch (...) {
    rollback_quietly();
    throw;
  }
}

std::size_t Connection::cached_statements() const { return cache_->size(); }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::string Connection::filename() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name ? name : "";
}

bool table_exists(Connection& db, std::string_view table, std::string_view schema) {
  const std::string sql =
      "SELECT 1 FROM " + quote_identifier(schema) + ".sqlite_master WHERE type = 'table' AND name = ?";
  return !db.query(sql, {std::string(table)}).empty();
}

std::vector<std::string> table_columns(Connection& db, std::string_view table, std::string_view schema) {
  Statement stmt = db.prepare("SELECT name FROM pragma_table_info(?1, ?2) ORDER BY cid");
  stmt.bind(1, table).bind(2, schema);
  std::vector<std::string> names;
  while (stmt.step()) names.push_back(stmt.column_text(0));
  return names;
}

bool is_damaged_file_error(const DatabaseError& e) {
  return e.code() == SQLITE_CORRUPT || e.code() == SQLITE_NOTADB;
}

std::optional<std::string> file_damage(const std::filesystem::path& path) {
  // The database header: a 16-byte magic text, the page size at 16 (big-endian, 1 meaning 65536),
  // the change counter at 24, the page count at 28, and at 92 the change counter for which that
  // page count is valid (older writers did not keep it).
  constexpr std::size_t HEADER = 100;
  constexpr std::string_view MAGIC("SQLite format 3\0", 16);
  std::string header;
  struct stat st {};
  try {
    fileio::UniqueFd fd = fileio::open_cloexec(path, O_RDONLY);
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    // read_all owns the descriptor from here, and reads at most its limit + 1 bytes.
    header = fileio::read_all(fd.release(), path, HEADER - 1);
  } catch (const OSError&) {
    return std::nullopt;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (header.size() < HEADER) {
    return "truncated: " + std::to_string(size) + " bytes, shorter than a database header";
  }
  if (header.compare(0, MAGIC.size(), MAGIC) != 0) return std::string("file is not a database");
  const auto byte = [&](std::size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(header[i])); };
  const auto be32 = [&](std::size_t i) { return byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3); };
  uint64_t page_size = byte(16) << 8 | byte(17);
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    return std::string("file is not a database");
  }
  const uint64_t pages = be32(28);
  if (pages == 0 || be32(24) != be32(92)) return std::nullopt;
  if (size < pages * page_size) {
    return "truncated: " + std::to_string(size) + " of " + std::to_string(pages * page_size) + " bytes";
  }
  return std::nullopt;
}

const char* value_type_name(const Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return "NoneType";
  if (std::holds_alternative<int64_t>(v)) return "int";
  if (std::holds_alternative<double>(v)) return "float";
  if (std::holds_alternative<std::string>(v)) return "str";
  return "bytes";
}

}  // namespace tavrin::sqlite
