#pragma once
// getIndexStatus and the capability report it closes with. A status call never fails because an
// optional probe failed (each probe turns its own failure into a null value with a reason, or an
// absent key) and starts no process beyond the query service's HEAD check of `repo_path`.
//
// The status answer, keys in order:
//   repo, indexed, status (registry run status or null), [registryError] (when the registry cannot
//   be read: why), commit, generated_at, stale, freshness,
//   checked_at, generation, searchCoverage ({expected, indexed, complete, [notIndexed] ([{path,
//   reason}]: files zoekt holds without their content, not counted in indexed)} or null),
//   [searchCoverageReason] (exactly when searchCoverage is null), [indexing] ({state, [pid],
//   [exitCode], [log]} while a run is in flight), last_index_run, capabilities,
//   [capabilitiesReason] (when the report failed)
// When the query service's status call fails, the answer is {"error": <its message>} alone.
#include <optional>
#include <string>
#include <vector>

#include "tavrin/common/json.h"
#include "tavrin/query/query.h"
#include "tavrin/status/status.h"

namespace tavrin::server {

using json::Json;

inline const std::string NO_TRACKED_FILE_COUNT =
    "no tracked-file count recorded — reindex this repo to enable the coverage check";
inline const std::string ZOEKT_NOT_RUNNING = "zoekt-webserver not running";

Json get_index_status(const std::string& repo, const std::optional<std::string>& repo_path);

// {"searchCoverage": {...}} or {"searchCoverage": null, "searchCoverageReason": <why>}.
Json search_coverage_fields(const std::string& repo);
// The same from the registry row already read for the repository (absent when it has none).
Json search_coverage_fields(const std::string& repo, const std::optional<registry::RegisteredRepo>& row);
// {} when no index run is in flight (or its state cannot be derived), else {"indexing": {...}}.
Json indexing_fields(const std::string& repo, bool indexed);
// The same from the registry row already read for the repository (absent when it has none).
Json indexing_fields(const std::string& repo, bool indexed, const std::optional<registry::RegisteredRepo>& entry);

// The capability report: {"last_index_run": {outcome, origin, reason, recovery},
// "capabilities": {navigation, search, semantic, tools, syntax}}, or, when it fails,
// {"last_index_run": null, "capabilities": null, "capabilitiesReason": <message>}.
Json capability_fields(const std::string& repo, bool indexed,
                       const std::optional<query::FreshnessSnapshot>& freshness);
// The same from the shown state already derived for the repository (absent without a registry row).
Json capability_fields(const std::string& repo, bool indexed, const std::optional<query::FreshnessSnapshot>& freshness,
                       const std::optional<status::ShownState>& shown);
// Whether zoekt finds a ctags program when it builds shards: CTAGS_COMMAND set to a non-empty value
// (taken on trust), else "universal-ctags" on PATH.
bool ctags_available();

// The navigation reason and recovery that the tool capability objects fall back on.
struct NavigationState {
  bool indexed = false;
  std::optional<std::string> reason{};
  std::optional<std::string> recovery{};
};
// One tool capability object: {available, providers, reason, recovery}. `label` names the data a
// snapshot lacks when `providers` is empty ("SCIP occurrence", ...); a `gap` gives the reason and
// recovery instead where a reindex with SCIP would not bring the data (query::scip_data_gap).
Json tool_capability(const std::string& repo, const NavigationState& nav,
                     const std::vector<std::string>& providers, const std::string& label,
                     const std::optional<query::ScipDataGap>& gap = std::nullopt);

}  // namespace tavrin::server
