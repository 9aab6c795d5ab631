#include "tavrin/symbols.h"

#include <algorithm>
#include <unordered_set>

#include "tavrin/common/lru_cache.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/text.h"

namespace tavrin::symbols {

// ---------------------------------------------------------------------------------------------
// Symbol-string grammar

namespace {

constexpr char BACKTICK = '`';

bool is_identifier_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
         c == '-' || c == '$';
}

std::optional<DescriptorKind> suffix_kind(char c) noexcept {
  switch (c) {
    case '/': return DescriptorKind::NAMESPACE;
    case '#': return DescriptorKind::TYPE;
    case '.': return DescriptorKind::TERM;
    case ':': return DescriptorKind::META;
    default: return std::nullopt;
  }
}

}  // namespace

DescriptorKind descriptor_kind_from_text(std::string_view text) {
  if (auto k = try_descriptor_kind(text)) return *k;
  throw ValueError(text::quote_literal(text) + " is not a valid DescriptorKind");
}

std::string ParsedSymbol::dotted_path() const {
  // "." only stands in for a package the indexer could not name (scip-python's own project without
  // a readable name, TypeScript's built-in typings): it names nothing, so it is no part of the path.
  std::string out = package == UNNAMED_PACKAGE ? std::string() : package + '.';
  for (const auto& p : parents) {
    out += p;
    out += '.';
  }
  out += name;
  return out;
}

namespace {

constexpr size_t NO_NAME = std::string_view::npos;

// Reads the name at `pos`: a plain identifier as a view of `text`, an escaped one unescaped into
// `scratch`. Returns the position after it, or NO_NAME when there is none.
size_t read_name_view(std::string_view text, size_t pos, std::string& scratch, std::string_view& name) {
  if (pos < text.size() && text[pos] == BACKTICK) {
    scratch.clear();
    size_t i = pos + 1;
    while (i < text.size()) {
      if (text[i] == BACKTICK) {
        if (i + 1 < text.size() && text[i + 1] == BACKTICK) {
          scratch += BACKTICK;
          i += 2;
          continue;
        }
        name = scratch;
        return i + 1;
      }
      scratch += text[i];
      ++i;
    }
    return NO_NAME;  // unterminated escaped name
  }
  size_t end = pos;
  while (end < text.size() && is_identifier_char(text[end])) ++end;
  if (end == pos) return NO_NAME;
  name = text.substr(pos, end - pos);
  return end;
}

// Calls emit(name, kind) for each descriptor of the chain in order. False when the chain is empty
// or malformed anywhere (emit may have seen the descriptors before the fault). A name handed to
// emit is valid only during that call.
template <class Emit>
bool walk_descriptors(std::string_view tail, Emit&& emit) {
  std::string scratch;
  std::string_view name;
  bool any = false;
  size_t pos = 0;
  while (pos < tail.size()) {
    const char c = tail[pos];
    if (c == '(' || c == '[') {
      const size_t after = read_name_view(tail, pos + 1, scratch, name);
      if (after == NO_NAME) return false;
      const char closer = c == '(' ? ')' : ']';
      if (after >= tail.size() || tail[after] != closer) return false;
      emit(name, c == '(' ? DescriptorKind::PARAMETER : DescriptorKind::TYPE_PARAMETER);
      any = true;
      pos = after + 1;
      continue;
    }
    const size_t after = read_name_view(tail, pos, scratch, name);
    if (after == NO_NAME) return false;
    pos = after;
    if (pos >= tail.size()) return false;  // a name needs its suffix
    if (tail[pos] == '(') {
      const size_t close = tail.find(')', pos);
      if (close == std::string_view::npos) return false;
      if (close + 1 >= tail.size() || tail[close + 1] != '.') return false;
      emit(name, DescriptorKind::METHOD);
      any = true;
      pos = close + 2;
      continue;
    }
    const auto kind = suffix_kind(tail[pos]);
    if (!kind) return false;
    emit(name, *kind);
    any = true;
    ++pos;
  }
  return any;
}

// Scheme, manager, package and version are split at single spaces; the rest is the descriptor
// chain. Absent for a symbol without the four fields (every local symbol).
std::optional<std::pair<std::string_view, std::string_view>> package_and_chain(std::string_view symbol) {
  std::string_view fields[4];
  size_t start = 0;
  for (auto& field : fields) {
    const size_t space = symbol.find(' ', start);
    if (space == std::string_view::npos) return std::nullopt;
    field = symbol.substr(start, space - start);
    start = space + 1;
  }
  return std::pair{fields[2], symbol.substr(start)};
}

}  // namespace

