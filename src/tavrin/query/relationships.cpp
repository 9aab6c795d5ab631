/*
 * Answers from a single existence query, without decoding any relationship blob.
 */
#include "tavrin/query/relationships.h"

#include "tavrin/common/sqlite.h"

namespace tavrin::query {

// `LIMIT 1` ends the scan at the first match.
bool relationship_data_present(sqlite::Connection& conn) {
  sqlite::Statement stmt = conn.prepare("SELECT 1 FROM global_symbols WHERE relationships IS NOT NULL LIMIT 1");
  return stmt.step();
}

}  // namespace tavrin::query
