// What a published snapshot holds, read once per database file.
#include <memory>
#include <string>

#include "tavrin/common/lru_cache.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/query/detail.h"

namespace tavrin::query::detail {

namespace {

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

SnapshotShapePtr snapshot_shape(sqlite::Connection& conn) {
  const std::string path = conn.filename();
  if (path.empty()) return read_shape(conn);
  if (auto cached = shape_cache().get(path)) return *cached;
  return emplace_snapshot_value(shape_cache(), path, read_shape(conn));
}

std::vector<std::string> snapshot_shape_cache_paths() { return shape_cache().keys(); }

}  // namespace tavrin::query::detail
