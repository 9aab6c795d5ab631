// The snapshot's own tables: syntax_files, syntax_symbols and the singleton tavrin_snapshot.
#include "tavrin/common/sqlite.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace tavrin::snapshot_builder::detail {

// The five names in the state CHECK are those of STATE_KEYS, so a new state must be added to both
// or its rows are refused. With foreign key enforcement on, a syntax_files row must exist before
// its symbols are inserted, while parent_symbol is checked only at commit, so a nested declaration
// may be written before the one that encloses it. The CHECK on singleton, together with its
// primary key, limits tavrin_snapshot to one row.
const std::string_view SYNTAX_SCHEMA = R"sql(
CREATE TABLE syntax_files (
    file_path TEXT PRIMARY KEY,
    language TEXT,
    file_hash TEXT,
    parser_identity TEXT,
    in_scope INTEGER NOT NULL CHECK (in_scope IN (0, 1)),
    state TEXT NOT NULL CHECK (state IN ('parsed','partial','failed','skipped','unsupported')),
    reason TEXT,
    scip_outline INTEGER NOT NULL DEFAULT 0 CHECK (scip_outline IN (0, 1)),
    scip_definition INTEGER NOT NULL DEFAULT 0 CHECK (scip_definition IN (0, 1))
);
CREATE TABLE syntax_symbols (
    symbol TEXT PRIMARY KEY,
    file_path TEXT NOT NULL REFERENCES syntax_files(file_path),
    name TEXT NOT NULL,
    qualified_name TEXT NOT NULL,
    kind TEXT NOT NULL,
    parent_symbol TEXT REFERENCES syntax_symbols(symbol) DEFERRABLE INITIALLY DEFERRED,
    declaration_start_byte INTEGER NOT NULL,
    declaration_end_byte INTEGER NOT NULL,
    declaration_start_line INTEGER NOT NULL,
    declaration_start_character INTEGER NOT NULL,
    declaration_end_line INTEGER NOT NULL,
    declaration_end_character INTEGER NOT NULL,
    selection_start_byte INTEGER NOT NULL,
    selection_end_byte INTEGER NOT NULL,
    selection_start_line INTEGER NOT NULL,
    selection_start_character INTEGER NOT NULL,
    selection_end_line INTEGER NOT NULL,
    selection_end_character INTEGER NOT NULL
);
CREATE INDEX syntax_symbols_file ON syntax_symbols(file_path, selection_start_byte);
CREATE INDEX syntax_symbols_name ON syntax_symbols(name);
CREATE INDEX syntax_symbols_qualified ON syntax_symbols(qualified_name);
CREATE TABLE tavrin_snapshot (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    format_version INTEGER NOT NULL,
    generation TEXT NOT NULL,
    commit_sha TEXT NOT NULL,
    published_at TEXT NOT NULL,
    source_hash TEXT NOT NULL,
    scip_state TEXT NOT NULL,
    scip_outlines INTEGER NOT NULL,
    scip_definitions INTEGER NOT NULL,
    scip_references INTEGER NOT NULL,
    scip_calls INTEGER NOT NULL,
    scip_types INTEGER NOT NULL,
    syntax_counts TEXT NOT NULL
);
)sql";

// Asks the schema catalogue instead of querying the table itself, so an absent table is an
// ordinary false and not an SQL error. The type filter keeps a view or an index of the same name
// from counting.
bool has_table(sqlite::Connection& conn, std::string_view name) {
  sqlite::Statement stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  // Bound as a value, so quotes in the name cannot alter the statement; SQLite numbers parameters
  // from 1.
  stmt.bind(1, name);
  // Whether a row came back is the whole answer; the selected 1 is not read.
  return stmt.step();
}

}  // namespace tavrin::snapshot_builder::detail