namespace detail {

std::optional<std::pair<std::string, size_t>> read_name(std::string_view text, size_t pos) {
  std::string scratch;
  std::string_view name;
  const size_t after = read_name_view(text, pos, scratch, name);
  if (after == NO_NAME) return std::nullopt;
  return std::pair{std::string(name), after};
}

std::optional<std::vector<std::pair<std::string, DescriptorKind>>> parse_descriptors(std::string_view tail) {
  std::vector<std::pair<std::string, DescriptorKind>> out;
  if (!walk_descriptors(tail, [&out](std::string_view name, DescriptorKind kind) { out.emplace_back(name, kind); })) {
    return std::nullopt;
  }
  return out;
}

}  // namespace detail

std::optional<ParsedSymbol> parse_symbol(std::string_view symbol) {
  const auto split = package_and_chain(symbol);
  if (!split) return std::nullopt;
  auto descriptors = detail::parse_descriptors(split->second);
  if (!descriptors) return std::nullopt;
  ParsedSymbol parsed{
      .package = std::string(split->first),
      .name = std::move(descriptors->back().first),
      .kind = descriptors->back().second,
      .parents = {},
  };
  parsed.parents.reserve(descriptors->size() - 1);
  for (size_t i = 0; i + 1 < descriptors->size(); ++i) parsed.parents.push_back(std::move((*descriptors)[i].first));
  return parsed;
}

std::optional<SymbolLeaf> parse_symbol_leaf(std::string_view symbol) {
  const auto split = package_and_chain(symbol);
  if (!split) return std::nullopt;
  SymbolLeaf leaf{.name = {}, .kind = DescriptorKind::TERM};
  const bool ok = walk_descriptors(split->second, [&leaf](std::string_view name, DescriptorKind kind) {
    leaf.name.assign(name);
    leaf.kind = kind;
  });
  if (!ok) return std::nullopt;
  return leaf;
}

// ---------------------------------------------------------------------------------------------
// Name resolution

json::Json Candidate::to_json() const {
  json::Json j = json::Json::object();
  j["symbol"] = symbol;
  j["dotted_path"] = dotted_path;
  j["kind"] = std::string(to_string(kind));
  j["source"] = source;
  j["location"] = location ? location->to_json() : json::Json(nullptr);
  return j;
}

namespace {

// The text after the last '.', or all of it.
std::string_view last_segment(std::string_view dotted) {
  const size_t dot = dotted.rfind('.');
  return dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
}

}  // namespace

void NameMap::add(std::string_view leaf, Candidate candidate) {
  auto it = index_.find(leaf);
  if (it == index_.end()) {
    it = index_.emplace(std::string(leaf), entries_.size()).first;
    entries_.emplace_back(std::string(leaf), Bucket{});
  }
  Bucket& bucket = entries_[it->second].second;
  const std::string_view segment = last_segment(candidate.dotted_path);
  if (segment != leaf) {
    auto off = off_key_.find(segment);
    if (off == off_key_.end()) off = off_key_.emplace(std::string(segment), std::vector<Position>{}).first;
    off->second.push_back(Position{it->second, bucket.size()});
  }
  bucket.push_back(std::move(candidate));
}

