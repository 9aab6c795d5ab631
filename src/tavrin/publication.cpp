/*
 * Publishes built SQLite databases as versioned snapshot files and opens the current one for
 * reuse. publish_snapshot copies the database, writes its metadata and only then replaces the
 * pointer file, so a reader who follows the pointer finds both files already in place. New files
 * are prepared under a dot-prefixed temporary name in the target directory.
 * retire_superseded_snapshots deletes the versioned databases other than the one to keep, and
 * open_previous_snapshot follows the pointer back to a checked read-only connection. The index
 * directory is the only state these functions share.
 */
#include "tavrin/publication.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tavrin/common/errors.h"
#include "tavrin/common/fileio.h"
#include "tavrin/common/json.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"

namespace tavrin::publication {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view VERSIONED_PREFIX = "index-";
constexpr std::string_view VERSIONED_SUFFIX = ".db";

void sync_fd(int fd, const fs::path& path) {
  if (::fsync(fd) != 0) throw OSError(errno, path.string());
}

// Syncing a file does not by itself make its directory entry durable; a rename survives a crash
// for certain only once the directory is synced too.
void sync_directory(const fs::path& dir) {
  fileio::UniqueFd fd = fileio::open_cloexec(dir, O_RDONLY | O_DIRECTORY);
  sync_fd(fd.get(), dir);
  fd.close(dir);
}

void check_bare_name(std::string_view name) {
  if (!store_access::is_bare_file_name(name)) {
    throw ValueError("not a bare file name: " + text::quote_literal(text::decode_utf8_replace(name)));
  }
}

// The process id separates concurrent processes only. Calls within one process for the same target
// name get the same temporary path and must not overlap.
std::string temp_suffix() { return ".tmp-" + std::to_string(::getpid()); }

// The length test keeps prefix and suffix from overlapping and the last substr in range; the
// shortest match is "index-.db". Temporary names begin with a dot and so never match.
bool is_versioned_name(std::string_view name) {
  return name.size() >= VERSIONED_PREFIX.size() + VERSIONED_SUFFIX.size() &&
         name.substr(0, VERSIONED_PREFIX.size()) == VERSIONED_PREFIX &&
         name.substr(name.size() - VERSIONED_SUFFIX.size()) == VERSIONED_SUFFIX;
}

// The first few faults SQLite's quick check finds in the tables the syntax build copies rows from,
// as one text (empty when there are none). A snapshot published before those tables existed has
// nothing to check.
std::string reuse_table_faults(sqlite::Connection& conn) {
  constexpr int SHOWN = 3;
  std::vector<std::string> faults;
  for (const char* table : {"syntax_files", "syntax_symbols"}) {
    if (!sqlite::table_exists(conn, table)) continue;
    for (const auto& row : conn.query(std::string("PRAGMA quick_check(") + table + ")")) {
      const std::string* line = row.empty() ? nullptr : std::get_if<std::string>(&row[0]);
      // A healthy table is reported as a single "ok" row; other text rows each describe a fault.
      if (line == nullptr || text::strip(*line) == "ok") continue;
      // The limit of three is shared by both tables; later faults are read but dropped.
      if (faults.size() < SHOWN) faults.push_back(text::strip(*line));
    }
  }
  return text::join(faults, "; ");
}

// unlink, absorbing only a file that is already gone.
void remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OSError(errno, path.string());
}

}  // namespace

// The message is built from the parameters because the base class is initialised before path_ and
// detail_.
DamagedSnapshotError::DamagedSnapshotError(const fs::path& path, const std::string& detail, std::exception_ptr cause)
    : Error(store_access::SnapshotDamage{path, detail}.description(), std::move(cause)),
      path_(path),
      detail_(detail) {}

// Commit "abc123" with generation "7" gives "index-abc123-7.db", a form is_versioned_name
// recognises, so the file can be retired later.
std::string versioned_db_name(std::string_view commit_sha, std::string_view generation) {
  std::string name(VERSIONED_PREFIX);
  name += commit_sha;
  name += '-';
  name += generation;
  name += VERSIONED_SUFFIX;
  return name;
}

std::string metadata_name(std::string_view db_filename) { return store_access::metadata_filename(db_filename); }

