// The vector tables: versioned directories behind an atomically replaced pointer, rows in SQLite,
// vectors in a mapped float32 matrix, exact cosine search by a blocked scan.
#include "tavrin/semantic/store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "tavrin/common/fileio.h"
#include "tavrin/common/hash.h"
#include "tavrin/common/lru_cache.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/text.h"
#include "tavrin/semantic/detail.h"

namespace fs = std::filesystem;

namespace tavrin::semantic {

// Rows are written as raw memory and read in place through the mapping, with no conversion step on
// either side.
static_assert(std::endian::native == std::endian::little, "the matrix file is little-endian float32");
static_assert(sizeof(float) == 4);

namespace {

constexpr std::string_view POINTER = "CURRENT";
// overwrite names versions with this prefix, is_version_name requires it and remove_other_versions
// deletes by it, so the three must keep agreeing.
constexpr std::string_view VERSION_PREFIX = "v-";
constexpr std::string_view ROWS_DB = "rows.db";
constexpr std::string_view MATRIX = "vectors.f32";
// The header holds these 8 bytes at offset 0, the vector length as uint32 at 8 and the row count
// as uint64 at 16; the rest is zero.
constexpr char MAGIC[8] = {'T', 'V', 'R', 'N', 'V', 'E', 'C', '1'};
// A multiple of sizeof(float), so that the floats after the header are aligned within the
// page-aligned mapping.
constexpr size_t HEADER_BYTES = 64;
// How often a reader re-resolves the pointer when the version it named vanished under it.
constexpr int OPEN_ATTEMPTS = 8;

// The order is a contract: read_row reads these 14 columns by offset and write_rows_db binds them
// as parameters 2 to 15. `tokens` stays out because not every stored table has it.
constexpr std::string_view ROW_COLUMNS =
    "chunk_id, content_hash, file_hash, file_path, start_line, end_line, symbol_name, language, content, "
    "model_name, model_revision, query_prefix, doc_prefix, content_format";

std::string text_or_empty(const sqlite::Statement& st, int col) { return st.is_null(col) ? "" : st.column_text(col); }

// ---- One immutable version, opened for reading -----------------------------------------------

class Version {
 public:
  // RuntimeError for files that do not fit together; errors of the files themselves propagate.
  Version(const fs::path& dir, std::string name) : name_(std::move(name)) {
    map_matrix(dir / MATRIX);
    db_ = sqlite::Connection::open_immutable(dir / ROWS_DB);
    // Equal counts do not prove that positions run from 0 without gaps, so rows_by_path and search
    // still check the positions they use.
    const auto stored = db_->scalar("SELECT count(*) FROM rows");
    const int64_t count = stored ? std::get<int64_t>(*stored) : 0;
    if (count != static_cast<int64_t>(rows_)) {
      throw RuntimeError((dir / ROWS_DB).string() + " holds " + std::to_string(count) + " rows but " +
                         (dir / MATRIX).string() + " " + std::to_string(rows_) + " vectors");
    }
  }
  Version(const Version&) = delete;
  Version& operator=(const Version&) = delete;
  ~Version() {
    if (map_ != nullptr) ::munmap(map_, map_size_);
  }

  const std::string& name() const { return name_; }
  size_t rows() const { return rows_; }
  size_t dim() const { return dim_; }
  // Points into the mapping, so it is valid only while the Version lives; `row` is not checked
  // here.
  const float* vector(size_t row) const { return data_ + row * dim_; }
  // Whether the matrix file still has the size it was mapped with. A file cut short under the
  // mapping would fault the process on the first read past its new end.
  bool intact() const {
    struct stat st {};
    // The descriptor stays open for this check, which therefore still works after the file has
    // been unlinked. Only the size is compared, not the content.
    return ::fstat(matrix_fd_.get(), &st) == 0 && static_cast<size_t>(st.st_size) == map_size_;
  }
  // Read from the block behind the vectors; 0 for an all-zero vector, which makes its score 0.
  float inverse_norm(size_t row) const { return inv_norms_[row]; }
  sqlite::Connection& db() const { return *db_; }

