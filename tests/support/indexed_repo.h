#pragma once
// Data directories produced by the real index run (conductor::index_repo) over real git
// repositories, for the server's tests and benchmarks. The installed tools (zoekt-git-index, the
// SCIP indexers and the converter) are put on PATH for the run; callers choose which of them the run
// may see, so that SCIP-enriched, degraded (no SCIP indexer) and failed (no zoekt) runs all come
// from the same real pipeline.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/conductor/conductor.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace tavrin::testing {

struct IndexRunOptions {
  // Ask for the SCIP attempt (persisted for the repository).
  bool scip = false;
  // false: the SCIP indexers and the converter are not on PATH (the attempt is unavailable).
  bool scip_tools = true;
  // false: zoekt-git-index is not on PATH either (a required stage fails and the run records it).
  bool zoekt_tools = true;
  // Remove the published snapshot's metadata file afterwards (its freshness then reads unknown).
  bool drop_metadata = false;
  // Run the semantic stage too, with the process's configured embedding model.
  bool semantic = false;
};

struct PublishedSnapshot {
  conductor::IndexOutcome outcome;
  snapshot_builder::SnapshotFacts facts;
};

// Whether the tools an index run needs (zoekt-git-index) are installed.
bool index_tools_installed();

// Indexes `repo_path` as `slug` into the data directory `data_dir` with conductor::index_repo
// (the semantic stage only when asked). The run's exceptions propagate (a run without zoekt-git-index fails).
PublishedSnapshot index_into(const std::filesystem::path& repo_path, const std::string& slug,
                             const std::filesystem::path& data_dir, const IndexRunOptions& options = {});

}  // namespace tavrin::testing

// Skips the current test unless an index run can be made here.
#define TAVRIN_REQUIRE_INDEX_TOOLS() TAVRIN_REQUIRE_TOOL(zoekt_git_index_, "zoekt-git-index")
