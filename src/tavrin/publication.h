#pragma once
// The writer's side of a repository's published snapshot directory (layout in store_access.h):
// copying a finished snapshot database in under its versioned name, writing its metadata file,
// flipping the pointer `current` atomically, retiring superseded snapshots, and opening the live
// snapshot read-only for reuse by the next build.
//
// Publication is durable: the copied database, its metadata file and the temporary pointer are
// fsynced before they are renamed into place, and the directory after the pointer's rename. A
// published database is in rollback-journal mode (journal_mode=DELETE), so no -wal or -shm file
// ever appears beside it. Temporary files of a failed step are removed.
//
// All of these run inside an index run under the repository's build lock, so there is at most one
// writer per snapshot directory; readers take no lock and rely on the atomic rename.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/sqlite.h"
#include "tavrin/store_access.h"

namespace tavrin::publication {

using Root = std::optional<std::filesystem::path>;

// "index-<commit>-<generation>.db"
std::string versioned_db_name(std::string_view commit_sha, std::string_view generation);

// The metadata file name of a database file name: one trailing ".db" removed, ".metadata.json"
// appended (index-abc-7f.db -> index-abc-7f.metadata.json, snapshot -> snapshot.metadata.json).
std::string metadata_name(std::string_view db_filename);

// Switches a finished database to journal_mode=DELETE (checkpointing and removing any -wal file).
// No other connection may have it open. DatabaseError on failure.
void prepare_database(const std::filesystem::path& db_path);

// Prepares `source` (prepare_database) and copies it into `target_dir` as `versioned_name`,
// through a temporary file that is fsynced and then renamed. Returns the published path. The name
// must be a bare file name (ValueError otherwise).
std::filesystem::path copy_database(const std::filesystem::path& source,
                                    const std::filesystem::path& target_dir,
                                    std::string_view versioned_name);

// The metadata file's bytes: the seven members project, repo, branch, commit_sha, published_at,
// generation and source_hash in that order, as one line of JSON with ", " and ": " separators,
// \u escapes outside ASCII, absent values as null, no line break.
std::string metadata_json(const store_access::IndexMetadata& metadata);

// Writes the metadata file of `db_filename` into `target_dir` (fsynced, renamed into place).
// Returns its path.
std::filesystem::path write_metadata(const std::filesystem::path& target_dir,
                                     std::string_view db_filename,
                                     const store_access::IndexMetadata& metadata);

// Makes `versioned_name` the live database of `target_dir`: writes it (no line break) to
// ".current.tmp-<pid>", fsyncs, renames it over "current" and fsyncs the directory. The name must
// be a bare file name (ValueError) of an existing file in `target_dir` (OSError ENOENT). It neither
// reads the old pointer nor deletes the old database. On failure the temporary file is removed and
// `current` is either untouched or wholly replaced.
void publish_atomically(const std::filesystem::path& target_dir, std::string_view versioned_name);

// The whole publication of a finished database for `slug`: creates the snapshot directory, copies
// the database in, writes its metadata and flips the pointer, in that order. Returns the path of the
// published database.
std::filesystem::path publish_snapshot(const std::filesystem::path& built_db, std::string_view slug,
                                       const Root& root, std::string_view versioned_name,
                                       const store_access::IndexMetadata& metadata);

// Deletes every "index-*.db" of the repository's snapshot directory except `keep`, each with its
// metadata file, in code-point order of the names; returns the deleted databases' paths. A missing
// directory gives an empty list. Only an already missing file is absorbed; any other error stops
// the walk and propagates. `current`, temporary files and orphaned metadata files are left alone.
std::vector<std::filesystem::path> retire_superseded_snapshots(std::string_view slug, const Root& root,
                                                               std::string_view keep);

// The live database cannot be read: its message names the file and what is wrong with it. The
// next build does without it and the next publication replaces it.
class DamagedSnapshotError : public Error {
 public:
  DamagedSnapshotError(const std::filesystem::path& path, const std::string& detail,
                       std::exception_ptr cause = nullptr);
  const char* type_name() const noexcept override { return "DamagedSnapshotError"; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // What is wrong: SQLite's message, or what the file's header and size show.
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::filesystem::path path_;
  std::string detail_;
};

// A read-only connection (mode=ro, not immutable) to the database that `current` names, or null
// when nothing usable is published: no pointer, an unreadable or empty one, one that is not a bare
// file name, or one naming a file that does not exist. The caller owns the connection.
//
// The database is checked before it is handed out, since the build copies rows out of it:
// DamagedSnapshotError when it is not a whole SQLite file (sqlite::file_damage), when SQLite finds
// it malformed or not a database, or when its quick check of the tables the syntax build reuses
// (syntax_files, syntax_symbols) finds a fault. The check reads those tables' pages once. Any
// other error from opening the database propagates.
sqlite::ConnectionPtr open_previous_snapshot(std::string_view slug, const Root& root);

}  // namespace tavrin::publication
