#include "tavrin/semantic/fusion.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "tavrin/common/text.h"

namespace tavrin::semantic {

namespace {

using LocationKey = std::tuple<std::string_view, int64_t, int64_t>;

// What fills a result: a vector chunk, a zoekt line or a definition found by the symbol search.
struct ResultRow {
  std::string_view file_path;
  int64_t start_line = 0;
  int64_t end_line = 0;
  std::optional<std::string_view> symbol_name;
  std::string_view content;
};

struct Entry {
  double score = 0.0;
  std::vector<std::string> sources;
  std::optional<ResultRow> row;
};

// The accumulating entries of one fusion, in order of first credit. Keys and rows view the
// caller's inputs, which outlive the fusion.
class Ledger {
 public:
  explicit Ledger(int k) : k_(k) {}

  void credit(const LocationKey& key, int rank, std::string_view source, std::optional<ResultRow> row) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) entries_.push_back(Entry{.score = 0.0, .sources = {}, .row = row});
    Entry& entry = entries_[it->second];
    entry.score += 1.0 / static_cast<double>(k_ + rank);
    if (std::find(entry.sources.begin(), entry.sources.end(), source) == entry.sources.end())
      entry.sources.emplace_back(source);
    if (!entry.row) entry.row = row;
  }

  std::vector<Entry>& entries() { return entries_; }

 private:
  int k_;
  std::map<LocationKey, size_t> index_;
  std::vector<Entry> entries_;
};

LocationKey key_of(const VectorRow& row) { return {row.file_path, row.start_line, row.end_line}; }

// The key of the first chunk, in vector rank order, of `file_path` whose lines hold `line`. Where
// chunks overlap (a class and its method, overlapping windows) the better-ranked one wins, not the
// narrowest.
std::optional<LocationKey> containing_chunk_key(const std::vector<VectorRow>& vector_rows, std::string_view file_path,
                                                int64_t line) {
  for (const VectorRow& row : vector_rows) {
    if (row.file_path == file_path && row.start_line <= line && line <= row.end_line) return key_of(row);
  }
  return std::nullopt;
}

FusedHit to_hit(std::string_view repo, Entry& entry) {
  // Every entry is created with a row or receives one: chunks, lone lines and lone definitions all
  // bring theirs, and a credit without a row only ever goes to an existing chunk.
  const ResultRow& row = *entry.row;
  return FusedHit{.repo = std::string(repo),
                  .file_path = std::string(row.file_path),
                  .start_line = row.start_line,
                  .end_line = row.end_line,
                  .symbol_name = row.symbol_name ? std::optional<std::string>(*row.symbol_name) : std::nullopt,
                  .content = text::codepoint_slice(row.content, 0, static_cast<int64_t>(CONTENT_TRUNCATE)),
                  .score = entry.score,
                  .sources = std::move(entry.sources)};
}

}  // namespace

std::vector<FusedHit> reciprocal_rank_fusion(std::string_view repo, const std::vector<VectorRow>& vector_rows,
                                             const std::vector<search::ZoektHit>& zoekt_hits,
                                             const std::vector<name_finder::SymbolHit>& symbol_hits,
                                             const FusionOptions& options) {
  Ledger ledger(options.k);
  int rank = 0;
  for (const VectorRow& row : vector_rows) {
    ledger.credit(key_of(row), ++rank, "vector",
                  ResultRow{row.file_path, row.start_line, row.end_line, row.symbol_name, row.content});
  }
  rank = 0;
  for (const search::ZoektHit& hit : zoekt_hits) {
    ++rank;
    if (auto chunk = containing_chunk_key(vector_rows, hit.path, hit.line_number)) {
      ledger.credit(*chunk, rank, "zoekt", std::nullopt);
    } else {
      ledger.credit({hit.path, hit.line_number, hit.line_number}, rank, "zoekt",
                    ResultRow{hit.path, hit.line_number, hit.line_number, std::nullopt, hit.line_text});
    }
  }
  rank = 0;
  for (const name_finder::SymbolHit& hit : symbol_hits) {
    ++rank;
    // Only the definition's first line is tested: a definition that runs past a chunk's end still
    // credits the chunk it starts in.
    if (auto chunk = containing_chunk_key(vector_rows, hit.file_path, hit.start_line)) {
      ledger.credit(*chunk, rank, "symbol", std::nullopt);
    } else {
      ledger.credit({hit.file_path, hit.start_line, hit.end_line}, rank, "symbol",
                    ResultRow{hit.file_path, hit.start_line, hit.end_line, hit.dotted_path, ""});
    }
  }

  std::vector<FusedHit> fused;
  fused.reserve(ledger.entries().size());
  for (Entry& entry : ledger.entries()) fused.push_back(to_hit(repo, entry));
  std::stable_sort(fused.begin(), fused.end(), [](const FusedHit& a, const FusedHit& b) { return a.score > b.score; });
  return fused;
}

}  // namespace tavrin::semantic