const NameMap::Bucket* NameMap::find(std::string_view leaf) const {
  auto it = index_.find(leaf);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const std::vector<NameMap::Position>* NameMap::find_off_key(std::string_view segment) const {
  auto it = off_key_.find(segment);
  return it == off_key_.end() ? nullptr : &it->second;
}

AmbiguousSymbolError::AmbiguousSymbolError(std::string query, std::vector<Candidate> candidates, int64_t total,
                                           std::optional<std::string> hint)
    : Error(text::quote_literal(query) + " is ambiguous (" + std::to_string(total) + " matches)"),
      query_(std::move(query)),
      candidates_(std::move(candidates)),
      total_(total),
      hint_(hint ? std::move(*hint) : qualifier_hint(candidates_, query_)) {}

namespace detail {

namespace {

// Process-wide name maps keyed by database file. Maps are built outside the cache's lock.
LruCache<std::string, NameMapPtr>& cache() {
  static LruCache<std::string, NameMapPtr> instance(NAME_MAP_CACHE_MAX_SIZE);
  return instance;
}

}  // namespace

bool path_hits(std::string_view dotted_path, std::string_view query) {
  if (dotted_path == query) return true;
  return dotted_path.size() > query.size() && dotted_path.ends_with(query) &&
         dotted_path[dotted_path.size() - query.size() - 1] == '.';
}

std::string db_path(sqlite::Connection& conn) { return conn.filename(); }

NameMapPtr build_name_map(sqlite::Connection& conn) {
  auto map = std::make_shared<NameMap>();
  auto stmt = conn.prepare("SELECT symbol FROM global_symbols");
  while (stmt.step()) {
    if (stmt.is_null(0)) continue;
    std::string symbol = stmt.column_text(0);
    auto parsed = parse_symbol(symbol);
    if (!parsed || !is_resolvable_kind(parsed->kind)) continue;
    map->add(parsed->name, Candidate{.symbol = std::move(symbol),
                                     .dotted_path = parsed->dotted_path(),
                                     .kind = parsed->kind,
                                     .source = "scip",
                                     .location = std::nullopt});
  }
  return map;
}

NameMapPtr name_map(sqlite::Connection& conn) {
  const std::string path = db_path(conn);
  if (path.empty()) return build_name_map(conn);  // distinct in-memory databases would share the key
  if (auto cached = cache().get(path)) return *cached;
  // Another thread may have built the same map meanwhile; the first one cached is kept.
  return emplace_snapshot_value(cache(), path, build_name_map(conn));
}

std::vector<std::string> name_map_cache_paths() { return cache().keys(); }


std::vector<Candidate> matches(const NameMap& map, std::string_view query, MatchOptions options) {
  auto hit = [&](const Candidate& c) {
    if (options.case_sensitive) return path_hits(c.dotted_path, query);
    return path_hits(text::lower(c.dotted_path), query);
  };
  const size_t dot = query.rfind('.');
  const std::string_view leaf = dot == std::string_view::npos ? query : query.substr(dot + 1);

  std::vector<Candidate> out;
  if (const auto* bucket = map.find(leaf)) {
    for (const auto& c : *bucket) {
      if (hit(c)) out.push_back(c);
    }
    if (!out.empty()) return out;
  }
  if (options.case_sensitive) {
    // A path that equals the query or ends with "." + query has the query's leaf as its last
    // segment. The leaf's own bucket found nothing, so only candidates filed under another key
    // with that last segment can match: the same hits, in map order, without a scan of the map.
    const auto* off_key = map.find_off_key(leaf);
    if (!off_key) return out;
    std::vector<NameMap::Position> positions = *off_key;
    std::sort(positions.begin(), positions.end());
    for (const NameMap::Position& p : positions) {
      const Candidate& c = map.entries()[p.entry].second[p.index];
      if (hit(c)) out.push_back(c);
    }
    return out;
  }
  for (const auto& [key, bucket] : map.entries()) {
    for (const auto& c : bucket) {
      if (hit(c)) out.push_back(c);
    }
  }
  return out;
}

namespace {

// Every query that path_hits would match against some parameter or type parameter of a snapshot:
// each such dotted path and each of its suffixes that starts after a '.'.
using UnresolvableQueries = std::unordered_set<std::string>;
using UnresolvableQueriesPtr = std::shared_ptr<const UnresolvableQueries>;

UnresolvableQueriesPtr build_unresolvable_queries(sqlite::Connection& conn) {
  auto out = std::make_shared<UnresolvableQueries>();
  auto stmt = conn.prepare("SELECT symbol FROM global_symbols");
  while (stmt.step()) {
    if (stmt.is_null(0)) continue;
    auto parsed = parse_symbol(stmt.column_text(0));
    if (!parsed || is_resolvable_kind(parsed->kind)) continue;
    const std::string path = parsed->dotted_path();
    out->insert(path);
    for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1)) {
      out->insert(path.substr(dot + 1));
    }
  }
  return out;
}

// A miss is answered from a set built once per snapshot instead of a scan of every symbol.
LruCache<std::string, UnresolvableQueriesPtr>& unresolvable_cache() {
  static LruCache<std::string, UnresolvableQueriesPtr> instance(NAME_MAP_CACHE_MAX_SIZE);
  return instance;
}

UnresolvableQueriesPtr unresolvable_queries(sqlite::Connection& conn) {
  const std::string path = db_path(conn);
  if (path.empty()) return build_unresolvable_queries(conn);
  if (auto cached = unresolvable_cache().get(path)) return *cached;
  return emplace_snapshot_value(unresolvable_cache(), path, build_unresolvable_queries(conn));
}

}  // namespace

