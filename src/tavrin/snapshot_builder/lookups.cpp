// Declaration look-ups over a snapshot's syntax tables. Read only: no writes, no transactions.
#include <unordered_map>

#include "tavrin/common/sqlite.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace tavrin::snapshot_builder {

namespace {

// Identifiers bound per statement when reading candidates back; well below SQLite's limit on
// bound parameters.
constexpr size_t CANDIDATES_PER_STATEMENT = 500;

// The clause is pasted into the SQL as it stands, so callers pass fixed text with `?` marks and
// bind the values afterwards. The column list comes first because row_to_syntax_symbol reads its
// row by position.
std::string select_symbols(std::string_view where) {
  std::string sql = "SELECT ";
  sql += detail::SYNTAX_SYMBOL_COLUMNS;
  sql += " FROM syntax_symbols ";
  sql += where;
  return sql;
}

// Reads six neighbouring integer columns beginning at `first`: with 12 it takes columns 12 to 17.
syntax::Span span_at(const sqlite::Statement& row, int first) {
  return syntax::Span{row.column_int(first),     row.column_int(first + 1), row.column_int(first + 2),
                      row.column_int(first + 3), row.column_int(first + 4), row.column_int(first + 5)};
}

}  // namespace

namespace detail {

// Depends on the column order of SYNTAX_SYMBOL_COLUMNS: six text values, then the declaration span
// from column 6 and the selection span from column 12. Only the parent symbol may be NULL.
syntax::SyntaxSymbol row_to_syntax_symbol(const sqlite::Statement& row) {
  // Six text values and two spans of six make 18. The check catches a column list that grew or
  // shrank, but not one whose columns changed places.
  if (row.column_count() != 18) {
    throw ValueError("a declaration row holds 18 values, not " + std::to_string(row.column_count()));
  }
  return syntax::SyntaxSymbol{
      .symbol = row.column_text(0),
      .file_path = row.column_text(1),
      .name = row.column_text(2),
      .qualified_name = row.column_text(3),
      .kind = symbols::descriptor_kind_from_text(row.column_text(4)),
      .parent_symbol = row.column_optional_text(5),
      .declaration = span_at(row, 6),
      .selection = span_at(row, 12),
  };
}

// Reads the whole table on each call. With `uncovered_only`, the join keeps declarations from
// files whose scip_definition bit is 0, the bit finalize_snapshot sets. Both queries yield the
// same four columns in the same order, so one loop serves both.
symbols::NameMap syntax_name_map(sqlite::Connection& conn, bool uncovered_only) {
  sqlite::Statement stmt = conn.prepare(
      uncovered_only ? "SELECT sy.symbol, sy.name, sy.qualified_name, sy.kind FROM syntax_symbols sy JOIN "
                       "syntax_files sf ON sf.file_path = sy.file_path WHERE sf.scip_definition = 0"
                     : "SELECT symbol, name, qualified_name, kind FROM syntax_symbols");
  symbols::NameMap map;
  while (stmt.step()) {
    map.add(stmt.column_text(1), symbols::Candidate{
                                     .symbol = stmt.column_text(0),
                                     .dotted_path = stmt.column_text(2),
                                     .kind = symbols::descriptor_kind_from_text(stmt.column_text(3)),
                                 });
  }
  return map;
}

}  // namespace detail

// Declarations come in source order. An unknown path gives an empty list, just like a file without
// declarations.
std::vector<syntax::SyntaxSymbol> file_symbols(sqlite::Connection& conn, std::string_view file_path) {
  sqlite::Statement stmt = conn.prepare(select_symbols("WHERE file_path = ? ORDER BY selection_start_byte"));
  stmt.bind(1, file_path);
  std::vector<syntax::SyntaxSymbol> out;
  while (stmt.step()) out.push_back(detail::row_to_syntax_symbol(stmt));
  return out;
}