 private:
  void map_matrix(const fs::path& path) {
    matrix_fd_ = fileio::open_cloexec(path, O_RDONLY);
    const int fd = matrix_fd_.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw OSError(errno, path.string());
    const auto size = static_cast<size_t>(st.st_size);
    // Must come before the header fields are copied out of the mapping below.
    if (size < HEADER_BYTES) throw RuntimeError(path.string() + " is shorter than its header");
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) throw OSError(errno, path.string());
    map_ = map;
    map_size_ = size;
    const auto* bytes = static_cast<const char*>(map);
    uint32_t dim = 0;
    uint64_t rows = 0;
    std::memcpy(&dim, bytes + 8, sizeof dim);
    std::memcpy(&rows, bytes + 16, sizeof rows);
    // Each row takes dim floats plus one inverse norm: 10 rows of 384 floats need 64 + 10 * 385 *
    // 4 = 15464 bytes. The division bounds `rows` first, so that the exact product after it cannot
    // overflow.
    if (std::memcmp(bytes, MAGIC, sizeof MAGIC) != 0 || dim == 0 ||
        rows > (size - HEADER_BYTES) / (static_cast<uint64_t>(dim) + 1) / sizeof(float) ||
        size != HEADER_BYTES + rows * (static_cast<uint64_t>(dim) + 1) * sizeof(float)) {
      throw RuntimeError(path.string() + " does not hold a vector matrix");
    }
    dim_ = dim;
    rows_ = rows;
    data_ = reinterpret_cast<const float*>(bytes + HEADER_BYTES);
    // The inverse norms follow the last vector, one float per row in row order.
    inv_norms_ = data_ + rows_ * dim_;
    ::madvise(map_, map_size_, MADV_WILLNEED);
  }

