#pragma once
// Paths and pinned values shared by every process of the system. The index child, the command
// line, the MCP server and the dashboard meet only through these paths, so every process must get
// the same answer for the same arguments.
//
// `root` is an optional data-directory override everywhere: absent means the default data
// directory (TAVRIN_DATA_DIR, else $XDG_DATA_HOME/tavrin, else ~/.local/share/tavrin).
// Every function that takes a slug refuses one that is not already a normalised slug (ValueError),
// so that no outside name can make a path leave its directory.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/store_access.h"

namespace tavrin::config {

using Root = std::optional<std::filesystem::path>;

// The project and branch of every index directory and metadata file.
inline const std::string PROJECT = "local";
inline const std::string BRANCH = "default";

// Longest slug the rule accepts, in characters.
inline constexpr std::size_t MAX_SLUG_LENGTH = 100;

// Directory names that are never indexed. Tested against path components relative to a
// repository's root, exactly and case-sensitively (use is_ignored_dir).
inline constexpr std::array<std::string_view, 20> IGNORED_DIRS = {
    ".git",        ".hg",          ".svn",           "node_modules", "bower_components",
    "__pycache__", ".venv",        "venv",           ".tox",         ".nox",
    ".mypy_cache", ".pytest_cache", ".ruff_cache",   ".gradle",      ".idea",
    ".vscode",     ".next",        ".nuxt",          ".cache",       ".terraform",
};
bool is_ignored_dir(std::string_view component);

// The data directory: `root` when given, else the default (always absolute).
std::filesystem::path data_dir(const Root& root = std::nullopt);
// <data>/registry.db: the registry and the dependency graph.
std::filesystem::path registry_path(const Root& root = std::nullopt);
// <data>/.zoekt: the search shards.
std::filesystem::path zoekt_dir(const Root& root = std::nullopt);
// A search shard of `slug` in zoekt_dir: "<slug>_v<digits>.<5 digits>.zoekt".
bool is_zoekt_shard_name(std::string_view slug, std::string_view filename);
// A shard name followed by ".tmp" or ".<anything>.tmp": a shard zoekt-git-index is still writing.
bool is_zoekt_temp_shard_name(std::string_view slug, std::string_view filename);
// <data>/zoekt-webserver.pid and <data>/zoekt-webserver.log.
std::filesystem::path zoekt_pidfile(const Root& root = std::nullopt);
std::filesystem::path zoekt_logfile(const Root& root = std::nullopt);
// <data>/lancedb: one table directory <slug>.lance per repository.
std::filesystem::path lancedb_dir(const Root& root = std::nullopt);
// <data>/shims: may hold a `bash` shim put first on the PATH of scip-java.
std::filesystem::path shim_dir(const Root& root = std::nullopt);
// <data>/models: the embedding model cache.
std::filesystem::path models_dir(const Root& root = std::nullopt);

// <data>/scip/<PROJECT>/<slug>/<BRANCH>: the repository's published snapshot directory. Neither
// created nor checked.
std::filesystem::path index_dir(std::string_view slug, const Root& root = std::nullopt);
// <data>/runs/<slug>.lock, <data>/runs/<slug>.lock.gate (created by lock attempts, never by a
// read-only probe), <data>/runs/<slug>.launch.json, <data>/logs/<slug>.log.
std::filesystem::path index_lockfile(std::string_view slug, const Root& root = std::nullopt);
std::filesystem::path index_lock_gate(std::string_view slug, const Root& root = std::nullopt);
std::filesystem::path index_launchfile(std::string_view slug, const Root& root = std::nullopt);
std::filesystem::path index_log(std::string_view slug, const Root& root = std::nullopt);
// <data>/swift-cache/<slug>: the repository's own scip-swift cache directory.
std::filesystem::path swift_cache_dir(std::string_view slug, const Root& root = std::nullopt);

// The slug of a directory name (or of an explicit --slug value): lower-cased; every character
// outside a-z 0-9 . _ - becomes '-'; runs of '-' collapse; leading and trailing '-' and '.' go.
// ValueError "invalid repository name <quoted name>: a slug needs at least one letter or digit"
// when nothing (or more than 100 characters) is left.
std::string repo_slug(std::string_view name);
// Whether `slug` is already what the rule makes of it.
bool is_valid_slug(std::string_view slug);
// Throws ValueError "invalid slug <quoted slug>" unless is_valid_slug.
void check_slug(std::string_view slug);

// A new connection cache over the data directory, for the published snapshots.
std::unique_ptr<store_access::IndexConnectionCache> new_connection_cache(const Root& root = std::nullopt);
// The repository's live snapshot connection and its metadata; IndexNotFoundError propagates.
store_access::ConnectionAndMetadata get_connection(store_access::IndexConnectionCache& cache,
                                                   std::string_view repo);

// What `repo` serves now: whether a snapshot is published (its pointer can be read), and the commit
// its metadata records (absent when it records none or cannot be read).
struct ServedSnapshot {
  bool published = false;
  std::optional<std::string> commit;
  bool operator==(const ServedSnapshot&) const = default;
};
ServedSnapshot served_snapshot(std::string_view repo, const Root& root = std::nullopt);

// The repository's live snapshot when its file is plainly damaged (store_access::published_damage).
std::optional<store_access::SnapshotDamage> published_damage(std::string_view repo, const Root& root = std::nullopt);

inline constexpr int DEFAULT_DASHBOARD_PORT = 6080;
// TAVRIN_DASHBOARD_PORT, else 6080. A value that is not an integer, or not a port number, is a
// ValueError whose message the dashboard prints after "error: ".
int dashboard_port();

}  // namespace tavrin::config
