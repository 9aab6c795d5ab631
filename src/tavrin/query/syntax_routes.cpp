// Syntax-served answers: declaration adapters, per-file coverage and syntax definition candidates.
#include <memory>
#include <string>

#include "tavrin/common/lru_cache.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/query/detail.h"

namespace tavrin::query::detail {

models::Range span_to_range(const syntax::Span& span) {
  return models::Range{.start = {.line = span.start_line, .character = span.start_character},
                       .end = {.line = span.end_line, .character = span.end_character}};
}

models::Location syntax_location(const syntax::SyntaxSymbol& sym, SyntaxLocationOptions options) {
  return models::Location{
      .path = sym.file_path,
      .range = span_to_range(options.use_declaration ? sym.declaration : sym.selection),
      .source = "tree-sitter",
      .positionEncoding = "utf-8",
  };
}

models::DocumentSymbolEntry syntax_symbol_to_entry(const syntax::SyntaxSymbol& sym) {
  return models::DocumentSymbolEntry{
      .symbol = sym.symbol,
      .displayName = sym.name,
      .kind = std::string(symbols::to_string(sym.kind)),
      .range = span_to_range(sym.declaration),
      .source = "tree-sitter",
      .selectionRange = span_to_range(sym.selection),
      .positionEncoding = "utf-8",
      .qualifiedName = sym.qualified_name,
      .parentSymbol = sym.parent_symbol,
  };
}

models::Coverage coverage_from_facts(const std::optional<snapshot_builder::FileProviderCoverage>& file_row,
                                     const snapshot_builder::SnapshotFacts& facts) {
  const snapshot_builder::CoverageCounts counts = facts.syntax_counts.value_or(snapshot_builder::CoverageCounts{});
  models::Coverage coverage{.state = "not-indexed",
                            .reason = std::nullopt,
                            .parsed = counts.parsed,
                            .partial = counts.partial,
                            .failed = counts.failed,
                            .skipped = counts.skipped,
                            .unsupported = counts.unsupported};
  if (!file_row) return coverage;
  if (file_row->state == "parsed") {
    coverage.state = "complete";
  } else if (file_row->state == "unsupported") {
    coverage.state = "unsupported";
  } else {
    coverage.state = "partial";  // partial, skipped, failed and anything unexpected
  }
  coverage.reason = file_row->reason;
  return coverage;
}

namespace {

using MapPtr = std::shared_ptr<const symbols::NameMap>;

// Name maps of the declarations in files without SCIP definition coverage, per published database
// file. A published snapshot never changes under its name, so a map stays valid for as long as
// the file exists; the least recently used beyond the bound are dropped.
LruCache<std::string, MapPtr>& syntax_cache() {
  static LruCache<std::string, MapPtr> cache(SYNTAX_NAME_MAP_CACHE_MAX_SIZE);
  return cache;
}

MapPtr uncovered_name_map(sqlite::Connection& conn) {
  const std::string path = conn.filename();
  auto build = [&] {
    return std::make_shared<const symbols::NameMap>(
        snapshot_builder::detail::syntax_name_map(conn, /*uncovered_only=*/true));
  };
  if (path.empty()) return build();
  if (auto cached = syntax_cache().get(path)) return *cached;
  // Another thread may have built the same map meanwhile; the first one cached is kept.
  return emplace_snapshot_value(syntax_cache(), path, build());
}

}  // namespace

void clear_syntax_name_map_cache() { syntax_cache().clear(); }
std::vector<std::string> syntax_name_map_cache_paths() { return syntax_cache().keys(); }

std::vector<symbols::Candidate> unlocated_syntax_candidates(sqlite::Connection& conn, std::string_view query) {
  std::vector<symbols::Candidate> out = symbols::dotted_suffix_matches(*uncovered_name_map(conn), query);
  for (symbols::Candidate& c : out) c.source = "tree-sitter";
  return out;
}

void locate_syntax_candidate(sqlite::Connection& conn, symbols::Candidate& candidate) {
  std::optional<syntax::SyntaxSymbol> sym = snapshot_builder::get_syntax_symbol(conn, candidate.symbol);
  // The map was read from this same immutable file, so its declarations are all there.
  if (!sym) {
    throw snapshot_builder::SnapshotCorruptionError("declaration " + candidate.symbol + " vanished from the snapshot");
  }
  candidate.location = syntax_location(*sym);
}

std::vector<symbols::Candidate> syntax_candidates(sqlite::Connection& conn, std::string_view query) {
  std::vector<symbols::Candidate> out = unlocated_syntax_candidates(conn, query);
  for (symbols::Candidate& c : out) locate_syntax_candidate(conn, c);
  return out;
}

}  // namespace tavrin::query::detail