std::optional<syntax::SyntaxSymbol> get_syntax_symbol(sqlite::Connection& conn, std::string_view symbol) {
  sqlite::Statement stmt = conn.prepare(select_symbols("WHERE symbol = ?"));
  stmt.bind(1, symbol);
  if (!stmt.step()) return std::nullopt;
  return detail::row_to_syntax_symbol(stmt);
}

// Works in two passes: names are matched in memory on a light map, then full rows are fetched only
// for the matches.
std::vector<syntax::SyntaxSymbol> find_syntax_symbols(sqlite::Connection& conn, std::string_view query,
                                                      const FindOptions& options) {
  const symbols::NameMap map = detail::syntax_name_map(conn, options.uncovered_only);
  const std::vector<symbols::Candidate> candidates =
      symbols::dotted_suffix_matches(map, query, symbols::MatchOptions{.case_sensitive = true});
  if (candidates.empty()) return {};

  // The candidates are read back in chunks, so that any number of them stays within SQLite's
  // limit on bound parameters.
  std::unordered_map<std::string, syntax::SyntaxSymbol> by_symbol;
  // With 1200 candidates the chunks are 0 to 499, 500 to 999 and 1000 to 1199.
  for (size_t start = 0; start < candidates.size(); start += CANDIDATES_PER_STATEMENT) {
    const size_t end = std::min(candidates.size(), start + CANDIDATES_PER_STATEMENT);
    std::string placeholders;
    for (size_t i = start; i < end; ++i) placeholders += (i == start) ? "?" : ",?";
    sqlite::Statement stmt = conn.prepare(select_symbols("WHERE symbol IN (" + placeholders + ")"));
    // SQLite numbers parameters from 1 within each statement, so candidate 500, the first of the
    // second chunk, binds to parameter 1.
    for (size_t i = start; i < end; ++i) stmt.bind(static_cast<int>(i - start + 1), candidates[i].symbol);
    while (stmt.step()) {
      syntax::SyntaxSymbol sym = detail::row_to_syntax_symbol(stmt);
      // The key is copied out first, because `sym` is moved from in the same call that stores it.
      std::string key = sym.symbol;
      by_symbol.insert_or_assign(std::move(key), std::move(sym));
    }
  }
  std::vector<syntax::SyntaxSymbol> out;
  out.reserve(candidates.size());
  // An IN query promises no row order, so walking the candidates again restores the matcher's
  // order. A candidate without a row is skipped.
  for (const symbols::Candidate& c : candidates) {
    auto it = by_symbol.find(c.symbol);
    if (it != by_symbol.end()) out.push_back(it->second);
  }
  return out;
}

// Empty when the file has no row. After finalize_snapshot, a set scip_definition comes with
// scip_outline, since each definition path is also recorded as an outline path.
std::optional<FileProviderCoverage> file_provider_coverage(sqlite::Connection& conn, std::string_view path) {
  sqlite::Statement stmt =
      conn.prepare("SELECT state, reason, scip_outline, scip_definition FROM syntax_files WHERE file_path = ?");
  stmt.bind(1, path);
  if (!stmt.step()) return std::nullopt;
  return FileProviderCoverage{
      .state = stmt.column_text(0),
      .reason = stmt.column_optional_text(1),
      .scip_outline = stmt.column_int(2) != 0,
      .scip_definition = stmt.column_int(3) != 0,
  };
}

// Unlike file_provider_coverage, a file without a row is reported as the state "unknown" with no
// reason, so callers need no separate case for it.
std::pair<std::string, std::optional<std::string>> file_coverage(sqlite::Connection& conn, std::string_view path) {
  sqlite::Statement stmt = conn.prepare("SELECT state, reason FROM syntax_files WHERE file_path = ?");
  stmt.bind(1, path);
  if (!stmt.step()) return {"unknown", std::nullopt};
  return {stmt.column_text(0), stmt.column_optional_text(1)};
}

}  // namespace tavrin::snapshot_builder