// Leaving WAL mode folds the write-ahead log into the main file, so that copying this one file
// captures the whole database.
void prepare_database(const fs::path& db_path) {
  auto conn = sqlite::Connection::open(db_path, sqlite::OpenOptions{.create = false});
  const auto rows = conn->query("PRAGMA journal_mode=DELETE");
  const std::string mode =
      rows.empty() || rows[0].empty() ? std::string() : std::get<std::string>(rows[0][0]);
  if (mode != "delete") {
    throw DatabaseError("cannot switch " + db_path.string() + " to journal_mode=DELETE (still " + mode + ")");
  }
}

fs::path copy_database(const fs::path& source, const fs::path& target_dir, std::string_view versioned_name) {
  check_bare_name(versioned_name);
  // Must run before the source is opened for reading, or changes still held in the log would be
  // missing from the copy.
  prepare_database(source);
  const fs::path path = target_dir / std::string(versioned_name);
  // Kept in the target directory so that the rename stays within one file system, where it is
  // atomic.
  const fs::path tmp = target_dir / ("." + std::string(versioned_name) + temp_suffix());
  try {
    const fileio::UniqueFd in = fileio::open_cloexec(source, O_RDONLY);
    fileio::UniqueFd out = fileio::open_cloexec(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw OSError(errno, source.string());
      }
      if (n == 0) break;
      fileio::write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)), tmp);
    }
    // Synced before the rename; otherwise a crash could leave the final name on incomplete data.
    sync_fd(out.get(), tmp);
    out.close(tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw OSError(errno, path.string());
  } catch (...) {
    ::unlink(tmp.c_str());
    // The caller sees the original error; the unlink result is ignored because the temporary file
    // may not have been created.
    throw;
  }
  return path;
}

// The first seven keys are always present, with null for an absent value, whereas repo_path,
// language and registry are left out when absent. Inside registry, absent values are null again.
std::string metadata_json(const store_access::IndexMetadata& metadata) {
  const auto value = [](const std::optional<std::string>& v) -> json::Json {
    if (v) return json::Json(*v);
    return json::Json(nullptr);
  };
  json::Json object = json::Json::object();
  object["project"] = value(metadata.project);
  object["repo"] = value(metadata.repo);
  object["branch"] = value(metadata.branch);
  object["commit_sha"] = value(metadata.commit_sha);
  object["published_at"] = value(metadata.published_at);
  object["generation"] = value(metadata.generation);
  object["source_hash"] = value(metadata.source_hash);
  if (metadata.repo_path) object["repo_path"] = *metadata.repo_path;
  if (metadata.language) object["language"] = *metadata.language;
  if (const std::optional<store_access::RecordedRow>& row = metadata.registry) {
    json::Json recorded = json::Json::object();
    recorded["status"] = row->status;
    recorded["status_reason"] = value(row->status_reason);
    recorded["scip_enabled"] = row->scip_enabled;
    recorded["language_override"] = value(row->language_override);
    recorded["scheme_override"] = value(row->scheme_override);
    recorded["semantic_include"] = row->semantic_include;
    recorded["scip_state"] = value(row->scip_state);
    recorded["scip_failure_reason"] = value(row->scip_failure_reason);
    recorded["scip_failure_stderr"] = value(row->scip_failure_stderr);
    recorded["scip_failed_at_sha"] = value(row->scip_failed_at_sha);
    recorded["tracked_files"] = row->tracked_files ? json::Json(*row->tracked_files) : json::Json(nullptr);
    object["registry"] = std::move(recorded);
  }
  return json::dumps(object);
}

fs::path write_metadata(const fs::path& target_dir, std::string_view db_filename,
                        const store_access::IndexMetadata& metadata) {
  check_bare_name(db_filename);
  const std::string name = metadata_name(db_filename);
  const fs::path path = target_dir / name;
  fileio::write_durably(target_dir / ("." + name + temp_suffix()), path, metadata_json(metadata));
  return path;
}

void publish_atomically(const fs::path& target_dir, std::string_view versioned_name) {
  // Readers join the pointer's content to the directory: only a bare file name may go there.
  check_bare_name(versioned_name);
  const fs::path db = target_dir / std::string(versioned_name);
  struct stat st {};
  // Keeps the pointer from being switched to a database that is not in the directory.
  if (::stat(db.c_str(), &st) != 0) throw OSError(errno, db.string());
  const fs::path pointer = target_dir / store_access::POINTER_FILENAME;
  const fs::path tmp = target_dir / (".current" + temp_suffix());
  fileio::write_durably(tmp, pointer, versioned_name);
  // Also covers the earlier renames in this directory, such as the one copy_database made without
  // syncing it.
  sync_directory(target_dir);
}

