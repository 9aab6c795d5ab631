#pragma once
// Published snapshots for the query tests, made the way an index run makes them: sources captured
// from a real git repository, syntax tables built with the real grammars, optionally merged into a
// converter database, sealed with the snapshot row, and published into a scratch data directory.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "support/converter_db.h"
#include "support/git_repo.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/config.h"
#include "tavrin/publication.h"
#include "tavrin/query/query.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"
#include "tavrin/syntax/syntax.h"

namespace tavrin::querytest {

namespace fs = std::filesystem;

struct PublishOptions {
  // Converted SCIP data to merge the syntax tables into; a syntax-only snapshot without it.
  std::optional<testing::IndexSpec> scip = std::nullopt;
  // Leave the snapshot row out (a snapshot published before the syntax tables existed); only
  // with `scip`, and then without syntax tables either.
  bool legacy = false;
  std::optional<std::string> published_at = std::nullopt;  // default: now
  bool write_metadata = true;
  // Runs on the converted database before it is sealed (rows the converter would never write).
  std::function<void(sqlite::Connection&)> adjust = nullptr;
  // The SCIP state the snapshot row records; default "available" with `scip`, else "unavailable".
  std::optional<std::string> scip_state = std::nullopt;
  // The SCIP attempt's record in the snapshot row (absent: a snapshot built before it was kept).
  std::optional<snapshot_builder::ScipConverter> scip_converter = std::nullopt;
  std::optional<std::string> scip_failure_reason = std::nullopt;
};

// Publishes the repository's HEAD for `slug` under `data_root`; returns the published database.
inline fs::path publish_repo(const testing::GitRepo& repo, const fs::path& data_root, const std::string& slug,
                             const PublishOptions& options = {}) {
  static std::atomic<int> counter{0};
  const std::string generation = "g" + std::to_string(++counter) + "x" + std::to_string(timeutil::now().time_since_epoch().count());
  testing::TempDir scratch("tavrin-query-build-");
  const std::string commit = repo.head();
  const std::string published_at = options.published_at.value_or(timeutil::utc_now_iso());
  fs::path built;
  std::string source_hash = "none";
  if (options.legacy) {
    built = scratch / "scip.db";
    testing::write_converter_db(built, *options.scip);
    if (options.adjust) options.adjust(*sqlite::Connection::open(built));
  } else {
    const snapshot_builder::SourceManifest manifest = snapshot_builder::capture_sources(repo.path(), scratch / "copies");
    source_hash = manifest.source_hash;
    syntax::ParserPool pool;
    snapshot_builder::build_snapshot_builder(scratch / "syntax.db", manifest, {.pool = pool});
    built = scratch / "syntax.db";
    std::string scip_state = "unavailable";
    if (options.scip) {
      built = scratch / "scip.db";
      testing::write_converter_db(built, *options.scip);
      scip_state = "available";
    }
    if (options.scip_state) scip_state = *options.scip_state;
    auto conn = sqlite::Connection::open(built);
    if (options.scip && options.adjust) options.adjust(*conn);
    if (options.scip) snapshot_builder::copy_syntax_tables(scratch / "syntax.db", *conn);
    snapshot_builder::finalize_snapshot(*conn, {.generation = generation,
                                                .commit_sha = commit,
                                                .published_at = published_at,
                                                .source_hash = source_hash,
                                                .scip_state = scip_state,
                                                .scip_converter = options.scip_converter,
                                                .scip_failure_reason = options.scip_failure_reason});
  }
  const std::string name = publication::versioned_db_name(commit, generation);
  if (!options.write_metadata) {
    const fs::path dir = config::index_dir(slug, data_root);
    fs::create_directories(dir);
    const fs::path target = publication::copy_database(built, dir, name);
    publication::publish_atomically(dir, name);
    return target;
  }
  return publication::publish_snapshot(built, slug, data_root, name,
                                       store_access::IndexMetadata{.project = config::PROJECT,
                                                                   .repo = slug,
                                                                   .branch = config::BRANCH,
                                                                   .commit_sha = commit,
                                                                   .published_at = published_at,
                                                                   .generation = generation,
                                                                   .source_hash = source_hash});
}

}  // namespace tavrin::querytest

// Readable failure output: records print as their JSON.
namespace tavrin::models {
inline void PrintTo(const Location& v, std::ostream* os) { *os << v.to_json().dump(); }
inline void PrintTo(const DocumentSymbolEntry& v, std::ostream* os) { *os << v.to_json().dump(); }
inline void PrintTo(const Coverage& v, std::ostream* os) { *os << v.to_json().dump(); }
inline void PrintTo(const SymbolInfo& v, std::ostream* os) { *os << v.to_json().dump(); }
inline void PrintTo(const CallHierarchyEntry& v, std::ostream* os) { *os << v.to_json().dump(); }
inline void PrintTo(const TypeHierarchyEntry& v, std::ostream* os) { *os << v.to_json().dump(); }
}  // namespace tavrin::models
namespace tavrin::query {
inline void PrintTo(const FreshnessSnapshot& v, std::ostream* os) { *os << v.to_json().dump(); }
}  // namespace tavrin::query
namespace tavrin::symbols {
inline void PrintTo(const Candidate& v, std::ostream* os) { *os << v.to_json().dump(); }
}  // namespace tavrin::symbols
