// What a published snapshot holds, read once per database file.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/lru_cache.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/query/detail.h"

namespace tavrin::query::detail {

namespace {

// Reads the three parts straight from the database, with no caching here; snapshot_shape decides
// whether the result is kept. The value is const because callers share one object through the
// pointer.
SnapshotShapePtr read_shape(sqlite::Connection& conn) {
  return std::make_shared<const SnapshotShape>(SnapshotShape{
      .has_syntax = snapshot_builder::has_syntax_tables(conn),
      .has_scip = snapshot_builder::has_scip_tables(conn),
      .facts = snapshot_builder::read_snapshot_facts(conn),
  });
}

LruCache<std::string, SnapshotShapePtr>& shape_cache() {
  static LruCache<std::string, SnapshotShapePtr> cache(SYNTAX_NAME_MAP_CACHE_MAX_SIZE);
  return cache;
}

}  // namespace

// The database file name is the cache key, so connections opened on the same file share one shape.
// An empty name gives nothing to tell two databases apart, so that case is read afresh each time
// and never cached.
SnapshotShapePtr snapshot_shape(sqlite::Connection& conn) {
  const std::string path = conn.filename();
  if (path.empty()) return read_shape(conn);
  if (auto cached = shape_cache().get(path)) return *cached;
  return emplace_snapshot_value(shape_cache(), path, read_shape(conn));
}

std::vector<std::string> snapshot_shape_cache_paths() { return shape_cache().keys(); }

// Kept in a cache of its own rather than in the shape, so the coverage is worked out only when a
// caller first asks for it.
CoveragePtr file_coverage(sqlite::Connection& conn) {
  static LruCache<std::string, CoveragePtr> cache(SYNTAX_NAME_MAP_CACHE_MAX_SIZE);
  const auto derive = [&] {
    return CoveragePtr(std::make_shared<const snapshot_builder::ScipFileCoverage>(
        snapshot_builder::scip_file_coverage(conn)));
  };
  const std::string path = conn.filename();
  if (path.empty()) return derive();
  if (auto cached = cache.get(path)) return *cached;
  return emplace_snapshot_value(cache, path, derive());
}

}  // namespace tavrin::query::detail

namespace tavrin::query {

std::shared_ptr<const SnapshotCapabilities> snapshot_capabilities(sqlite::Connection& conn, std::string_view repo) {
  using Ptr = std::shared_ptr<const SnapshotCapabilities>;
  static LruCache<std::string, Ptr> cache(detail::SYNTAX_NAME_MAP_CACHE_MAX_SIZE);
  const auto derive = [&] {
    const detail::SnapshotShapePtr shape = detail::snapshot_shape(conn);
    // The facts pointer shares ownership with the shape instead of copying: it points at
    // shape->facts but keeps the whole shape alive, even after the shape has dropped out of its
    // cache.
    return Ptr(std::make_shared<const SnapshotCapabilities>(SnapshotCapabilities{
        .has_syntax = shape->has_syntax,
        .facts = std::shared_ptr<const snapshot_builder::SnapshotFacts>(shape, &shape->facts),
        .references_gap = scip_data_gap(conn, shape->facts, "findReferences", repo),
        .calls_gap = scip_data_gap(conn, shape->facts, "callHierarchy", repo),
        .types_gap = scip_data_gap(conn, shape->facts, "typeHierarchy", repo),
        .missing_dependencies = snapshot_builder::recorded_missing_dependencies(conn),
    }));
  };
  const std::string path = conn.filename();
  if (path.empty()) return derive();
  // The texts name the repository; a snapshot file is published for one only, but the key says so.
  const std::string key = path + '\n' + std::string(repo);
  if (auto cached = cache.get(key)) return *cached;
  return emplace_snapshot_value(cache, key, derive());
}

}  // namespace tavrin::query

namespace tavrin::query::detail {

// Returns nothing when coverage is complete, so a result always means that some files lack SCIP
// data. The coverage is the same for each capability; only the closing words of the note differ.
std::optional<ScipCoverageGap> scip_coverage_gap(sqlite::Connection& conn, std::string_view capability) {
  const CoveragePtr coverage = file_coverage(conn);
  if (coverage->complete()) return std::nullopt;
  ScipCoverageGap gap{.languages = coverage->languages,
                      .covered_files = coverage->covered_files,
                      .uncovered_files = coverage->uncovered_files};
  for (const auto& place : coverage->uncovered_places) {
    gap.uncovered.push_back({.path = place.path, .files = place.files});
  }
  const std::string missing = capability == "callHierarchy" ? "calls in them are not listed"
                                                            : "references in them are not listed";
  gap.reason = coverage->scope_setting;
  // The scope setting is optional. With one, the note reads "were not indexed (<setting>), and
  // ..."; without one the brackets vanish too.
  const std::string why = gap.reason ? " (" + *gap.reason + ")" : std::string();
  gap.note = "partial: SCIP data covers " + coverage->count_text() + " of this repository; the " +
             std::to_string(coverage->uncovered_files) + " without it (" + coverage->places_text() +
             ") were not indexed" + why + ", and " + missing;
  return gap;
}

}  // namespace tavrin::query::detail