fs::path publish_snapshot(const fs::path& built_db, std::string_view slug, const Root& root,
                          std::string_view versioned_name, const store_access::IndexMetadata& metadata) {
  const fs::path target_dir = config::index_dir(slug, root);
  std::error_code ec;
  // An existing directory is not an error here, so repeated publishing into one slug works.
  fs::create_directories(target_dir, ec);
  if (ec) throw OSError(ec.value(), target_dir.string());
  // The order matters: a failure before the pointer is replaced leaves readers on the previous
  // snapshot, and a database already copied stays behind under its versioned name until it is
  // retired.
  const fs::path published = copy_database(built_db, target_dir, versioned_name);
  write_metadata(target_dir, versioned_name, metadata);
  publish_atomically(target_dir, versioned_name);
  return published;
}

// `keep` is not compared with the pointer file, so the caller must pass the name the pointer
// currently holds, or the live snapshot is deleted.
std::vector<fs::path> retire_superseded_snapshots(std::string_view slug, const Root& root, std::string_view keep) {
  const fs::path dir = config::index_dir(slug, root);
  std::vector<fs::path> retired;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return retired;

  // Names are gathered before anything is deleted, since a listing need not be consistent while
  // entries disappear.
  std::vector<std::string> names;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_versioned_name(name)) names.push_back(std::move(name));
  }
  if (ec) throw OSError(ec.value(), dir.string());
  // Byte order of UTF-8 names is their code-point order.
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    if (name == keep) continue;
    const fs::path path = dir / name;
    // A file that is already gone is tolerated; any other error throws at once, with the snapshots
    // earlier in name order already deleted.
    remove_if_present(path);
    remove_if_present(dir / metadata_name(name));
    retired.push_back(path);
  }
  return retired;
}

// Null means there is nothing to reuse: no pointer, an unreadable or unusable one, or a missing
// database. A database that exists but is damaged throws DamagedSnapshotError instead, so callers
// can tell the two apart.
sqlite::ConnectionPtr open_previous_snapshot(std::string_view slug, const Root& root) {
  const fs::path dir = config::index_dir(slug, root);
  const fs::path pointer = dir / store_access::POINTER_FILENAME;
  std::error_code ec;
  if (!fs::is_regular_file(pointer, ec)) return nullptr;

  std::string raw;
  {
    const fileio::UniqueFd fd(::open(pointer.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return nullptr;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return nullptr;
      }
      if (n == 0) break;
      raw.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // A pointer that is not a bare file name names nothing we published: nothing to reuse.
  if (!text::is_valid_utf8(raw)) return nullptr;
  // Stripping lets a pointer with a trailing newline still name its file.
  const std::string name = text::strip(raw);
  if (!store_access::is_bare_file_name(name)) return nullptr;
  const fs::path candidate = dir / name;
  if (!fs::is_regular_file(candidate, ec)) return nullptr;

  if (std::optional<std::string> damage = sqlite::file_damage(candidate)) {
    throw DamagedSnapshotError(candidate, *damage);
  }
  // Read-only, but not immutable: the live file is only looked at, never changed.
  std::string uri = sqlite::Connection::immutable_uri(candidate);
  const std::string immutable = "&immutable=1";
  // Cuts the last 12 characters unchecked, so immutable_uri must end in exactly this text. With
  // immutable set, SQLite would skip locking and change detection.
  uri.erase(uri.size() - immutable.size());
  sqlite::ConnectionPtr conn =
      sqlite::Connection::open(uri, sqlite::OpenOptions{.read_only = true, .create = false, .uri = true});
  std::string faults;
  try {
    faults = reuse_table_faults(*conn);
  } catch (const DatabaseError& e) {
    // Errors that do not indicate a damaged file, such as a lock conflict, pass through unchanged.
    if (!sqlite::is_damaged_file_error(e)) throw;
    throw DamagedSnapshotError(candidate, e.what(), std::current_exception());
  }
  // Covers faults the check reported as rows; those SQLite raised as errors were converted above.
  if (!faults.empty()) throw DamagedSnapshotError(candidate, faults);
  return conn;
}

}  // namespace tavrin::publication
