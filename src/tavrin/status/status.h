#pragma once
// The state of a repository as every status reader shows it (the command line's list and status,
// getIndexStatus and its capability report, the search tools' shard check, the dashboard's rows and
// detail): one derivation below all of them, so that no surface calls a repository indexed while
// another calls it damaged, and every surface words a damage the same way.
//
// What is published is judged once per published state: the verdict of a repository is kept in
// this process against the pointer's content and the identities (device, inode, size, modification
// time) of the snapshot database, of every shard file the snapshot records and of the vector
// table's files, and derived again only when one of them changes. A file cut or rewritten in place
// changes its identity, so the next read sees it. A file changed within the last second is judged
// afresh on every read until it has settled (its time stamps cannot yet tell it from the next
// change).
//
// Threads: every function may be called from several threads at once; the kept verdicts are
// guarded by a lock that is never held while a file is read. Errors: nothing here fails; a check
// that cannot be made finds nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/sqlite.h"
#include "tavrin/jobs.h"
#include "tavrin/registry.h"
#include "tavrin/store_access.h"

namespace tavrin::status {

// One shard file of a snapshot's set: its name in the shard directory and its size in bytes.
struct ShardFile {
  std::string name;
  int64_t size = 0;
  bool operator==(const ShardFile&) const = default;
};

// The snapshot's record of its shard set (table search_shards(name, size)); absent when the
// snapshot has no record (it was published before snapshots kept one).
std::optional<std::vector<ShardFile>> recorded_search_shards(sqlite::Connection& conn);

// What is wrong with a file the repository publishes.
struct PublishedDamage {
  enum class Part { Snapshot, SearchShard, VectorTable };
  Part part = Part::Snapshot;
  // Names the file: "the published snapshot <path> is damaged (<detail>)", "zoekt shard <path> is
  // missing", "zoekt shard <path> is damaged (...)", "the vector table <dir> is damaged (<detail>)".
  std::string description;
  // "tavrin reindex <slug>" (the slug quoted for a shell where it must be); set by published_damage.
  std::string recovery = {};
  bool operator==(const PublishedDamage&) const = default;
  // The one text every surface shows: the description, "; the next index run rebuilds it", and
  // ": <recovery>" when there is one.
  std::string status_text() const;
};

// The damage of one recorded shard in `dir`: gone, or no longer the size it was published with.
// A shard whose status cannot be read for another reason is not judged (nothing is concluded of
// it). The one check of shard files that status and search share.
std::optional<PublishedDamage> recorded_shard_damage(const std::filesystem::path& dir, const ShardFile& shard);
std::optional<PublishedDamage> recorded_shards_damage(const std::filesystem::path& dir,
                                                      const std::vector<ShardFile>& recorded);

struct DamageOptions {
  std::optional<std::filesystem::path> root{};
  // Whether the registry records a vector table for the repository (semantic_indexed_at); only
  // then is the table looked at.
  bool vector_table = false;
  // The connections the caller already keeps to the published snapshots of the same data directory
  // (a server's); the snapshot's facts are read through it. Null: a connection of its own.
  store_access::IndexConnectionCache* connections = nullptr;
};

// The first damage found in what `slug` publishes: its snapshot database (a file plainly cut short
// or not a database, or one SQLite finds malformed while reading its facts), a search shard its
// snapshot records that is gone or no longer the size it was published with, its vector table.
// Absent when nothing is published or everything is whole.
std::optional<PublishedDamage> published_damage(const std::string& slug, const DamageOptions& options = {});

struct ShownOptions {
  // The retained handle of a started child, in the spawning process only.
  jobs::Reapable* child = nullptr;
  std::optional<std::filesystem::path> root{};
  // As in DamageOptions.
  store_access::IndexConnectionCache* connections = nullptr;
};

// The registry row as status readers show it: jobs::shown_run_state, and then "damaged", with the
// damage as its reason, whenever published_damage finds some (registry::recovery_for then gives
// "tavrin reindex <slug>").
registry::RegisteredRepo shown_state(registry::RegisteredRepo row, const ShownOptions& options = {});

// shown_state with the damage it found, for readers that also say which capability it takes away.
struct ShownState {
  registry::RegisteredRepo row;
  std::optional<PublishedDamage> damage;
};
ShownState shown_state_and_damage(registry::RegisteredRepo row, const ShownOptions& options = {});

namespace detail {
// Forgets every kept verdict (tests only: the next read derives afresh).
void forget_verdicts_for_tests();
// Whether a verdict on `slug` of the data directory `root` is kept (tests only).
bool verdict_kept(const std::string& slug, const std::optional<std::filesystem::path>& root = {});
}  // namespace detail

}  // namespace tavrin::status