std::string not_found_message(sqlite::Connection& conn, std::string_view query) {
  const std::string quoted = text::quote_literal(query);
  if (auto as_symbol = parse_symbol(query)) {
    return quoted +
           " looks like a full SCIP symbol string but does not match anything in this index. SCIP symbols embed "
           "the package version, so this is likely stale or from a different package version -- retry with the "
           "bare name " +
           text::quote_literal(as_symbol->name) + " instead.";
  }
  if (unresolvable_queries(conn)->contains(std::string(query))) {
    return quoted +
           " matches only parameters or type parameters, which are not resolution targets; pass the full SCIP "
           "symbol string to navigate to one";
  }
  return "no symbol named " + quoted + " in this index";
}

void clear_name_map_cache() {
  cache().clear();
  unresolvable_cache().clear();
}

}  // namespace detail

NameMapPtr name_map(sqlite::Connection& conn) { return detail::name_map(conn); }

std::vector<Candidate> dotted_suffix_matches(const NameMap& map, std::string_view query, MatchOptions options) {
  return detail::matches(map, query, options);
}

std::string qualifier_hint(const std::vector<Candidate>& matches, std::string_view query) {
  if (matches.empty()) return std::string(query);
  const Candidate& first = matches.front();
  const auto named = std::count_if(matches.begin(), matches.end(),
                                   [&](const Candidate& c) { return detail::path_hits(c.dotted_path, first.dotted_path); });
  return named == 1 ? first.dotted_path : first.symbol;
}

std::string resolve(sqlite::Connection& conn, std::string_view query) {
  {
    auto stmt = conn.prepare("SELECT symbol FROM global_symbols WHERE symbol = ?");
    stmt.bind(1, query);
    if (stmt.step()) return stmt.column_text(0);
  }
  const NameMapPtr map = detail::name_map(conn);
  std::vector<Candidate> found = detail::matches(*map, query);
  if (found.size() == 1) return found.front().symbol;
  if (found.empty()) throw SymbolNotFoundError(detail::not_found_message(conn, query));
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.dotted_path < b.dotted_path; });
  const auto total = static_cast<int64_t>(found.size());
  std::string hint = qualifier_hint(found, query);
  found.resize(std::min(found.size(), CANDIDATE_LIMIT));
  throw AmbiguousSymbolError(std::string(query), std::move(found), total, std::move(hint));
}

}  // namespace tavrin::symbols

using tavrin::models::detail::hash_fields;

size_t std::hash<tavrin::symbols::ParsedSymbol>::operator()(const tavrin::symbols::ParsedSymbol& s) const noexcept {
  size_t seed = hash_fields(s.package, s.name, s.kind);
  for (const auto& p : s.parents) tavrin::models::detail::hash_combine(seed, p);
  return seed;
}

size_t std::hash<tavrin::symbols::Candidate>::operator()(const tavrin::symbols::Candidate& c) const noexcept {
  return hash_fields(c.symbol, c.dotted_path, c.kind, c.source, c.location);
}