  std::string name_;
  fileio::UniqueFd matrix_fd_;
  void* map_ = nullptr;
  size_t map_size_ = 0;
  size_t dim_ = 0;
  size_t rows_ = 0;
  const float* data_ = nullptr;
  const float* inv_norms_ = nullptr;
  sqlite::ConnectionPtr db_;
};

using VersionPtr = std::shared_ptr<const Version>;

// Opened versions by table directory. A cached version stays valid after it is superseded (its
// files stay readable while mapped and open); a look-up whose pointer names another version
// replaces it.
LruCache<std::string, VersionPtr>& version_cache() {
  // Holds up to 16 tables. Eviction drops only the cache's share of a version; it is unmapped when
  // the last VersionPtr to it goes.
  static LruCache<std::string, VersionPtr> cache(16);
  return cache;
}

// The version name CURRENT holds, when it is a bare version name.
std::optional<std::string> read_pointer(const fs::path& table_dir) {
  std::string content;
  try {
    content = fileio::read_file(table_dir / POINTER);
  } catch (const OSError&) {
    // A pointer that cannot be read and one with a malformed name both count as no table, not as
    // damage.
    return std::nullopt;
  }
  // The name is joined to the table directory, so anything but a bare version name is refused;
  // even a trailing newline makes it invalid.
  if (!detail::is_version_name(content)) return std::nullopt;
  return content;
}

// The live version of the table `slug`, or null when there is none. DamagedTableError when the
// version CURRENT names cannot be opened.
VersionPtr open_version(std::string_view slug, const fs::path& table_dir) {
  const std::string key = table_dir.string();
  std::optional<std::string> name = read_pointer(table_dir);
  // Each pass tries the name the pointer held last. The cache is used only when its version has
  // that name, so a replacement by another process is noticed at the next look-up.
  for (int attempt = 1; name; ++attempt) {
    // A cached version whose matrix was cut short is opened again, which reports the damage.
    if (auto cached = version_cache().get(key); cached && (*cached)->name() == *name && (*cached)->intact()) {
      return *cached;
    }
    try {
      auto version = std::make_shared<const Version>(table_dir / *name, *name);
      version_cache().put(key, version);
      return version;
    } catch (const std::exception& e) {
      // A replacement may have deleted the version between our reading the pointer and opening it.
      std::optional<std::string> again = read_pointer(table_dir);
      // An unchanged pointer means that the files it names really cannot be opened. A changed one
      // means a replacement won the race, so the new name is tried, up to OPEN_ATTEMPTS times.
      if (again == name || attempt == OPEN_ATTEMPTS) {
        if (!again) return nullptr;
        throw DamagedTableError(slug, table_dir, e.what(), std::current_exception());
      }
      // A pointer that has disappeared leaves `name` empty, which ends the loop with no table.
      name = std::move(again);
    }
  }
  return nullptr;
}

// Runs `read` over an opened version; a failure of its rows database is the table's damage.
template <class F>
auto reading_rows(std::string_view slug, const fs::path& table_dir, F&& read) {
  try {
    return read();
  } catch (const DatabaseError& e) {
    throw DamagedTableError(slug, table_dir, e.what(), std::current_exception());
  }
}

// `first` is the column where ROW_COLUMNS starts: 0 in search, 1 in rows_by_path, where pos comes
// before it. The vector and the token count are left for the caller to fill.
Row read_row(const sqlite::Statement& st, int first) {
  Row row;
  row.chunk_id = text_or_empty(st, first + 0);
  row.content_hash = text_or_empty(st, first + 1);
  row.file_hash = text_or_empty(st, first + 2);
  row.file_path = st.column_text(first + 3);
  row.start_line = st.column_int(first + 4);
  row.end_line = st.column_int(first + 5);
  row.symbol_name = text_or_empty(st, first + 6);
  row.language = text_or_empty(st, first + 7);
  row.content = text_or_empty(st, first + 8);
  row.model_name = text_or_empty(st, first + 9);
  row.model_revision = text_or_empty(st, first + 10);
  row.query_prefix = text_or_empty(st, first + 11);
  row.doc_prefix = text_or_empty(st, first + 12);
  // A missing format reads as 0, as in table_identity.
  row.content_format = st.is_null(first + 13) ? 0 : st.column_int(first + 13);
  return row;
}

// ---- Writing a version -------------------------------------------------------------------------

// The rows of a replacement: one list followed by another, without copying either.
class RowList {
 public:
  // Only views are kept, so both lists must outlive this object.
  RowList(std::span<const Row> first, std::span<const Row> then) : first_(first), then_(then) {}
  size_t size() const { return first_.size() + then_.size(); }
  bool empty() const { return size() == 0; }
  // The index runs on from the first list into the second: with 3 rows in the first, index 4 is
  // the second list's element 1.
  const Row& operator[](size_t i) const { return i < first_.size() ? first_[i] : then_[i - first_.size()]; }
  template <class F>
  void each(F&& f) const {
    for (const Row& r : first_) f(r);
    for (const Row& r : then_) f(r);
  }

