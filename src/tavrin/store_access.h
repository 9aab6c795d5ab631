#pragma once
// Readers' access to published snapshots: the index directory layout, the pointer file `current`
// that names the live snapshot database, the metadata file beside each database, and a bounded,
// thread-safe cache of shared read-only connections keyed by the pointer's content (a new
// publication is noticed by the next request without any invalidation step). The cache reads the
// pointer and metadata files again only when a stat shows that they changed.
//
// Index directory: <filestore_root>/scip/<project>/<repo>/<branch>, holding
//   current                          the bare file name of the live database
//   index-<commit>-<generation>.db   snapshot databases (never modified once published)
//   index-<commit>-<generation>.metadata.json
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tavrin/common/errors.h"
#include "tavrin/common/sqlite.h"

namespace tavrin::store_access {

inline const std::string POINTER_FILENAME = "current";
inline const std::string DEFAULT_BRANCH_MARKER = "default";
inline const std::string DB_SUFFIX = ".db";
inline const std::string METADATA_SUFFIX = ".metadata.json";

// Nothing usable is published for a repository. Its three messages:
//   "no published index for {project}/{repo}@{branch}"
//   "empty pointer file for {project}/{repo}@{branch}"
//   "pointer for {project}/{repo}@{branch} references missing file {db_path}"
class IndexNotFoundError : public Error {
 public:
  using Error::Error;
  const char* type_name() const noexcept override { return "IndexNotFoundError"; }
};

// What the registry row of a repository held after the run that published a snapshot: the user's
// choices for the repository and what the run concluded, so that a registry rebuilt from the
// published snapshots gives them back.
struct RecordedRow {
  std::string status;
  std::optional<std::string> status_reason{};
  bool scip_enabled = true;
  std::optional<std::string> language_override{};
  std::optional<std::string> scheme_override{};
  std::vector<std::string> semantic_include{};
  std::optional<std::string> scip_state{};
  std::optional<std::string> scip_failure_reason{};
  std::optional<std::string> scip_failure_stderr{};
  std::optional<std::string> scip_failed_at_sha{};
  std::optional<int64_t> tracked_files{};
  bool operator==(const RecordedRow&) const = default;
};

// The parsed metadata of one published snapshot. A member present in the file is taken as it is,
// null included (a string value as its text, any other JSON value as its JSON text); a missing
// "project", "repo" or "branch" takes the value asked for, any other missing member is absent.
struct IndexMetadata {
  std::optional<std::string> project{};
  std::optional<std::string> repo{};
  std::optional<std::string> branch{};
  std::optional<std::string> commit_sha{};
  std::optional<std::string> published_at{};
  std::optional<std::string> generation{};
  std::optional<std::string> source_hash{};
  // The working tree and language the snapshot was built from, so that the registry can be rebuilt
  // from what is published; absent in snapshots published before they were recorded.
  std::optional<std::string> repo_path{};
  std::optional<std::string> language{};
  // The registry row of the publishing run (the key "registry"); absent in snapshots published
  // before it was recorded.
  std::optional<RecordedRow> registry{};
  bool operator==(const IndexMetadata&) const = default;
};

using ConnectionAndMetadata = std::pair<sqlite::ConnectionPtr, std::optional<IndexMetadata>>;

// What stat says of a file, enough to tell that it was replaced or rewritten. A missing file is
// the stamp with `exists` false.
struct FileStamp {
  bool exists = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// What `path` is now, for telling whether it changed: the stamp of a missing file when there is
// none; absent when it cannot be told (a stat failure other than a missing file, or a change within
// the last second, too recent to tell apart from the next one: file times advance in clock ticks).
std::optional<FileStamp> settled_stamp(const std::filesystem::path& path);

namespace detail {
// <filestore_root>/scip/<project>/<repo>/<branch>; touches no file.
std::filesystem::path index_dir(std::string_view filestore_root, std::string_view project,
                                std::string_view repo, std::string_view branch);
}  // namespace detail

// Whether a pointer's (stripped) content is a bare file name that may be joined to the index
// directory: valid UTF-8, non-empty, no '/', no NUL, not "." or "..".
bool is_bare_file_name(std::string_view name);

// The metadata file name of a database file name: one trailing ".db" removed, ".metadata.json"
// appended.
std::string metadata_filename(std::string_view db_filename);

// The pointer's content with surrounding white space removed. IndexNotFoundError when nothing is
// published (no pointer file, a repo that is not one path component, or content that is not a bare
// file name) or the pointer holds only white space; other read failures propagate (OSError).
std::string read_pointer(std::string_view filestore_root, std::string_view project,
                         std::string_view repo, std::string_view branch);

// The metadata of the database `pointer_content` names, or absent when its metadata file is
// missing, unreadable, not UTF-8, not JSON or not a JSON object. Never fails on the file.
std::optional<IndexMetadata> read_metadata(std::string_view filestore_root, std::string_view project,
                                           std::string_view repo, std::string_view branch,
                                           std::string_view pointer_content);

// A published database that cannot be read: its path and what is wrong with it.
struct SnapshotDamage {
  std::filesystem::path path;
  std::string detail;  // what the file's header and size show, or SQLite's message
  bool operator==(const SnapshotDamage&) const = default;
  // "the published snapshot <path> is damaged (<detail>)"
  std::string description() const;
  // The description and "; the next index run rebuilds it", for status readers; with a slug, and
  // ": tavrin reindex <slug>", as every status surface words it.
  std::string status_text() const;
  std::string status_text(std::string_view slug) const;
};

// The damage that `error`, raised while `file` was read, shows of that database: SQLite found it
// malformed or not a database. Absent for any other error, and when no file is named.
std::optional<SnapshotDamage> damage_of(const std::filesystem::path& file, const DatabaseError& error);

// The live database of the index directory when its file is plainly damaged (sqlite::file_damage:
// shorter than its pages, or a header that is not SQLite's); absent when nothing is published or
// the file looks whole. Reads the pointer and the database's first 100 bytes; never fails.
std::optional<SnapshotDamage> published_damage(std::string_view filestore_root, std::string_view project,
                                               std::string_view repo, std::string_view branch);

// The cache of read-only connections to published snapshots. Connections are shared: callers keep
// what they receive for as long as they like and never close it; the cache only drops its own
// reference at eviction and in close_all, and a connection is closed when its last holder releases
// it. When a repository's pointer moves on to a new snapshot, the cache drops its entries for that
// repository's older snapshots, so retired files do not keep disk space alive for the life of a
// server. The lock guards only the map; it is never held while a pointer or metadata file is read
// or a database opened.
class IndexConnectionCache {
 public:
  static constexpr std::size_t DEFAULT_MAX_SIZE = 64;
  // (project, repo, branch, pointer content)
  using Key = std::tuple<std::string, std::string, std::string, std::string>;

