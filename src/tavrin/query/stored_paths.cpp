// File paths as answers show them, back to the paths a snapshot stores. Paths are stored as the
// bytes git lists; answers are JSON, which writes a name that is not UTF-8 with U+FFFD in place of
// what does not decode, so the name a caller has seen must be matched against the stored names as
// they read.
#include <set>

#include "tavrin/common/text.h"
#include "tavrin/query/detail.h"

namespace tavrin::query {

namespace {

bool path_stored(sqlite::Connection& conn, std::string_view sql, std::string_view path) {
  sqlite::Statement stmt = conn.prepare(sql);
  stmt.bind(1, path);
  return stmt.step();
}

// The stored paths of one column that are not UTF-8 and read as `shown`.
void collect_matches(sqlite::Connection& conn, std::string_view sql, std::string_view shown,
                     std::set<std::string>& matches) {
  sqlite::Statement stmt = conn.prepare(sql);
  while (stmt.step()) {
    std::string stored = stmt.column_text(0);
    if (!text::is_valid_utf8(stored) && text::displays_as(stored, shown)) matches.insert(std::move(stored));
  }
}

}  // namespace

std::string stored_file_path(sqlite::Connection& conn, std::string_view requested) {
  // Only a name that holds U+FFFD can stand for one that is not UTF-8.
  if (requested.find(text::REPLACEMENT_CHARACTER) == std::string_view::npos) return std::string(requested);
  const detail::SnapshotShapePtr shape = detail::snapshot_shape(conn);
  if (shape->has_syntax && path_stored(conn, "SELECT 1 FROM syntax_files WHERE file_path = ?", requested)) {
    return std::string(requested);
  }
  if (shape->has_scip && path_stored(conn, "SELECT 1 FROM documents WHERE relative_path = ?", requested)) {
    return std::string(requested);
  }
  std::set<std::string> matches;
  if (shape->has_syntax) collect_matches(conn, "SELECT file_path FROM syntax_files", requested, matches);
  if (shape->has_scip) collect_matches(conn, "SELECT relative_path FROM documents", requested, matches);
  if (matches.empty()) return std::string(requested);
  if (matches.size() == 1) return *matches.begin();
  throw AmbiguousPathError(text::names_read_alike(requested, matches.size()));
}

}  // namespace tavrin::query
