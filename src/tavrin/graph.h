#pragma once
// The package dependency graph, kept in registry.db beside the registry's table `repos`:
//
//   packages(id INTEGER PRIMARY KEY, repo TEXT NOT NULL, name TEXT NOT NULL, UNIQUE(repo, name))
//   edges(from_package_id INTEGER, to_package_id INTEGER, PRIMARY KEY(from_package_id, to_package_id))
//
// A package name reads "<manager>:<name>" ("npm:@scope/name", "pip:requests"; the name alone when the
// SCIP symbol has no manager). A repository's own packages are the packages of the SCIP symbols it
// defines (a definition occurrence); its dependencies are the packages of the symbols it references
// and does not define. Edges run from each own package to each dependency (dependent -> dependency).
//
// A dependency's node is the package row of the indexed repository that owns a package of that name
// (the first such repository in slug order), else a row whose repo is the empty text (a package no
// indexed repository defines). When a repository later defines such a package, the edges that point
// at the empty-repo row move to its own row; when it is forgotten they move back, and the empty-repo
// rows that only it depended on go with it.
//
// Every operation runs in one transaction on the store's connection (busy time-out 5000 ms), so
// readers of registry.db never see half an update. A store may be shared by several threads; its
// operations are serialised.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/json.h"
#include "tavrin/common/sqlite.h"

namespace tavrin::graph {

// The repo of package rows that no indexed repository defines.
inline const std::string EXTERNAL_REPO = "";
// How far blast_radius walks.
inline constexpr int64_t MAX_HOPS = 2;

// One repository package that depends on the queried package, directly (1) or through one other
// package (2).
struct Dependent {
  std::string repo;
  std::string package;
  int64_t hops = 0;
  bool operator==(const Dependent&) const = default;
  // {"repo": ..., "package": ..., "hops": ...}
  json::Json to_json() const;
};

// The answer of blast_radius. The graph keeps no per-node time, so there is no freshness record
// (the answer's freshness is null: a caller writes no freshness fields).
struct BlastRadius {
  std::vector<Dependent> dependents;
  bool operator==(const BlastRadius&) const = default;
};

class GraphStore {
 public:
  // Opens (creating the file and its directory when missing) the registry file and creates the two
  // tables where missing. OSError (directory) or DatabaseError (registry::RegistryDamagedError
  // when the file is not a database or malformed).
  explicit GraphStore(const std::filesystem::path& registry_db);
  GraphStore(const GraphStore&) = delete;
  GraphStore& operator=(const GraphStore&) = delete;
  ~GraphStore();

  // Releases the connection; any later operation fails with DatabaseError. Idempotent.
  void close();
  // Removes the repository's packages and the edges leaving them; edges of other repositories
  // that pointed at them move to empty-repo rows of the same names.
  void forget_repo(std::string_view slug);

  // Runs `body` with the connection under the store's lock (for the module's operations).
  template <class F>
  auto with_connection(F&& body) {
    std::lock_guard<std::mutex> guard(mutex_);
    return body(connection());
  }

 private:
  sqlite::Connection& connection();
  std::mutex mutex_;
  sqlite::ConnectionPtr conn_;
};

// How a repository's packages are read from its SCIP data.
struct PackageOptions {
  // The name of the repository's own package where its indexer wrote the unnamed package "."
  // (scip-python does for a project whose name it cannot read): the symbols of "." that the
  // repository defines then belong to "<manager>:<name>". Without a name they belong to no package.
  // References to "." symbols never make a dependency (TypeScript's built-in typings are ".").
  std::optional<std::string> unnamed_package_name = std::nullopt;
};

// Fills the repository's packages and edges from the converted SCIP database open on `scip_conn`:
// its outgoing edges are replaced, its own packages added (earlier ones are kept).
void populate_graph_for_repo(GraphStore& store, std::string_view slug, sqlite::Connection& scip_conn,
                             const PackageOptions& options = {});

// Drops the outgoing edges of the repository's packages and keeps the packages (a run without
// SCIP data).
void clear_graph_edges_for_repo(GraphStore& store, std::string_view slug);

// `symbol_or_package` names no package of the repository: the message lists the repository's
// packages ("no package 'pypi:click' is registered for flask — its packages: python:flask"), as an
// unknown slug lists the registered ones.
class UnknownPackageError : public LookupError {
 public:
  UnknownPackageError(std::string_view repo, std::string_view symbol_or_package, std::vector<std::string> known);
  const char* type_name() const noexcept override { return "UnknownPackageError"; }
  const std::vector<std::string>& known() const noexcept { return known_; }

 private:
  std::vector<std::string> known_;
};

// The packages of other repositories that depend on `symbol_or_package` as registered for `repo`,
// within two hops, nearest first (then by repo and package). `symbol_or_package` is a package name
// ("npm:@scope/name"), a package name without its manager ("@scope/name"), or a SCIP symbol string
// whose package is taken; Python package names match after PEP 503 normalisation (see
// package_matches). A symbol of the unnamed package "." stands for the repository's own packages of
// its manager (the name populate_graph_for_repo gave them); a symbol of a package the repository
// depends on and does not own starts from that dependency, so the repository itself can be among
// the dependents. UnknownPackageError when it matches none of these.
BlastRadius blast_radius(GraphStore& store, std::string_view repo, std::string_view symbol_or_package);

// Whether the stored package name `stored` ("<manager>:<name>", or a bare name) is what `query`
// names: the whole name, or the name without its manager. Names of Python packages (managers
// "python", "pip", "pypi") compare as the packaging standard normalises them: case-insensitive,
// with runs of "-", "_" and "." equal ("Flask" = "flask", "zope.interface" = "Zope_Interface").
bool package_matches(std::string_view stored, std::string_view query);

// The "<manager>:<name>" package of a global SCIP symbol string, or absent for a local symbol, a
// malformed string or a symbol without a package name.
std::optional<std::string> package_of_symbol(std::string_view symbol);

// Own packages and dependencies of a converted SCIP database, each sorted and distinct.
struct RepoPackages {
  std::vector<std::string> own;
  std::vector<std::string> dependencies;
  bool operator==(const RepoPackages&) const = default;
};
RepoPackages packages_of_scip_database(sqlite::Connection& scip_conn, const PackageOptions& options = {});

}  // namespace tavrin::graph