 private:
  std::span<const Row> first_, then_;
};

// `pos` is the row's index in the joined list and also its row number in the matrix. That number
// is the only link between the two files, so write_matrix must walk the same list in the same
// order.
void write_rows_db(const fs::path& path, const RowList& rows) {
  {
    // The inner block closes the connection before the file is synced below.
    sqlite::ConnectionPtr db = sqlite::Connection::open(path);
    // Journal and syncs can be off because no reader looks at this file until the pointer names
    // its version, and sync_path flushes it once at the end.
    db->exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    db->exec(
        "CREATE TABLE rows (pos INTEGER PRIMARY KEY, chunk_id TEXT, content_hash TEXT, file_hash TEXT, "
        "file_path TEXT, start_line INTEGER, end_line INTEGER, symbol_name TEXT, language TEXT, content TEXT, "
        "model_name TEXT, model_revision TEXT, query_prefix TEXT, doc_prefix TEXT, content_format INTEGER, "
        "tokens INTEGER)");
    db->transaction([&] {
      // 16 parameters: pos, the 14 of ROW_COLUMNS, then tokens.
      sqlite::Statement ins = db->prepare("INSERT INTO rows (pos, " + std::string(ROW_COLUMNS) +
                                          ", tokens) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        ins.bind(1, static_cast<int64_t>(i))
            .bind(2, r.chunk_id)
            .bind(3, r.content_hash)
            .bind(4, r.file_hash)
            .bind(5, r.file_path)
            .bind(6, r.start_line)
            .bind(7, r.end_line)
            .bind(8, r.symbol_name)
            .bind(9, r.language)
            .bind(10, r.content)
            .bind(11, r.model_name)
            .bind(12, r.model_revision)
            .bind(13, r.query_prefix)
            .bind(14, r.doc_prefix)
            .bind(15, r.content_format);
        if (r.tokens) {
          ins.bind(16, *r.tokens);
        } else {
          // An unknown count is stored as NULL, not 0, so that a later run can tell that the row
          // still has to be counted.
          ins.bind(16, nullptr);
        }
        ins.run();
        ins.reset();
      }
    });
  }
  fileio::sync_path(path);
}

float inverse_norm(const std::vector<float>& v) {
  // Summed in double, so that squares of large or tiny floats neither overflow nor vanish. For (3,
  // 4) the sum is 25 and the result 0.2; an all-zero vector gives 0 instead of a division by zero.
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return sum > 0 ? static_cast<float>(1.0 / std::sqrt(sum)) : 0.0f;
}

// Two passes over the rows: first all vectors, then all inverse norms, which is the layout
// map_matrix expects. The vectors must already have length `dim`, as overwrite checks.
void write_matrix(const fs::path& path, const RowList& rows, size_t dim) {
  fileio::UniqueFd fd = fileio::open_cloexec(path, O_WRONLY | O_CREAT | O_TRUNC);
  std::string buffer(HEADER_BYTES, '\0');
  std::memcpy(buffer.data(), MAGIC, sizeof MAGIC);
  const auto dim32 = static_cast<uint32_t>(dim);
  const auto count = static_cast<uint64_t>(rows.size());
  std::memcpy(buffer.data() + 8, &dim32, sizeof dim32);
  std::memcpy(buffer.data() + 16, &count, sizeof count);
  // The buffer is written out at 1 MiB; the check follows each append, so it can exceed that by
  // one vector.
  constexpr size_t FLUSH_AT = size_t{1} << 20;
  auto flush_if_full = [&] {
    if (buffer.size() >= FLUSH_AT) {
      fileio::write_all(fd.get(), buffer, path);
      buffer.clear();
    }
  };
  rows.each([&](const Row& r) {
    buffer.append(reinterpret_cast<const char*>(r.vector.data()), r.vector.size() * sizeof(float));
    flush_if_full();
  });
  rows.each([&](const Row& r) {
    const float inv = inverse_norm(r.vector);
    buffer.append(reinterpret_cast<const char*>(&inv), sizeof inv);
    flush_if_full();
  });
  // Writes what is left, which for a small table is the whole file with its header.
  fileio::write_all(fd.get(), buffer, path);
  if (::fsync(fd.get()) != 0) throw OSError(errno, path.string());
  fd.close(path);
}

// Writes `tmp` holding `content`, syncs it and renames it to `target`; syncs the directory.
void replace_pointer(const fs::path& dir, const std::string& content) {
  // The temporary file lies in the same directory, so that the rename stays within one file system
  // and is atomic. remove_other_versions recognises its prefix if a crash leaves it behind.
  const fs::path tmp = dir / (".CURRENT.tmp-" + std::to_string(::getpid()) + "-" + hash::uuid4_hex());
  try {
    fileio::UniqueFd fd = fileio::open_cloexec(tmp, O_WRONLY | O_CREAT | O_EXCL);
    fileio::write_all(fd.get(), content, tmp);
    // Synced before the rename; otherwise a crash could leave CURRENT in place without its
    // content.
    if (::fsync(fd.get()) != 0) throw OSError(errno, tmp.string());
    fd.close(tmp);
    // Readers see either the old name or the new one, never a partly written pointer.
    if (::rename(tmp.c_str(), (dir / POINTER).c_str()) != 0) throw OSError(errno, tmp.string());
  } catch (...) {
    // The removal has its own error code, so that its failure does not hide the error being
    // rethrown.
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  fileio::sync_path(dir);
}

// Removes what is not the live version: superseded versions, versions of interrupted writes and
// stray temporary pointers. Best effort: the table is already whole.
void remove_other_versions(const fs::path& table_dir, std::string_view live) {
  // Call this only once the pointer names `live`. A reader that already opened an older version
  // keeps it through its mapping and open files; one that had only read the old name retries in
  // open_version.
  std::error_code ec;
  for (fs::directory_iterator it(table_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == live || name == POINTER) continue;
    if (name.starts_with(VERSION_PREFIX) || name.starts_with(".CURRENT.tmp-")) {
      // Separate from `ec`, which the loop condition tests: one entry that cannot be removed does
      // not stop the sweep.
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

// Writing and dropping refuse a bad name with an error, while the read methods treat it as a table
// that does not exist.
void check_name(std::string_view name) {
  if (!valid_table_name(name)) throw ValueError("invalid vector table name " + text::quote_literal(name));
}

// ---- Search --------------------------------------------------------------------------------------

using v8sf = float __attribute__((vector_size(32)));

// An AVX2 copy of the scan beside the baseline one, picked at load time; sanitizer builds keep one
// copy, since their runtimes are not ready when the choice is made.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TAVRIN_SCAN_CLONES
#else
#define TAVRIN_SCAN_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// Dot products of `query` with rows [begin, end) of the matrix, scaled by the rows' inverse norms.
TAVRIN_SCAN_CLONES void scan_rows(const Version& v, const float* query, size_t begin, size_t end, float* scores) {
  const size_t dim = v.dim();
  // The part handled 16 floats at a time: for 100 elements it is 96, and the scalar loop below
  // adds the last 4.
  const size_t wide = dim - dim % 16;
  for (size_t row = begin; row < end; ++row) {
    const float* x = v.vector(row);
    // Two running sums let the processor overlap the additions instead of waiting for each one.
    v8sf acc0 = {}, acc1 = {};
    for (size_t i = 0; i < wide; i += 16) {
      v8sf a0, a1, q0, q1;
      // Copied with memcpy because rows are aligned only to 4 bytes, not to the 32 of the vector
      // type.
      std::memcpy(&a0, x + i, sizeof a0);
      std::memcpy(&a1, x + i + 8, sizeof a1);
      std::memcpy(&q0, query + i, sizeof q0);
      std::memcpy(&q1, query + i + 8, sizeof q1);
      acc0 += a0 * q0;
      acc1 += a1 * q1;
    }
    const v8sf acc = acc0 + acc1;
    float dot = 0;
    for (int k = 0; k < 8; ++k) dot += acc[k];
    for (size_t i = wide; i < dim; ++i) dot += x[i] * query[i];
    // The query has unit length already, so scaling by the row's inverse norm turns the dot
    // product into the cosine.
    scores[row] = dot * v.inverse_norm(row);
  }
}

// Cosine similarity of every row, the scan split over a few threads for large tables.
std::vector<float> cosine_scores(const Version& v, std::span<const float> query) {
  std::vector<float> q(query.begin(), query.end());
  // An all-zero query stays zero, so every row scores 0 and search falls back to position order.
  const float qinv = inverse_norm(q);
  for (float& x : q) x *= qinv;
  std::vector<float> scores(v.rows());
  constexpr size_t FLOATS_PER_THREAD = size_t{1} << 21;  // 8 MiB of vectors
  // hardware_concurrency may return 0 when the number is unknown.
  const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  // One thread per full 2^21 floats, at most 8 and at most the hardware's number. With 384 floats
  // a row, 10000 rows give 1 thread and 20000 rows give 3, as 7680000 / 2097152 is rounded down.
  const size_t threads = std::clamp<size_t>(v.rows() * v.dim() / FLOATS_PER_THREAD, 1, std::min<size_t>(hw, 8));
  if (threads == 1) {
    scan_rows(v, q.data(), 0, v.rows(), scores.data());
    return scores;
  }
  std::vector<std::jthread> workers;
  // Rounded up so that no row is left over: 20000 rows on 3 threads give 6667 a block, and the
  // last block ends early at 20000.
  const size_t per = (v.rows() + threads - 1) / threads;
  for (size_t t = 1; t < threads; ++t) {
    const size_t begin = std::min(v.rows(), t * per);
    const size_t end = std::min(v.rows(), begin + per);
    // The blocks do not overlap, so the threads write to `scores` without a lock.
    workers.emplace_back([&v, &q, &scores, begin, end] { scan_rows(v, q.data(), begin, end, scores.data()); });
  }
  // The calling thread takes the first block itself.
  scan_rows(v, q.data(), 0, std::min(v.rows(), per), scores.data());
  // Destroying the jthreads joins them; all blocks must be finished before `scores` is returned.
  workers.clear();
  return scores;
}

}  // namespace

namespace detail {

bool is_version_name(std::string_view name) {
  // "v-" with nothing after it is refused, as are names over 64 characters. Only lower-case hex
  // may follow the prefix, so "v-1a2f" passes while "v-1A" and "v-1/.." do not.
  if (!name.starts_with(VERSION_PREFIX) || name.size() == VERSION_PREFIX.size() || name.size() > 64) return false;
  return std::all_of(name.begin() + VERSION_PREFIX.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Versions still held by a running search or read stay open through their shared pointers.
void clear_version_cache() { version_cache().clear(); }

}  // namespace detail

// what() ends with the advice to reindex, while summary_ leaves it out: prepare_semantic records
// the summary during the very run that replaces the table.
DamagedTableError::DamagedTableError(std::string_view slug, const fs::path& table_dir, const std::string& detail,
                                     std::exception_ptr cause)
    : RuntimeError("the vector table " + table_dir.string() + " is damaged (" + detail +
                       ") \xE2\x80\x94 the next index run rebuilds it: tavrin reindex " +
                       text::shell_quote(std::string(slug)),
                   std::move(cause)),
      summary_("the vector table " + table_dir.string() + " is damaged (" + detail + ")") {}

NoSemanticIndexError::NoSemanticIndexError(std::string_view slug, const std::optional<std::string>& missing_model_hint)
    : Error("no semantic index for " + std::string(slug) + " \xE2\x80\x94 " +
            missing_model_hint.value_or("run tavrin reindex " + std::string(slug))) {}

// The name becomes one path component: a slash or dot name could lead out of the store's
// directory, and a NUL would cut the path short in system calls.
bool valid_table_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

SemanticStore::SemanticStore(fs::path db_dir) : db_dir_(std::move(db_dir)) {}

fs::path SemanticStore::table_dir(std::string_view name) const { return db_dir_ / (std::string(name) + ".lance"); }

// Runs at the first use, reads included, so even a look-up creates the store's directory. If that
// fails, connected_ stays false and the next call tries again.
void SemanticStore::connect() {
  if (connected_) return;
  fs::create_directories(db_dir_);
  connected_ = true;
}

std::optional<TableIdentity> SemanticStore::table_identity(std::string_view slug) {
  connect();
  if (!valid_table_name(slug)) return std::nullopt;
  const fs::path dir = table_dir(slug);
  const VersionPtr v = open_version(slug, dir);
  if (!v) return std::nullopt;
  return reading_rows(slug, dir, [&]() -> std::optional<TableIdentity> {
    // The first row speaks for the table, since finish_semantic writes only rows of one identity,
    // carried ones included.
    sqlite::Statement st = v->db().prepare(
        "SELECT model_name, model_revision, query_prefix, doc_prefix, content_format FROM rows ORDER BY pos LIMIT 1");
    if (!st.step()) return std::nullopt;
    // Without a model name or revision the vectors cannot be attributed to a model, so this is
    // damage; missing prefixes merely read as empty.
    for (int col : {0, 1}) {
      if (st.is_null(col)) {
        throw DamagedTableError(slug, dir, std::string("its first row has no ") +
                                               (col == 0 ? "model_name" : "model_revision"));
      }
    }
    return TableIdentity{.model_name = st.column_text(0),
                         .model_revision = st.column_text(1),
                         .query_prefix = text_or_empty(st, 2),
                         .doc_prefix = text_or_empty(st, 3),
                         .content_format = st.is_null(4) ? 0 : st.column_int(4)};
  });
}

// Groups come in the order their path first appears, with the rows of each in position order.
// Vectors are copied out, so the result does not depend on the version staying open.
std::vector<PathRows> SemanticStore::rows_by_path(std::string_view slug) {
  connect();
  std::vector<PathRows> out;
  if (!valid_table_name(slug)) return out;
  const fs::path dir = table_dir(slug);
  const VersionPtr v = open_version(slug, dir);
  if (!v) return out;
  // Maps a path to its index in `out`; an index stays valid when the vector grows, a pointer would
  // not.
  std::unordered_map<std::string, size_t> index;
  reading_rows(slug, dir, [&] {
    // Tables written before token counts were kept have no such column.
    const bool counted = v->db().scalar("SELECT 1 FROM pragma_table_info('rows') WHERE name = 'tokens'").has_value();
    sqlite::Statement st = v->db().prepare("SELECT pos, " + std::string(ROW_COLUMNS) +
                                           (counted ? ", tokens" : "") + " FROM rows ORDER BY pos");
    // pos is column 0 and ROW_COLUMNS takes 1 to 14, so tokens is column 15.
    const int tokens_column = 1 + 14;
    while (st.step()) {
      const int64_t pos = st.column_int(0);
      // Checked before the position is used to read from the mapping.
      if (pos < 0 || static_cast<size_t>(pos) >= v->rows()) {
        throw DamagedTableError(slug, dir, "a row at position " + std::to_string(pos) + " has no vector");
      }
      if (st.is_null(4)) throw DamagedTableError(slug, dir, "a row has no file_path");
      Row row = read_row(st, 1);
      if (counted && !st.is_null(tokens_column)) row.tokens = st.column_int(tokens_column);
      const float* vec = v->vector(static_cast<size_t>(pos));
      row.vector.assign(vec, vec + v->dim());
      // Uses row.file_path, so it has to come before the row is moved into its group.
      auto [it, fresh] = index.try_emplace(row.file_path, out.size());
      if (fresh) out.push_back(PathRows{.file_path = row.file_path, .rows = {}});
      out[it->second].rows.push_back(std::move(row));
    }
  });
  return out;
}

void SemanticStore::overwrite(std::string_view slug, std::span<const Row> rows_in, std::span<const Row> more) {
  const RowList rows(rows_in, more);
  check_name(slug);
  connect();
  // The matrix takes its vector length from the first row and cannot describe an empty table, so
  // replacing with nothing removes the table.
  if (rows.empty()) {
    drop(slug);
    return;
  }
  const size_t dim = rows[0].vector.size();
  // The upper bound is that of the uint32 length field in the header.
  if (dim == 0 || dim > UINT32_MAX) throw ValueError("vector table rows need vectors of at least one element");
  // Checked for both lists before anything is written: rows are found by a fixed stride, so one
  // vector of another length would shift all that follow.
  rows.each([&](const Row& r) {
    if (r.vector.size() != dim) {
      throw ValueError("vector table rows hold vectors of different lengths (" + std::to_string(dim) + " and " +
                       std::to_string(r.vector.size()) + ")");
    }
  });
  const fs::path dir = table_dir(slug);
  // Remembers whether db_dir_ gained an entry, which then needs a sync of its own below.
  const bool created = fs::create_directory(dir);
  // A fresh name for each write: files of a published version are not changed, so readers can keep
  // them mapped.
  const std::string name = std::string(VERSION_PREFIX) + hash::uuid4_hex();
  const fs::path version = dir / name;
  try {
    fs::create_directory(version);
    write_rows_db(version / ROWS_DB, rows);
    write_matrix(version / MATRIX, rows, dim);
    // Both files and their directory entries are on disk before the pointer names them, so a crash
    // earlier leaves the previous table live.
    fileio::sync_path(version);
    if (created) fileio::sync_path(db_dir_);
    replace_pointer(dir, name);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(version, ec);
    throw;
  }
  remove_other_versions(dir, name);
}

std::vector<SearchHit> SemanticStore::search(std::string_view slug, std::span<const float> vector, int64_t limit) {
  connect();
  std::vector<SearchHit> hits;
  if (!valid_table_name(slug) || limit < 1) return hits;
  const fs::path dir = table_dir(slug);
  const VersionPtr v = open_version(slug, dir);
  if (!v) return hits;
  // The scan reads as many query elements as a row has, so a shorter query would be read past its
  // end.
  if (vector.size() != v->dim()) {
    throw ValueError("query vector has " + std::to_string(vector.size()) + " elements; the vector table of " +
                     std::string(slug) + " holds vectors of " + std::to_string(v->dim()));
  }
  const std::vector<float> scores = cosine_scores(*v, vector);
  std::vector<uint32_t> order(scores.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  const size_t k = std::min(order.size(), static_cast<size_t>(limit));
  // Equal scores are ordered by position, which makes the result repeatable: scores 0.2, 0.9, 0.9
  // with limit 2 give positions 1 and 2.
  auto nearer = [&](uint32_t a, uint32_t b) { return scores[a] != scores[b] ? scores[a] > scores[b] : a < b; };
  // Only the first k places are sorted, and only those rows are then read from the database.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), nearer);
  order.resize(k);

  reading_rows(slug, dir, [&] {
    sqlite::Statement st = v->db().prepare("SELECT " + std::string(ROW_COLUMNS) + " FROM rows WHERE pos = ?");
    hits.reserve(k);
    for (uint32_t pos : order) {
      st.bind(1, static_cast<int64_t>(pos));
      if (!st.step()) throw DamagedTableError(slug, dir, "no row at position " + std::to_string(pos));
      // The distance is 1 minus the cosine: 0 for the same direction, 1 for a right angle, 2 for
      // the opposite. A score of 0.75 gives 0.25.
      hits.push_back(SearchHit{.row = read_row(st, 0), .distance = 1.0f - scores[pos]});
      st.reset();
    }
  });
  return hits;
}

void SemanticStore::drop(std::string_view slug) {
  check_name(slug);
  connect();
  const fs::path dir = table_dir(slug);
  std::error_code ec;
  // Dropping a table that does not exist does nothing. symlink_status looks at the entry itself,
  // so a link with a missing target still counts as present.
  if (!fs::exists(fs::symlink_status(dir, ec))) return;
  // Renamed away first, so that readers see no table at once and an interrupted removal leaves
  // nothing that looks like one.
  const fs::path doomed = db_dir_ / ("." + std::string(slug) + ".lance.dropped-" + hash::uuid4_hex());
  // A cached version of this table may remain, but open_version reads the pointer first, finds
  // none and reports no table.
  fs::rename(dir, doomed);
  fs::remove_all(doomed);
}

}  // namespace tavrin::semantic
