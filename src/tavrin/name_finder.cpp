/*
 * Resolves a plain-word query to definition line ranges. search_symbols drives the work:
 * extract_tokens cuts the query into tokens, lower_map supplies the snapshot's names under
 * lower-cased keys, ranked_candidates scores and sorts the matches, and one prepared statement
 * looks up ranges in rank order. Query and keys are both lower-cased before they meet, so a plain
 * key lookup ignores case. The lower-cased maps sit in a process-wide cache keyed by database
 * path, while tokens and scores live for one call. has_searchable_words shares the run splitter
 * but accepts shorter words.
 */
#include "tavrin/name_finder.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <optional>
#include <utility>

#include "tavrin/common/errors.h"
#include "tavrin/common/lru_cache.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/text.h"
#include "tavrin/models.h"

namespace tavrin::name_finder {

namespace {

using symbols::Candidate;
using symbols::DescriptorKind;
using symbols::NameMap;
using symbols::NameMapPtr;

constexpr size_t MIN_TOKEN_LEN = 3;

constexpr std::array<std::string_view, 27> STOPWORDS = {
    "the",   "and",  "for",  "with", "that", "this", "what", "where", "when",
    "why",   "who",  "which", "from", "into", "are",  "was",  "can",   "not",
    "all",   "any",  "its",  "has",  "have", "how",  "does", "you",   "your",
};

// English words shorter than a token that say nothing about code; other short runs ("io", "db",
// "x") are searchable.
constexpr std::array<std::string_view, 20> SHORT_STOPWORDS = {
    "a", "an", "am", "as", "at", "be", "by", "do", "i", "in", "is", "it", "me", "my", "of", "on", "or", "so", "to", "we",
};

// A symbol with several ranges yields the one with the lowest id, so each lookup gives one row or
// none.
constexpr std::string_view DEFINITION_SQL =
    "SELECT d.relative_path, r.start_line, r.end_line FROM defn_enclosing_ranges r "
    "JOIN global_symbols s ON s.id = r.symbol_id JOIN documents d ON d.id = r.document_id "
    "WHERE s.symbol = ? ORDER BY r.id LIMIT 1";

// Explicit ASCII ranges keep the test independent of the locale; the bytes of a multi-byte UTF-8
// character all fail it and therefore end a run.
bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '$' || c == '+' || c == '-';
}

// Lower values rank first among candidates of equal score; a kind without its own case sorts
// behind the listed ones.
int kind_priority(DescriptorKind kind) {
  switch (kind) {
    case DescriptorKind::TYPE: return 0;
    case DescriptorKind::METHOD: return 1;
    case DescriptorKind::TERM: return 2;
    case DescriptorKind::NAMESPACE: return 3;
    case DescriptorKind::META: return 4;
    default: return 99;
  }
}

// Database file -> lowered map, least recently used first, at most LOWER_MAP_CACHE_MAX_SIZE.
LruCache<std::string, NameMapPtr>& lower_map_cache() {
  static LruCache<std::string, NameMapPtr> cache(detail::LOWER_MAP_CACHE_MAX_SIZE);
  return cache;
}

// Only the keys are lowered: candidates are copied with their dotted paths in stored case, and the
// source map stays unchanged.
NameMapPtr build_lower_map(sqlite::Connection& conn) {
  const NameMapPtr names = symbols::name_map(conn);
  auto lowered = std::make_shared<NameMap>();
  for (const auto& [leaf, bucket] : names->entries()) {
    const std::string key = text::lower(leaf);
    for (const Candidate& c : bucket) lowered->add(key, c);
  }
  return lowered;
}

// Candidates in order of first scoring, with their scores.
class Scores {
 public:
  void add(const std::vector<Candidate>& candidates, int weight) {
    for (const Candidate& c : candidates) {
      // The size is read before the append below, so a new candidate's index is the slot it is
      // about to fill. Indexes stay valid when the vector reallocates, which pointers would not.
      const auto [it, inserted] = index_.try_emplace(c, scored_.size());
      if (inserted) scored_.emplace_back(c, 0);
      scored_[it->second].second += weight;
    }
  }
  std::vector<std::pair<Candidate, int>>& scored() { return scored_; }