  explicit IndexConnectionCache(std::string filestore_root, std::size_t max_size = DEFAULT_MAX_SIZE);
  IndexConnectionCache(const IndexConnectionCache&) = delete;
  IndexConnectionCache& operator=(const IndexConnectionCache&) = delete;

  // The live snapshot's connection (opened read-only and immutable) and its metadata, as a fresh
  // read of the pointer and metadata files would give them: each file is stat'ed on every call and
  // read again whenever it changed (or changed too recently for a stat to tell). A database file
  // changed in place since its connection was opened (a published one never is: it was cut or
  // overwritten) is opened again. IndexNotFoundError when nothing is published, the pointer is empty, or it names a
  // database file that does not exist; an error from opening the database propagates.
  ConnectionAndMetadata get_connection(std::string_view project, std::string_view repo,
                                       std::string_view branch);
  // Drops every cached connection and empties the cache; it stays usable.
  void close_all();

  const std::string& filestore_root() const noexcept { return filestore_root_; }
  std::size_t max_size() const noexcept { return max_size_; }
  // The cached keys from least to most recently used (for status and tests).
  std::vector<Key> keys() const;
  std::size_t size() const;

 private:
  // A cached connection, with its database file as stat saw it when it was opened.
  struct Entry {
    Key key;
    sqlite::ConnectionPtr connection;
    FileStamp stamp;
  };
  using Coordinates = std::tuple<std::string, std::string, std::string>;
  // The pointer and metadata of one repository as last read, with the stamps of the files read.
  struct Published {
    FileStamp pointer{};
    std::string pointer_content{};
    FileStamp metadata_stamp{};
    std::optional<IndexMetadata> metadata{};
    bool operator==(const Published&) const = default;
  };

  // The pointer's content and the metadata it leads to, from memory while both files are unchanged.
  Published published(std::string_view project, std::string_view repo, std::string_view branch);

  std::string filestore_root_;
  std::size_t max_size_;
  mutable std::mutex lock_;
  // Least recently used first; index_ maps each key to its entry.
  std::list<Entry> order_;
  std::map<Key, std::list<Entry>::iterator> index_;
  // One per repository whose pointer was read successfully; dropped by close_all.
  std::map<Coordinates, Published> published_;
};

}  // namespace tavrin::store_access
