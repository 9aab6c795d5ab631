#pragma once
// Reciprocal rank fusion of the three ranked legs of a hybrid search: the nearest chunks of the
// vector table, zoekt's matching lines and the symbol-definition hits of the snapshot. Each element
// of a leg credits its location with 1 / (k + rank), ranks counted from 1 per leg. A line hit or a
// definition that starts inside one of the vector chunks credits that chunk (the best-ranked chunk
// that contains it) instead of standing beside it; only one that lies outside every chunk becomes a
// result of its own. Pure computation over its arguments.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/name_finder.h"
#include "tavrin/search/search.h"

namespace tavrin::semantic {

// The default k of the credit 1 / (k + rank).
inline constexpr int RRF_K = 60;
// Characters (code points) of content kept per fused result.
inline constexpr size_t CONTENT_TRUNCATE = 500;

// The columns of a vector-table row that the fusion reads. Lines are 1-based and inclusive.
struct VectorRow {
  std::string file_path;
  int64_t start_line = 0;
  int64_t end_line = 0;
  std::string symbol_name;  // "" for a chunk that covers no definition
  std::string content;
  bool operator==(const VectorRow&) const = default;
};

// One fused result.
struct FusedHit {
  std::string repo;
  std::string file_path;
  int64_t start_line = 0;
  int64_t end_line = 0;
  // A chunk's symbol name ("" when it has none); absent for a line that only zoekt found; the
  // dotted path for a definition that only the symbol search found.
  std::optional<std::string> symbol_name;
  std::string content;  // cut to CONTENT_TRUNCATE characters; "" for a symbol-only result
  double score = 0.0;   // the sum of the location's credits
  // "vector", "zoekt", "symbol": each leg that credited the location, once, in order of first credit.
  std::vector<std::string> sources;
  bool operator==(const FusedHit&) const = default;
};

struct FusionOptions {
  int k = RRF_K;
};

// The fused results, highest score first; equal scores keep the order in which their locations
// were first credited (vector chunks, then zoekt-only lines, then symbol-only definitions).
std::vector<FusedHit> reciprocal_rank_fusion(std::string_view repo, const std::vector<VectorRow>& vector_rows,
                                             const std::vector<search::ZoektHit>& zoekt_hits,
                                             const std::vector<name_finder::SymbolHit>& symbol_hits = {},
                                             const FusionOptions& options = {});

}  // namespace tavrin::semantic
