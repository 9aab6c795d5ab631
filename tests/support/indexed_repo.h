#pragma once
// Published snapshots of real git repositories, made the way an index run makes them: the tracked
// sources are captured, the syntax tables built with the real grammars, optionally merged into the
// SQLite conversion (`scip expt-convert`) of a real SCIP indexer's output, sealed with the snapshot
// row, published (copy, metadata, pointer flip) under a data directory, and recorded in that data
// directory's registry.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace tavrin::testing {

struct PublishOptions {
  // Run scip-python over the repository and merge its converted index (the tools must be
  // installed: see find_tool; callers skip when they are absent).
  bool scip_python = false;
  // The registry row's run status; absent writes no row.
  std::optional<std::string> registry_status = std::string("indexed");
  std::string language = "python";
  // Write the metadata file beside the database (a snapshot without one reads as unknown freshness).
  bool metadata = true;
};

struct PublishedSnapshot {
  std::filesystem::path db_path;
  std::string commit;
  std::string generation;
  snapshot_builder::SnapshotFacts facts;
  int64_t tracked_files = 0;
};

// Publishes the repository at `repo_path` (its HEAD commit) as `slug` under the data directory
// `data_dir`. Throws on any failure.
PublishedSnapshot publish_repo(const std::filesystem::path& repo_path, const std::string& slug,
                               const std::filesystem::path& data_dir, const PublishOptions& options = {});

}  // namespace tavrin::testing
