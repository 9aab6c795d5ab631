#include "tavrin/store_access.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include "tavrin/common/fileio.h"
#include "tavrin/common/json.h"
#include "tavrin/common/text.h"

namespace tavrin::store_access {

namespace fs = std::filesystem;

namespace {

std::string coordinates(std::string_view project, std::string_view repo, std::string_view branch) {
  std::string out(project);
  out += '/';
  out += repo;
  out += '@';
  out += branch;
  return out;
}

IndexNotFoundError not_published(std::string_view project, std::string_view repo,
                                 std::string_view branch, std::exception_ptr cause = nullptr) {
  return IndexNotFoundError("no published index for " + coordinates(project, repo, branch),
                            std::move(cause));
}

std::optional<std::string> metadata_value(const json::Json& object, const char* key,
                                          std::optional<std::string> fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return json::dumps(*it);
}

std::optional<std::string> text_member(const json::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The recorded registry row; absent unless it is an object with a status. A member of another
// type than written reads as absent.
std::optional<RecordedRow> recorded_row(const json::Json& object) {
  const auto it = object.find("registry");
  if (it == object.end() || !it->is_object()) return std::nullopt;
  const json::Json& row = *it;
  std::optional<std::string> status = text_member(row, "status");
  if (!status || status->empty()) return std::nullopt;
  RecordedRow out{.status = *status};
  out.status_reason = text_member(row, "status_reason");
  if (const auto scip = row.find("scip_enabled"); scip != row.end() && scip->is_boolean()) {
    out.scip_enabled = scip->get<bool>();
  }
  out.language_override = text_member(row, "language_override");
  out.scheme_override = text_member(row, "scheme_override");
  if (const auto include = row.find("semantic_include"); include != row.end() && include->is_array()) {
    for (const json::Json& prefix : *include) {
      if (prefix.is_string()) out.semantic_include.push_back(prefix.get<std::string>());
    }
  }
  out.scip_state = text_member(row, "scip_state");
  out.scip_failure_reason = text_member(row, "scip_failure_reason");
  out.scip_failure_stderr = text_member(row, "scip_failure_stderr");
  out.scip_failed_at_sha = text_member(row, "scip_failed_at_sha");
  if (const auto tracked = row.find("tracked_files"); tracked != row.end() && tracked->is_number_integer()) {
    out.tracked_files = tracked->get<int64_t>();
  }
  return out;
}

// A file that changed less than this long ago is read but not remembered: file times advance in
// clock ticks, so a rewrite within the same tick could keep its size and times.
constexpr int64_t SETTLE_NS = 1'000'000'000;

int64_t ns_of(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::optional<FileStamp> settled_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileStamp{};
    return std::nullopt;
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The change time moves with every write, rename and change of times, and never lags the others.
  const int64_t ctime_ns = ns_of(st.st_ctim);
  if (ctime_ns > ns_of(now) - SETTLE_NS) return std::nullopt;
  return FileStamp{.exists = true,
                   .device = static_cast<uint64_t>(st.st_dev),
                   .inode = static_cast<uint64_t>(st.st_ino),
                   .size = static_cast<int64_t>(st.st_size),
                   .mtime_ns = ns_of(st.st_mtim),
                   .ctime_ns = ctime_ns};
}

namespace {

// What stat says of a file now; the stamp of a missing file (`exists` false) when it cannot be
// looked at.
FileStamp stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  return FileStamp{.exists = true,
                   .device = static_cast<uint64_t>(st.st_dev),
                   .inode = static_cast<uint64_t>(st.st_ino),
                   .size = static_cast<int64_t>(st.st_size),
                   .mtime_ns = ns_of(st.st_mtim),
                   .ctime_ns = ns_of(st.st_ctim)};
}

void check_repo(std::string_view project, std::string_view repo, std::string_view branch) {
  // The repo is one path component; anything else could reach outside the index tree.
  if (repo.empty() || repo == "." || repo == ".." || repo.find('/') != std::string_view::npos ||
      repo.find('\0') != std::string_view::npos) {
    throw not_published(project, repo, branch);
  }
}

}  // namespace

namespace detail {
fs::path index_dir(std::string_view filestore_root, std::string_view project, std::string_view repo,
                   std::string_view branch) {
  return fs::path(std::string(filestore_root)) / "scip" / std::string(project) / std::string(repo) /
         std::string(branch);
}
}  // namespace detail

bool is_bare_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  return text::is_valid_utf8(name);
}

std::string metadata_filename(std::string_view db_filename) {
  std::string name(db_filename);
  if (name.size() >= DB_SUFFIX.size() &&
      name.compare(name.size() - DB_SUFFIX.size(), DB_SUFFIX.size(), DB_SUFFIX) == 0) {
    name.resize(name.size() - DB_SUFFIX.size());
  }
  return name + METADATA_SUFFIX;
}

std::string read_pointer(std::string_view filestore_root, std::string_view project,
                         std::string_view repo, std::string_view branch) {
  check_repo(project, repo, branch);
  const fs::path pointer_path =
      detail::index_dir(filestore_root, project, repo, branch) / POINTER_FILENAME;
  std::string raw;
  try {
    raw = fileio::read_file(pointer_path);
  } catch (const OSError& e) {
    if (e.error_number() == ENOENT) throw not_published(project, repo, branch, std::current_exception());
    throw;
  }
  // A pointer that is not UTF-8 cannot name a file we published: nothing usable is published.
  if (!text::is_valid_utf8(raw)) throw not_published(project, repo, branch);
  std::string content = text::strip(raw);
  if (content.empty()) {
    throw IndexNotFoundError("empty pointer file for " + coordinates(project, repo, branch));
  }
  // Only a bare file name may be joined to the index directory.
  if (!is_bare_file_name(content)) throw not_published(project, repo, branch);
  return content;
}

std::optional<IndexMetadata> read_metadata(std::string_view filestore_root, std::string_view project,
                                           std::string_view repo, std::string_view branch,
                                           std::string_view pointer_content) {
  try {
    const fs::path path = detail::index_dir(filestore_root, project, repo, branch) /
                          metadata_filename(pointer_content);
    const std::string raw = fileio::read_file(path);
    if (!text::is_valid_utf8(raw)) return std::nullopt;
    const json::Json value = json::parse(raw);
    if (!value.is_object()) return std::nullopt;
    IndexMetadata meta;
    meta.project = metadata_value(value, "project", std::string(project));
    meta.repo = metadata_value(value, "repo", std::string(repo));
    meta.branch = metadata_value(value, "branch", std::string(branch));
    meta.commit_sha = metadata_value(value, "commit_sha", std::nullopt);
    meta.published_at = metadata_value(value, "published_at", std::nullopt);
    meta.generation = metadata_value(value, "generation", std::nullopt);
    meta.repo_path = metadata_value(value, "repo_path", std::nullopt);
    meta.language = metadata_value(value, "language", std::nullopt);
    meta.source_hash = metadata_value(value, "source_hash", std::nullopt);
    meta.registry = recorded_row(value);
    return meta;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string SnapshotDamage::description() const {
  return "the published snapshot " + path.string() + " is damaged (" + detail + ")";
}

std::string SnapshotDamage::status_text() const { return description() + "; the next index run rebuilds it"; }

std::string SnapshotDamage::status_text(std::string_view slug) const {
  return status_text() + ": tavrin reindex " + text::shell_quote(slug);
}

std::optional<SnapshotDamage> damage_of(const fs::path& file, const DatabaseError& error) {
  if (file.empty() || !sqlite::is_damaged_file_error(error)) return std::nullopt;
  return SnapshotDamage{file, error.what()};
}

std::optional<SnapshotDamage> published_damage(std::string_view filestore_root, std::string_view project,
                                               std::string_view repo, std::string_view branch) {
  try {
    const fs::path db = detail::index_dir(filestore_root, project, repo, branch) /
                        read_pointer(filestore_root, project, repo, branch);
    if (std::optional<std::string> found = sqlite::file_damage(db)) return SnapshotDamage{db, *found};
  } catch (const std::exception&) {
    // Nothing published, or a pointer that cannot be read: no snapshot to call damaged.
  }
  return std::nullopt;
}

IndexConnectionCache::IndexConnectionCache(std::string filestore_root, std::size_t max_size)
    : filestore_root_(std::move(filestore_root)), max_size_(max_size == 0 ? 1 : max_size) {}

IndexConnectionCache::Published IndexConnectionCache::published(std::string_view project, std::string_view repo,
                                                                std::string_view branch) {
  check_repo(project, repo, branch);
  const fs::path dir = detail::index_dir(filestore_root_, project, repo, branch);
  const fs::path pointer_path = dir / POINTER_FILENAME;
  Coordinates coordinates{std::string(project), std::string(repo), std::string(branch)};

  // A pointer is replaced by a rename (a new file) and a metadata file rewritten or replaced; either
  // way its stamp changes, and only then is it read again.
  const std::optional<FileStamp> pointer_before = settled_stamp(pointer_path);
  std::optional<Published> known;
  {
    std::lock_guard guard(lock_);
    if (auto it = published_.find(coordinates); it != published_.end()) {
      if (pointer_before && it->second.pointer == *pointer_before) known = it->second;
    }
  }

  Published now;
  now.pointer = pointer_before.value_or(FileStamp{});
  bool remember = pointer_before.has_value();
  if (known) {
    now.pointer_content = known->pointer_content;
  } else {
    now.pointer_content = read_pointer(filestore_root_, project, repo, branch);
    // Remembered only when the file read is the one stamped.
    remember = remember && settled_stamp(pointer_path) == pointer_before;
  }

  const fs::path metadata_path = dir / metadata_filename(now.pointer_content);
  const std::optional<FileStamp> metadata_before = settled_stamp(metadata_path);
  now.metadata_stamp = metadata_before.value_or(FileStamp{});
  if (known && metadata_before && known->metadata_stamp == *metadata_before &&
      known->pointer_content == now.pointer_content) {
    now.metadata = known->metadata;
  } else {
    now.metadata = read_metadata(filestore_root_, project, repo, branch, now.pointer_content);
    remember = remember && metadata_before && settled_stamp(metadata_path) == metadata_before;
  }

  if (remember && !(known && *known == now)) {
    std::lock_guard guard(lock_);
    published_[std::move(coordinates)] = now;
  }
  return now;
}

ConnectionAndMetadata IndexConnectionCache::get_connection(std::string_view project,
                                                           std::string_view repo,
                                                           std::string_view branch) {
  // Looked at on every call: a changed pointer is how a new publication is noticed.
  Published current = published(project, repo, branch);
  const std::string& pointer_content = current.pointer_content;
  Key key{std::string(project), std::string(repo), std::string(branch), pointer_content};

  // A published database never changes; one that changed in place (cut, overwritten) is damaged,
  // and a connection opened before would go on answering from the pages it read: it is opened
  // again, so that the damage is met.
  const fs::path db_path =
      detail::index_dir(filestore_root_, project, repo, branch) / pointer_content;
  const FileStamp db_now = stamp_of(db_path);
  sqlite::ConnectionPtr hit;
  {
    std::lock_guard guard(lock_);
    if (auto it = index_.find(key); it != index_.end() && it->second->stamp == db_now) {
      order_.splice(order_.end(), order_, it->second);
      hit = it->second->connection;
    }
  }
  if (hit) return {std::move(hit), std::move(current.metadata)};

  if (!db_now.exists) {
    throw IndexNotFoundError("pointer for " + coordinates(project, repo, branch) +
                             " references missing file " + db_path.string());
  }
  sqlite::ConnectionPtr fresh = sqlite::Connection::open_immutable(db_path);

  // Dropped references are released after the lock: the last holder's release closes the database.
  std::vector<sqlite::ConnectionPtr> released;
  {
    std::lock_guard guard(lock_);
    // A newer snapshot of this repository retires the cached connections of its older ones.
    for (auto it = order_.begin(); it != order_.end();) {
      const Key& other = it->key;
      if (std::get<0>(other) == std::get<0>(key) && std::get<1>(other) == std::get<1>(key) &&
          std::get<2>(other) == std::get<2>(key)) {
        // Another thread may have stored this very key meanwhile; the caller keeps its own.
        released.push_back(std::move(it->connection));
        index_.erase(other);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
    order_.push_back(Entry{.key = key, .connection = fresh, .stamp = db_now});
    index_[key] = std::prev(order_.end());
    while (order_.size() > max_size_) {
      released.push_back(std::move(order_.front().connection));
      index_.erase(order_.front().key);
      order_.pop_front();
    }
  }
  released.clear();
  return {std::move(fresh), std::move(current.metadata)};
}

void IndexConnectionCache::close_all() {
  std::list<Entry> dropped;
  {
    std::lock_guard guard(lock_);
    dropped.swap(order_);
    index_.clear();
    published_.clear();
  }
  // Least recently used first, each closed now unless a caller still holds it.
  while (!dropped.empty()) dropped.pop_front();
}

std::vector<IndexConnectionCache::Key> IndexConnectionCache::keys() const {
  std::lock_guard guard(lock_);
  std::vector<Key> out;
  out.reserve(order_.size());
  for (const Entry& entry : order_) out.push_back(entry.key);
  return out;
}

std::size_t IndexConnectionCache::size() const {
  std::lock_guard guard(lock_);
  return order_.size();
}

}  // namespace tavrin::store_access
