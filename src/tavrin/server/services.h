#pragma once
// The process-wide state that every tool shares: the navigation query service, the zoekt
// web-server manager and the dependency-graph store, each created on first use, and the index
// children this process started. The dashboard calls these from its request threads as well, so
// each is safe under concurrent use: a service is created at most once (concurrent first callers
// get the same instance; a failed creation leaves the slot empty and the next call tries again),
// and the map of started children is read and written one operation at a time.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/errors.h"
#include "tavrin/common/process.h"
#include "tavrin/graph.h"
#include "tavrin/jobs.h"
#include "tavrin/query/query.h"
#include "tavrin/registry.h"
#include "tavrin/search/search.h"
#include "tavrin/status/status.h"

namespace tavrin::server {

// The process's QueryService over one connection cache of the data directory's published
// snapshots (config::new_connection_cache), created on the first call.
query::QueryService& service();
// The process's zoekt web-server manager for the data directory's shard directory (.zoekt) and the
// data directory itself, with the manager's own port and program defaults. Creating it starts no
// process.
search::ZoektLifecycle& zoekt();
// The process's dependency-graph store on the data directory's registry.db, kept open for the life
// of the process.
graph::GraphStore& graph_store();

// A started index child as the run-state derivation polls it. It is reaped as soon as it ends, so
// that a run killed while nobody asks about it leaves no zombie behind in this process: a zombie
// would keep its pid (and the run's scratch files) looking alive to the next run of the repository.
class LaunchedChild : public jobs::Reapable {
 public:
  explicit LaunchedChild(process::Child child) : child_(child) {}
  pid_t pid() const override { return child_.pid(); }
  std::optional<int> poll() override { return child_.poll(); }

 private:
  process::ReapedChild child_;
};

// Keeps `child` as the index child of `slug`, replacing an earlier one. Entries live as long as the
// process.
void remember_launched(const std::string& slug, process::Child child);
// The retained child of `slug`, or null.
std::shared_ptr<LaunchedChild> launched_child(std::string_view slug);

// The registry row as every status reader shows it (status::shown_state_and_damage), with this
// process's started child of the repository and through the query service's connections.
status::ShownState shown_state_of(registry::RegisteredRepo row);
// What `slug` publishes that is damaged (status::published_damage) through the query service's
// connections, for a repository without a registry row.
std::optional<status::PublishedDamage> published_damage_of(const std::string& slug);

// The registry row of `slug`, or absent when there is none. Reads through one registry connection
// that the process keeps open (reopened when the registry file is replaced or removed, and after a
// failure); the look-ups are serialised. Failures propagate.
std::optional<registry::RegisteredRepo> registry_row(std::string_view slug);

// A `repo` argument that names no repository of the data directory. Its message names the argument
// and lists the registered slugs: "no repository named 'nope' is registered — registered
// repositories: cobra, flask" (or "... — no repository is indexed yet").
class UnknownRepoError : public LookupError {
 public:
  UnknownRepoError(std::string_view repo, std::vector<std::string> registered);
  const char* type_name() const noexcept override { return "UnknownRepoError"; }
  const std::vector<std::string>& registered() const noexcept { return registered_; }

 private:
  std::vector<std::string> registered_;
};

// The registered slugs, in slug order. Failures propagate.
std::vector<std::string> registered_slugs();

// The slug a tool's `repo` argument stands for: the argument itself when the data directory knows
// it (a published snapshot, a registry row, or a run started by indexRepo), else the slug the
// command line would make of it (`Cobra` -> `cobra`) when that one is known. UnknownRepoError
// otherwise; a registry that cannot be read propagates its error. A published repository is found
// without reading the registry.
std::string resolve_repo(std::string_view repo);

// An HTTP client for the zoekt web server, lent for one search: a kept connection is reused by the
// next search instead of a new one being opened for each. Returned when the lease ends.
class ZoektClientLease {
 public:
  ZoektClientLease();
  ~ZoektClientLease();
  ZoektClientLease(const ZoektClientLease&) = delete;
  ZoektClientLease& operator=(const ZoektClientLease&) = delete;
  search::HttpClient* get() const { return client_.get(); }

 private:
  std::unique_ptr<search::HttpClient> client_;
};

// The base URL of a zoekt web server that already runs for the data directory, or absent; never
// starts one. With `client` (a lent one), the health check reuses its kept connection.
std::optional<std::string> zoekt_base_url_if_running(search::HttpClient* client = nullptr);

namespace detail {
// Drops the query service, the zoekt web-server manager (stopping the servers it started), the
// graph store and the idle zoekt clients (tests only: the next call creates new ones, e.g. after
// the data directory changed).
void reset_services_for_tests();
}  // namespace detail

}  // namespace tavrin::server
