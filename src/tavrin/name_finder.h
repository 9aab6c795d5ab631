#pragma once
// Natural-language symbol search over one snapshot: a question asked in plain words becomes
// identifier-like tokens, matched against the snapshot's SCIP symbol names by leaf name, by the
// concatenation of two adjacent tokens and by dotted-path suffix; the ranked candidates are looked
// up in the snapshot's definition ranges until enough hits are found. Reads only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/symbols.h"

namespace tavrin::sqlite {
class Connection;
}

namespace tavrin::name_finder {

// Default number of hits of search_symbols.
inline constexpr size_t SYMBOL_TOP_K = 10;

// One symbol-definition location, ready for rank fusion.
struct SymbolHit {
  std::string file_path;     // documents.relative_path
  int64_t start_line = 0;    // 1-based first line of the definition's enclosing range
  int64_t end_line = 0;      // 1-based last line of that range
  std::string dotted_path;   // as stored (case kept)
  symbols::DescriptorKind kind = symbols::DescriptorKind::TERM;
  bool operator==(const SymbolHit&) const = default;
};

// The lower-cased identifier-like tokens of `query` (runs of A-Z a-z 0-9 _ . $ + -, leading and
// trailing dots stripped), without tokens under 3 characters and stop words, each once, in order
// of first occurrence. Touches no database.
std::vector<std::string> extract_tokens(std::string_view query);

// Whether `query` holds anything to search for: an identifier-like run (as extract_tokens reads
// them, short ones included) that is not a stop word or a short English function word, or any text
// outside ASCII. False for a blank query and for one of stop words and punctuation alone.
bool has_searchable_words(std::string_view query);
// What a search answers for a query without searchable words.
inline constexpr std::string_view NO_SEARCHABLE_WORDS =
    "the query has no searchable words: ask with the names or words the code would use";

// The ranked definition hits of `query` in the snapshot open on `conn`, at most `limit`, best
// first. A query without tokens returns nothing without touching `conn` (which may then be null);
// with tokens a null `conn` is a ValueError. Database errors pass through unchanged.
std::vector<SymbolHit> search_symbols(sqlite::Connection* conn, std::string_view query, size_t limit = SYMBOL_TOP_K);

namespace detail {
inline constexpr size_t CANDIDATE_SCAN_CAP = 200;
inline constexpr size_t LOWER_MAP_CACHE_MAX_SIZE = 64;
// The name map of the connection's database with lower-cased keys (entries whose names differ only
// in case share one sequence, the earlier entry's candidates first); cached per database file.
symbols::NameMapPtr lower_map(sqlite::Connection& conn);
// Every candidate matched by the tokens, best first.
std::vector<symbols::Candidate> ranked_candidates(const symbols::NameMap& lower_map,
                                                  const std::vector<std::string>& tokens);
// Cached database paths, least recently used first; and emptying the cache (tests only).
std::vector<std::string> lower_map_cache_paths();
void clear_lower_map_cache();
}  // namespace detail

}  // namespace tavrin::name_finder

template <>
struct std::hash<tavrin::name_finder::SymbolHit> {
  size_t operator()(const tavrin::name_finder::SymbolHit& h) const noexcept;
};
