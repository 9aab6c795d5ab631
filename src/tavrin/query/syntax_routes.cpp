// Syntax-served answers: declaration adapters, per-file coverage and syntax definition candidates.
#include <list>
#include <mutex>
#include <unordered_map>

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

// Name maps of the declarations in files without SCIP definition coverage, per published database
// file. A published snapshot never changes under its name, so a map stays valid for as long as
// the file exists; the least recently used beyond the bound are dropped.
class SyntaxNameMapCache {
 public:
  using MapPtr = std::shared_ptr<const symbols::NameMap>;

  MapPtr get(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(path);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second);
    return it->second->second;
  }

  void put(const std::string& path, MapPtr map) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(path); it != index_.end()) {
      order_.splice(order_.end(), order_, it->second);
      return;  // another thread built it first; both maps are the same
    }
    order_.emplace_back(path, std::move(map));
    index_.emplace(path, std::prev(order_.end()));
    while (order_.size() > SYNTAX_NAME_MAP_CACHE_MAX_SIZE) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
  }

  void clear() {
    std::lock_guard lock(mutex_);
    index_.clear();
    order_.clear();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, MapPtr>> order_;  // least recently used first
  std::unordered_map<std::string, std::list<std::pair<std::string, MapPtr>>::iterator> index_;
};

SyntaxNameMapCache& syntax_cache() {
  static SyntaxNameMapCache cache;
  return cache;
}

SyntaxNameMapCache::MapPtr uncovered_name_map(sqlite::Connection& conn) {
  const std::string path = conn.filename();
  auto build = [&] {
    return std::make_shared<const symbols::NameMap>(
        snapshot_builder::detail::syntax_name_map(conn, /*uncovered_only=*/true));
  };
  if (path.empty()) return build();
  if (auto cached = syntax_cache().get(path)) return cached;
  auto built = build();
  syntax_cache().put(path, built);
  return built;
}

}  // namespace

void clear_syntax_name_map_cache() { syntax_cache().clear(); }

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