 private:
  std::vector<std::pair<Candidate, int>> scored_;
  std::unordered_map<Candidate, size_t> index_;
};

}  // namespace

namespace {

// Calls `use` with every lower-cased identifier-like run of `query` (leading and trailing dots
// stripped), in order, empty runs left out.
template <typename Use>
void for_each_run(std::string_view query, Use&& use) {
  size_t i = 0;
  while (i < query.size()) {
    if (!token_char(query[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < query.size() && token_char(query[end])) ++end;
    std::string_view run = query.substr(i, end - i);
    // Advancing before the dots are trimmed guarantees progress even for a run such as "..." that
    // trims to nothing.
    i = end;
    while (!run.empty() && run.front() == '.') run.remove_prefix(1);
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    if (run.empty()) continue;
    std::string token(run);
    for (char& c : token)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    use(std::move(token));
  }
}

bool stop_word(std::string_view token) {
  return std::find(STOPWORDS.begin(), STOPWORDS.end(), token) != STOPWORDS.end();
}

}  // namespace

std::vector<std::string> extract_tokens(std::string_view query) {
  std::vector<std::string> tokens;
  // "Where is UserStore.load defined?" gives the runs where, is, userstore.load and defined; the
  // first is a stop word and the second too short, which leaves userstore.load and defined.
  for_each_run(query, [&](std::string token) {
    if (token.size() < MIN_TOKEN_LEN || stop_word(token)) return;
    if (std::find(tokens.begin(), tokens.end(), token) != tokens.end()) return;
    tokens.push_back(std::move(token));
  });
  return tokens;
}

bool has_searchable_words(std::string_view query) {
  // Text outside ASCII (words of another script) is left to the model to judge.
  if (std::any_of(query.begin(), query.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return true;
  }
  // Short runs count here although extract_tokens drops them: "io" makes this true, yet
  // search_symbols finds no token in it and returns nothing.
  bool found = false;
  for_each_run(query, [&](const std::string& token) {
    // Runs of punctuation ("--", "$") are not words.
    if (std::none_of(token.begin(), token.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
      return;
    }
    const bool short_word = std::find(SHORT_STOPWORDS.begin(), SHORT_STOPWORDS.end(), token) != SHORT_STOPWORDS.end();
    if (!stop_word(token) && !short_word) found = true;
  });
  return found;
}

std::vector<SymbolHit> search_symbols(sqlite::Connection* conn, std::string_view query, size_t limit) {
  const std::vector<std::string> tokens = extract_tokens(query);
  if (tokens.empty()) return {};
  if (conn == nullptr) throw ValueError("no snapshot connection to search symbols in");
  // Holding the shared pointer keeps the map alive through ranking even if the cache drops its
  // entry meanwhile.
  const NameMapPtr lowered = detail::lower_map(*conn);
  const std::vector<Candidate> ranked = detail::ranked_candidates(*lowered, tokens);

  std::vector<SymbolHit> hits;
  if (ranked.empty()) return hits;
  sqlite::Statement definition = conn->prepare(DEFINITION_SQL);
  // The cap counts lookups, not hits: candidates ranked after the 200th are not tried even when
  // fewer than `limit` hits were found.
  const size_t scan = std::min(ranked.size(), detail::CANDIDATE_SCAN_CAP);
  for (size_t k = 0; k < scan; ++k) {
    const Candidate& c = ranked[k];
    // SQLite refuses new bindings on a stepped statement until it is reset; doing it at the top of
    // the loop covers both the skipped and the successful pass.
    definition.reset();
    definition.bind(1, c.symbol);
    // A candidate without a stored range uses up one lookup but does not count towards `limit`.
    if (!definition.step()) continue;
    // Stored lines are zero-based, so a range stored as 0 to 4 is reported as 1 to 5.
    hits.push_back(SymbolHit{.file_path = definition.column_text(0),
                             .start_line = definition.column_int(1) + 1,
                             .end_line = definition.column_int(2) + 1,
                             .dotted_path = c.dotted_path,
                             .kind = c.kind});
    if (hits.size() >= limit) break;
  }
  return hits;
}

namespace detail {

NameMapPtr lower_map(sqlite::Connection& conn) {
  const std::string key = symbols::detail::db_path(conn);
  // Distinct in-memory databases would share the empty key: never cached.
  if (key.empty()) return build_lower_map(conn);
  if (std::optional<NameMapPtr> cached = lower_map_cache().get(key)) return *cached;
  return emplace_snapshot_value(lower_map_cache(), key, build_lower_map(conn));
}

std::vector<Candidate> ranked_candidates(const NameMap& lower_map, const std::vector<std::string>& tokens) {
  static const std::vector<Candidate> none;
  // Returns a reference, so a missing key needs the static empty vector; a local one would dangle.
  auto bucket = [&](const std::string& key) -> const std::vector<Candidate>& {
    const auto* found = lower_map.find(key);
    return found ? *found : none;
  };
  Scores scores;
  for (const std::string& token : tokens) {
    if (token.find('.') != std::string::npos)
      scores.add(symbols::dotted_suffix_matches(lower_map, token, {.case_sensitive = false}), 1);
    else
      scores.add(bucket(token), 1);
  }
  // Pairs are adjacent in the filtered token list, not in the query: "user of the store" leaves
  // user and store, so the key userstore is tried. A leaf UserStore then scores 2, against 1 for a
  // leaf User. Dotted tokens form no pairs, as they match by path suffix.
  for (size_t k = 0; k + 1 < tokens.size(); ++k) {
    const std::string& first = tokens[k];
    const std::string& second = tokens[k + 1];
    if (first.find('.') != std::string::npos || second.find('.') != std::string::npos) continue;
    scores.add(bucket(first + second), 2);
  }

  auto& scored = scores.scored();
  struct Key {
    // Negated so that every field of the key sorts ascending: a score of 3 becomes -3 and precedes
    // -1.
    int neg_score;
    int priority;
    size_t length;
  };
  std::vector<std::pair<Key, size_t>> keys;
  keys.reserve(scored.size());
  for (size_t k = 0; k < scored.size(); ++k) {
    const auto& [c, score] = scored[k];
    keys.push_back({Key{-score, kind_priority(c.kind), text::codepoint_length(c.dotted_path)}, k});
  }
  // Order is by score, kind, shorter dotted path, then path text; the stable sort leaves full ties
  // in order of first scoring. The comparator reads paths from `scored`, which must stay intact
  // until sorting ends.
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first.neg_score != b.first.neg_score) return a.first.neg_score < b.first.neg_score;
    if (a.first.priority != b.first.priority) return a.first.priority < b.first.priority;
    if (a.first.length != b.first.length) return a.first.length < b.first.length;
    return scored[a.second].first.dotted_path < scored[b.second].first.dotted_path;
  });
  std::vector<Candidate> out;
  out.reserve(keys.size());
  // Each index occurs once in `keys`, so no candidate is moved from twice.
  for (const auto& key : keys) out.push_back(std::move(scored[key.second].first));
  return out;
}

std::vector<std::string> lower_map_cache_paths() { return lower_map_cache().keys(); }
void clear_lower_map_cache() { lower_map_cache().clear(); }

}  // namespace detail

}  // namespace tavrin::name_finder

// Covers the same five fields as the defaulted equality, so equal hits hash alike.
size_t std::hash<tavrin::name_finder::SymbolHit>::operator()(const tavrin::name_finder::SymbolHit& h) const noexcept {
  return tavrin::models::detail::hash_fields(h.file_path, h.start_line, h.end_line, h.dotted_path, h.kind);
}
