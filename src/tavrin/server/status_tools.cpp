#include "tavrin/server/status_tools.h"

#include <filesystem>

#include "tavrin/common/fileio.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/jobs.h"
#include "tavrin/server/error_payloads.h"
#include "tavrin/server/published_search.h"
#include "tavrin/server/results.h"
#include "tavrin/server/search_shards.h"
#include "tavrin/server/services.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"
#include "tavrin/status/status.h"

namespace tavrin::server {

namespace {

Json no_coverage(const std::string& reason) {
  Json fields = Json::object();
  fields["searchCoverage"] = nullptr;
  fields["searchCoverageReason"] = reason;
  return fields;
}

// Why `repo_path` cannot tell how fresh the index of `slug` is: it is neither the working tree the
// repository is registered with nor inside it, so its HEAD is another repository's (or none).
// Absent when it is, and when there is no row to compare with.
std::optional<std::string> foreign_path_reason(const std::string& slug, const std::string& repo_path) {
  std::optional<registry::RegisteredRepo> row;
  try {
    row = registry_row(slug);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!row) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path given = std::filesystem::weakly_canonical(repo_path, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path own = std::filesystem::weakly_canonical(row->path, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path relative = given.lexically_relative(own);
  if (!relative.empty() && *relative.begin() != "..") return std::nullopt;
  return repo_path + " is not the working tree of " + text::quote_literal(slug) + " (" + row->path +
         "); its HEAD says nothing of this index";
}

// {"packageGraph": {"complete": false, "missingDependencies": [...]}} when the snapshot records
// declared dependencies the indexer could not find; nothing otherwise (or when it cannot be read).
Json package_graph_fields(const std::string& slug) {
  Json fields = Json::object();
  try {
    const std::vector<std::string>& missing =
        query::snapshot_capabilities(*service().connection(slug), slug)->missing_dependencies;
    if (missing.empty()) return fields;
    Json graph = Json::object();
    graph["complete"] = false;
    graph["missingDependencies"] = missing;
    fields["packageGraph"] = std::move(graph);
  } catch (const std::exception&) {
  }
  return fields;
}

// {"scipCoverage": {...}}: how many files of the languages SCIP covered have SCIP data; nothing
// when the snapshot has none (its SCIP state says why) or cannot be read.
Json scip_coverage_fields(const std::string& slug) {
  Json fields = Json::object();
  try {
    const auto coverage = service().scip_coverage(slug);
    if (!coverage->languages.empty()) fields["scipCoverage"] = coverage->to_json();
  } catch (const std::exception&) {
  }
  return fields;
}

}  // namespace

Json get_index_status(const std::string& repo, const std::optional<std::string>& repo_path) {
  std::optional<query::IndexStatus> status;
  std::string slug;
  std::optional<std::string> foreign_path;
  try {
    if (repo_path) fileio::refuse_nul(*repo_path);
    slug = resolve_repo(repo);
    foreign_path = repo_path ? foreign_path_reason(slug, *repo_path) : std::nullopt;
    status = service().get_index_status(slug, foreign_path ? std::nullopt : repo_path);
    if (foreign_path && status->indexed) {
      status->freshness.stale = false;
      status->freshness.freshness = models::Freshness::UNKNOWN;
    }
  } catch (const UnknownRepoError& e) {
    return error_payload(repo, e);
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  }
  // The shown state is derived once and serves both the status and the capability report.
  std::optional<std::string> row_status;
  std::optional<std::string> registry_error;
  std::optional<tavrin::status::ShownState> shown;
  std::optional<registry::RegisteredRepo> row;
  try {
    row = registry_row(slug);
    if (row) {
      shown = shown_state_of(*row);
      row_status = shown->row.status;
    }
  } catch (const registry::RegistryDamagedError& e) {
    // A registry that cannot be read leaves the status null and says why; a damaged one is "damaged".
    row_status = registry::DAMAGED_STATUS;
    registry_error = e.what();
  } catch (const std::exception& e) {
    registry_error = e.what();
  }
  Json capabilities;
  try {
    capabilities = capability_fields(slug, status->indexed, status->freshness, shown);
  } catch (const std::exception&) {
    capabilities = Json::object();
    capabilities["last_index_run"] = nullptr;
    capabilities["capabilities"] = nullptr;
  }
  Json answer = Json::object();
  answer["repo"] = repo;
  answer["indexed"] = status->indexed;
  answer["status"] = row_status ? Json(*row_status) : Json(nullptr);
  if (registry_error) answer["registryError"] = *registry_error;
  merge_fields(answer, freshness_fields(status->freshness));
  if (foreign_path) answer["freshnessReason"] = *foreign_path;
  // The registry is read once for the whole answer; a read that failed is tried again by each part,
  // which says why it has nothing.
  merge_fields(answer, registry_error ? search_coverage_fields(slug) : search_coverage_fields(slug, row));
  merge_fields(answer, registry_error ? indexing_fields(slug, status->indexed)
                                      : indexing_fields(slug, status->indexed, row));
  merge_fields(answer, capabilities);
  if (status->indexed) {
    merge_fields(answer, package_graph_fields(slug));
    merge_fields(answer, scip_coverage_fields(slug));
  }
  return answer;
}

Json search_coverage_fields(const std::string& repo) {
  std::optional<registry::RegisteredRepo> row;
  try {
    row = registry_row(repo);
  } catch (const std::exception& e) {
    return no_coverage(e.what());
  }
  return search_coverage_fields(repo, row);
}

Json search_coverage_fields(const std::string& repo, const std::optional<registry::RegisteredRepo>& row) {
  try {
    if (!row || !row->tracked_files) return no_coverage(NO_TRACKED_FILE_COUNT);
    // The health check and the list request go over the connection kept for searches.
    const ZoektClientLease client;
    const std::optional<std::string> base_url = zoekt_base_url_if_running(client.get());
    if (!base_url) return no_coverage(ZOEKT_NOT_RUNNING);
    const std::optional<LoadedCoverage> loaded = loaded_coverage(repo, *base_url, client.get());
    if (!loaded) return no_coverage("zoekt has no index for " + repo);
    // zoekt counts the files it holds without their content among its documents: they are not
    // searchable, so they count as not indexed and are named.
    const search::ZoektSkippedFiles& skipped = loaded->skipped;
    const int64_t indexed = std::max<int64_t>(0, loaded->documents - skipped.count);
    Json coverage = Json::object();
    coverage["expected"] = *row->tracked_files;
    coverage["indexed"] = indexed;
    coverage["complete"] = indexed >= *row->tracked_files;
    if (!skipped.files.empty()) {
      Json named = Json::array();
      for (const search::ZoektSkippedFile& file : skipped.files) {
        named.push_back(Json{{"path", file.path}, {"reason", file.reason}});
      }
      coverage["notIndexed"] = std::move(named);
    }
    return Json{{"searchCoverage", std::move(coverage)}};
  } catch (const std::exception& e) {
    return no_coverage(e.what());
  }
}

Json indexing_fields(const std::string& repo, bool indexed) {
  return indexing_fields(repo, indexed, registry_entry(repo));
}

Json indexing_fields(const std::string& repo, bool indexed, const std::optional<registry::RegisteredRepo>& entry) {
  std::optional<jobs::JobState> state;
  try {
    const std::shared_ptr<LaunchedChild> child = launched_child(repo);
    state = jobs::job_state(repo, {.indexed = indexed,
                                   .registry_status = entry ? std::optional(entry->status) : std::nullopt,
                                   .registry_updated_at = entry ? std::optional(entry->last_indexed) : std::nullopt,
                                   .child = child.get()});
  } catch (const std::exception&) {
    return Json::object();
  }
  if (!state) return Json::object();
  Json block = Json::object();
  block["state"] = state->state;
  if (state->pid) block["pid"] = *state->pid;
  if (state->exit_code) block["exitCode"] = *state->exit_code;
  if (state->log) block["log"] = *state->log;
  return Json{{"indexing", std::move(block)}};
}

}  // namespace tavrin::server
