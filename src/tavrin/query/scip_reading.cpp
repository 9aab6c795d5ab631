// SCIP-served answers: occurrences read from the converter's chunk blobs, symbol display names and
// kinds, the SCIP outline of a file, definition candidates, and the call and type hierarchies.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "tavrin/common/lru_cache.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/query/detail.h"

namespace tavrin::query::detail {

namespace {

// The bytes of a blob column; any other value (NULL included) is refused as the decoders refuse it.
std::string blob_column(const sqlite::Statement& stmt, int col) {
  sqlite::Value v = stmt.column(col);
  if (auto* blob = std::get_if<sqlite::Blob>(&v)) return std::move(blob->bytes);
  throw ValueError(std::string("a bytes-like object is required, not '") + sqlite::value_type_name(v) + "'");
}

models::Range range_of(int64_t start_line, int64_t start_char, int64_t end_line, int64_t end_char) {
  return models::Range{.start = {.line = start_line, .character = start_char},
                       .end = {.line = end_line, .character = end_char}};
}

bool is_local(std::string_view symbol) { return symbol.starts_with(LOCAL_PREFIX); }

bool is_type_edge(const blobwire::ScipRelationship& rel) { return rel.is_implementation || rel.is_type_definition; }

constexpr std::string_view OCCURRENCE_SELECT =
    " FROM mentions m JOIN global_symbols s ON s.id = m.symbol_id JOIN chunks c ON c.id = m.chunk_id "
    "JOIN documents d ON d.id = c.document_id WHERE s.symbol = ?";

// The chunks of a published snapshot that have been read once without failure. A chunk never
// changes under its snapshot, so later reads of one symbol's occurrences step over the others
// instead of parsing them again (a popular symbol is mentioned in a chunk of nearly every file).
// The decompressed bytes of checked chunks are kept too, while every snapshot's kept bytes
// together stay within a budget (CHECKED_CHUNK_BYTES_MAX): decompressing the chunks of a popular symbol or a
// large file cost more than all the rest of its answer. Beyond the budget a chunk is only marked.
std::atomic<size_t> checked_chunk_budget{CHECKED_CHUNK_BYTES_MAX};
std::atomic<size_t> checked_chunk_bytes{0};  // kept by every live CheckedChunks

class CheckedChunks {
 public:
  CheckedChunks() = default;
  CheckedChunks(const CheckedChunks&) = delete;
  CheckedChunks& operator=(const CheckedChunks&) = delete;
  ~CheckedChunks() { checked_chunk_bytes.fetch_sub(kept_bytes_); }

  bool contains(int64_t chunk_id) const {
    std::shared_lock lock(mutex_);
    return chunks_.contains(chunk_id);
  }
  // The kept bytes of a checked chunk, or null; valid while this object lives (entries are never
  // removed, and a node-based map keeps its elements in place).
  const std::string* decompressed(int64_t chunk_id) const {
    std::shared_lock lock(mutex_);
    const auto it = chunks_.find(chunk_id);
    return it == chunks_.end() || !it->second ? nullptr : &*it->second;
  }
  // Marks the chunk checked, keeping its decompressed bytes when the budget allows.
  void add(int64_t chunk_id, std::string decompressed) {
    std::optional<std::string> raw(std::move(decompressed));
    if (!reserve(raw->size())) raw.reset();
    std::unique_lock lock(mutex_);
    const size_t size = raw ? raw->size() : 0;
    if (!chunks_.try_emplace(chunk_id, std::move(raw)).second) {
      checked_chunk_bytes.fetch_sub(size);  // another thread was first
      return;
    }
    kept_bytes_ += size;
  }

 private:
  static bool reserve(size_t size) {
    size_t used = checked_chunk_bytes.load();
    do {
      if (used + size > checked_chunk_budget.load()) return false;
    } while (!checked_chunk_bytes.compare_exchange_weak(used, used + size));
    return true;
  }

  mutable std::shared_mutex mutex_;
  std::unordered_map<int64_t, std::optional<std::string>> chunks_;  // guarded by mutex_
  size_t kept_bytes_ = 0;                                           // guarded by mutex_
};
using CheckedChunksPtr = std::shared_ptr<CheckedChunks>;

LruCache<std::string, CheckedChunksPtr>& checked_chunks_cache() {
  static LruCache<std::string, CheckedChunksPtr> cache(SYNTAX_NAME_MAP_CACHE_MAX_SIZE);
  return cache;
}

CheckedChunksPtr checked_chunks(sqlite::Connection& conn) {
  const std::string path = conn.filename();
  if (path.empty()) return std::make_shared<CheckedChunks>();
  if (auto cached = checked_chunks_cache().get(path)) return *cached;
  return emplace_snapshot_value(checked_chunks_cache(), path, std::make_shared<CheckedChunks>());
}

using Wanted = std::function<bool(std::string_view symbol, int32_t roles)>;

// The occurrences of one chunk for which `wanted` holds, in document order: the chunk is
// decompressed, parsed and checked whole on its first read, and afterwards only scanned for them.
std::vector<blobwire::ScipOccurrence> chunk_occurrences(CheckedChunks& checked, int64_t chunk_id,
                                                        std::string_view blob, const Wanted& wanted) {
  if (const std::string* raw = checked.decompressed(chunk_id)) {
    return blobwire::scan_decompressed_occurrences(*raw, wanted);
  }
  if (checked.contains(chunk_id)) return blobwire::scan_occurrences(blob, wanted);
  std::string raw = blobwire::detail::decompress(blob);
  std::vector<blobwire::ScipOccurrence> out = blobwire::decode_decompressed_occurrences(raw, wanted);
  checked.add(chunk_id, std::move(raw));
  return out;
}

}  // namespace

size_t set_checked_chunk_budget(size_t bytes) { return checked_chunk_budget.exchange(bytes); }

// ---- occurrence reading --------------------------------------------------------------------

namespace {

// The occurrences of exactly `symbol` in the chunks that mention it, by document path, chunk
// index, then stored order, each handed to `take(document id, path, occurrence)`.
template <class Take>
void read_symbol_occurrences(sqlite::Connection& conn, std::string_view symbol, std::optional<int32_t> role_bit,
                             Take take) {
  struct MentioningChunk {
    int64_t chunk_id;
    int64_t document_id;
    std::string path;
    std::string blob;
  };
  std::string sql = "SELECT DISTINCT c.id, c.document_id, d.relative_path, c.occurrences";
  sql += OCCURRENCE_SELECT;
  if (role_bit) sql += " AND (m.role & ?) != 0";
  sql += " ORDER BY d.relative_path, c.chunk_index";
  std::vector<MentioningChunk> chunks;
  {
    sqlite::Statement stmt = conn.prepare(sql);
    stmt.bind(1, symbol);
    if (role_bit) stmt.bind(2, static_cast<int64_t>(*role_bit));
    while (stmt.step()) {
      chunks.push_back({stmt.column_int(0), stmt.column_int(1), stmt.column_text(2), blob_column(stmt, 3)});
    }
  }
  const CheckedChunksPtr checked = checked_chunks(conn);
  const Wanted of_symbol = [symbol](std::string_view s, int32_t) { return s == symbol; };
  for (MentioningChunk& chunk : chunks) {
    for (blobwire::ScipOccurrence& occ : chunk_occurrences(*checked, chunk.chunk_id, chunk.blob, of_symbol)) {
      take(chunk.document_id, chunk.path, std::move(occ));
    }
  }
}

}  // namespace

std::vector<OccurrencePair> occurrences_for_symbol(sqlite::Connection& conn, std::string_view symbol,
                                                   std::optional<int32_t> role_bit) {
  std::vector<OccurrencePair> out;
  read_symbol_occurrences(conn, symbol, role_bit,
                          [&out](int64_t, const std::string& path, blobwire::ScipOccurrence occ) {
                            out.push_back(OccurrencePair{.path = path, .occurrence = std::move(occ)});
                          });
  return out;
}

std::vector<OccurrenceTriple> occurrences_for_symbol_with_doc(sqlite::Connection& conn, std::string_view symbol) {
  std::vector<OccurrenceTriple> out;
  read_symbol_occurrences(conn, symbol, std::nullopt,
                          [&out](int64_t document_id, const std::string& path, blobwire::ScipOccurrence occ) {
                            out.push_back(OccurrenceTriple{
                                .document_id = document_id, .path = path, .occurrence = std::move(occ)});
                          });
  return out;
}

models::Location occurrence_to_location(std::string path, const blobwire::ScipOccurrence& occ) {
  const auto [sl, sc, el, ec] = blobwire::scip_range_to_positions(occ.range);
  return models::Location{.path = std::move(path), .range = range_of(sl, sc, el, ec)};
}

std::optional<std::string> document_path(sqlite::Connection& conn, int64_t document_id) {
  sqlite::Statement stmt = conn.prepare("SELECT relative_path FROM documents WHERE id = ?");
  stmt.bind(1, document_id);
  if (!stmt.step()) return std::nullopt;
  return stmt.column_text(0);
}

std::optional<EnclosingDefinition> innermost_enclosing_definition(sqlite::Connection& conn, int64_t document_id,
                                                                  int64_t line) {
  sqlite::Statement stmt = conn.prepare(
      "SELECT s.symbol, s.display_name, s.kind FROM defn_enclosing_ranges r JOIN global_symbols s ON s.id = "
      "r.symbol_id WHERE r.document_id = ? AND r.start_line <= ? AND r.end_line >= ? ORDER BY (r.end_line - "
      "r.start_line) ASC LIMIT 1");
  stmt.bind(1, document_id).bind(2, line).bind(3, line);
  if (!stmt.step()) return std::nullopt;
  return EnclosingDefinition{.symbol = stmt.column_text(0),
                             .display_name = stmt.column_optional_text(1),
                             .kind = stmt.column_optional_int(2)};
}

namespace {

// One definition's enclosing lines, as the single look-up's statement meets them.
struct RangeLines {
  int64_t start_line;
  int64_t end_line;
  int64_t symbol_id;
};

// The enclosing ranges of a snapshot's definitions whose symbol has a row, by document, each
// document's in the order of the converter's index on (document, start line, end line), row id
// last: the order in which the single look-up's statement meets them. Read once per snapshot:
// finding the innermost range of a line through that index steps over every range that starts
// earlier in the document, thousands per call site in a large file.
using DocumentRanges = std::unordered_map<int64_t, std::vector<RangeLines>>;
using DocumentRangesPtr = std::shared_ptr<const DocumentRanges>;

DocumentRangesPtr read_document_ranges(sqlite::Connection& conn) {
  auto ranges = std::make_shared<DocumentRanges>();
  sqlite::Statement stmt = conn.prepare(
      "SELECT r.document_id, r.start_line, r.end_line, r.symbol_id FROM defn_enclosing_ranges r JOIN "
      "global_symbols s ON s.id = r.symbol_id ORDER BY r.document_id, r.start_line, r.end_line, r.id");
  while (stmt.step()) {
    (*ranges)[stmt.column_int(0)].push_back({stmt.column_int(1), stmt.column_int(2), stmt.column_int(3)});
  }
  return ranges;
}

LruCache<std::string, DocumentRangesPtr>& document_ranges_cache() {
  static LruCache<std::string, DocumentRangesPtr> cache(SYNTAX_NAME_MAP_CACHE_MAX_SIZE);
  return cache;
}

DocumentRangesPtr document_ranges(sqlite::Connection& conn) {
  const std::string path = conn.filename();
  if (path.empty()) return read_document_ranges(conn);
  if (auto cached = document_ranges_cache().get(path)) return *cached;
  return emplace_snapshot_value(document_ranges_cache(), path, read_document_ranges(conn));
}

// The symbol id of the range that covers `line` with the fewest lines; of equals, the first in
// order. Walks back from the last range that starts on or before the line, and stops once a range
// starts too early to be as short as the best one found.
std::optional<int64_t> innermost_symbol_id(const std::vector<RangeLines>& ranges, int64_t line) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), line,
                             [](int64_t l, const RangeLines& r) { return l < r.start_line; });
  std::optional<int64_t> best_lines;
  std::optional<int64_t> best_symbol;
  while (it != ranges.begin()) {
    --it;
    if (best_lines && line - it->start_line > *best_lines) break;
    if (it->end_line < line) continue;
    const int64_t lines = it->end_line - it->start_line;
    if (!best_lines || lines <= *best_lines) {  // an equal one met later stands earlier in order
      best_lines = lines;
      best_symbol = it->symbol_id;
    }
  }
  return best_symbol;
}

}  // namespace

std::vector<std::optional<EnclosingDefinition>> innermost_enclosing_definitions(sqlite::Connection& conn,
                                                                                std::span<const CallSite> sites) {
  std::vector<std::optional<EnclosingDefinition>> out(sites.size());
  if (sites.empty()) return out;
  const DocumentRangesPtr ranges = document_ranges(conn);
  std::vector<std::optional<int64_t>> callers(sites.size());
  std::string symbol_ids = "[";  // distinct, as one JSON array for the statement below
  std::unordered_set<int64_t> listed;
  for (size_t i = 0; i < sites.size(); ++i) {
    const auto document = ranges->find(sites[i].document_id);
    if (document == ranges->end()) continue;
    callers[i] = innermost_symbol_id(document->second, sites[i].line);
    if (!callers[i] || !listed.insert(*callers[i]).second) continue;
    if (symbol_ids.size() > 1) symbol_ids += ',';
    symbol_ids += std::to_string(*callers[i]);
  }
  symbol_ids += ']';
  std::unordered_map<int64_t, EnclosingDefinition> definitions;
  {
    sqlite::Statement stmt = conn.prepare(
        "SELECT s.id, s.symbol, s.display_name, s.kind FROM json_each(?) j JOIN global_symbols s ON s.id = j.value");
    stmt.bind(1, symbol_ids);
    while (stmt.step()) {
      definitions.try_emplace(stmt.column_int(0), EnclosingDefinition{.symbol = stmt.column_text(1),
                                                                      .display_name = stmt.column_optional_text(2),
                                                                      .kind = stmt.column_optional_int(3)});
    }
  }
  for (size_t i = 0; i < sites.size(); ++i) {
    if (!callers[i]) continue;
    if (const auto it = definitions.find(*callers[i]); it != definitions.end()) out[i] = it->second;
  }
  return out;
}

// ---- display and kind ----------------------------------------------------------------------

namespace {

constexpr std::string_view DISPLAY_AND_KIND_SQL = "SELECT display_name, kind FROM global_symbols WHERE symbol = ?";

std::pair<std::optional<std::string>, std::optional<int64_t>> read_display_and_kind(sqlite::Statement& stmt,
                                                                                    std::string_view symbol) {
  stmt.bind(1, symbol);
  if (!stmt.step()) return {std::nullopt, std::nullopt};
  return {stmt.column_optional_text(0), stmt.column_optional_int(1)};
}

// The same look-up for the definitions of one document: the stored names and kinds of every symbol
// the document's chunks mention as defined, read with one statement on first use; a symbol the
// mentions do not list is looked up on its own (one statement, prepared once and reset between
// symbols: preparing it per symbol cost more than the rest of an outline).
class DisplayAndKindReader {
 public:
  DisplayAndKindReader(sqlite::Connection& conn, std::string_view path) : conn_(conn), path_(path) {}
  std::pair<std::optional<std::string>, std::optional<int64_t>> read(const std::string& symbol) {
    if (!defined_) load_defined();
    if (auto it = defined_->find(symbol); it != defined_->end()) return it->second;
    if (!stmt_) stmt_.emplace(conn_.prepare(DISPLAY_AND_KIND_SQL));
    else stmt_->reset();
    return read_display_and_kind(*stmt_, symbol);
  }

 private:
  using Stored = std::pair<std::optional<std::string>, std::optional<int64_t>>;

  void load_defined() {
    defined_.emplace();
    sqlite::Statement stmt = conn_.prepare(
        "SELECT s.symbol, s.display_name, s.kind FROM documents d JOIN chunks c ON c.document_id = d.id "
        "JOIN mentions m ON m.chunk_id = c.id JOIN global_symbols s ON s.id = m.symbol_id "
        "WHERE d.relative_path = ? AND (m.role & ?) != 0");
    stmt.bind(1, path_).bind(2, static_cast<int64_t>(blobwire::SymbolRoles::DEFINITION));
    while (stmt.step()) defined_->try_emplace(stmt.column_text(0), stmt.column_optional_text(1), stmt.column_optional_int(2));
  }

  sqlite::Connection& conn_;
  std::string_view path_;
  std::optional<std::unordered_map<std::string, Stored>> defined_;
  std::optional<sqlite::Statement> stmt_;
};

}  // namespace

std::pair<std::optional<std::string>, std::optional<int64_t>> symbol_display_and_kind(sqlite::Connection& conn,
                                                                                      std::string_view symbol) {
  sqlite::Statement stmt = conn.prepare(DISPLAY_AND_KIND_SQL);
  return read_display_and_kind(stmt, symbol);
}

std::pair<std::optional<std::string>, std::optional<std::string>> display_and_kind(
    std::string_view symbol, const std::optional<std::string>& display_name, std::optional<int64_t> kind) {
  std::optional<std::string> kind_text = blobwire::kind_name(kind);
  if (display_name && kind_text) return {display_name, kind_text};
  std::optional<symbols::SymbolLeaf> leaf = symbols::parse_symbol_leaf(symbol);
  if (!leaf) return {display_name, kind_text};
  std::optional<std::string> name = (display_name && !display_name->empty()) ? display_name : std::move(leaf->name);
  if (!kind_text || kind_text->empty()) kind_text = std::string(symbols::to_string(leaf->kind));
  return {std::move(name), std::move(kind_text)};
}

models::SymbolInfo symbol_info(sqlite::Connection& conn, std::string_view symbol) {
  auto [stored_name, stored_kind] = symbol_display_and_kind(conn, symbol);
  auto [name, kind] = display_and_kind(symbol, stored_name, stored_kind);
  return models::SymbolInfo{.symbol = std::string(symbol), .displayName = std::move(name), .kind = std::move(kind)};
}

// ---- document outline ----------------------------------------------------------------------

std::vector<models::DocumentSymbolEntry> scip_document_symbols(sqlite::Connection& conn, std::string_view path) {
  std::vector<models::DocumentSymbolEntry> entries;
  std::unordered_map<std::string, size_t> position;  // symbol -> index in entries (insertion order)
  auto put = [&](models::DocumentSymbolEntry entry) {
    auto [it, inserted] = position.try_emplace(entry.symbol, entries.size());
    if (inserted) {
      entries.push_back(std::move(entry));
    } else {
      entries[it->second] = std::move(entry);
    }
  };
  {
    sqlite::Statement stmt = conn.prepare(
        "SELECT s.symbol, s.display_name, s.kind, r.start_line, r.start_char, r.end_line, r.end_char FROM "
        "defn_enclosing_ranges r JOIN global_symbols s ON s.id = r.symbol_id JOIN documents d ON d.id = "
        "r.document_id WHERE d.relative_path = ?");
    stmt.bind(1, path);
    while (stmt.step()) {
      std::string symbol = stmt.column_text(0);
      auto [name, kind] = display_and_kind(symbol, stmt.column_optional_text(1), stmt.column_optional_int(2));
      put(models::DocumentSymbolEntry{
          .symbol = std::move(symbol),
          .displayName = std::move(name),
          .kind = std::move(kind),
          .range = range_of(stmt.column_int(3), stmt.column_int(4), stmt.column_int(5), stmt.column_int(6)),
      });
    }
  }
  std::vector<std::pair<int64_t, std::string>> blobs;  // (chunk id, blob)
  {
    sqlite::Statement stmt = conn.prepare(
        "SELECT c.id, c.occurrences FROM chunks c JOIN documents d ON d.id = c.document_id WHERE d.relative_path = ?");
    stmt.bind(1, path);
    while (stmt.step()) blobs.emplace_back(stmt.column_int(0), blob_column(stmt, 1));
  }
  // Only non-local definitions can enter the outline.
  const Wanted definition = [](std::string_view symbol, int32_t roles) {
    return !is_local(symbol) && (roles & blobwire::SymbolRoles::DEFINITION) != 0;
  };
  const CheckedChunksPtr checked = checked_chunks(conn);
  DisplayAndKindReader stored(conn, path);
  for (const auto& [chunk_id, blob] : blobs) {
    for (const blobwire::ScipOccurrence& occ : chunk_occurrences(*checked, chunk_id, blob, definition)) {
      if (position.contains(occ.symbol)) continue;
      auto [stored_name, stored_kind] = stored.read(occ.symbol);
      auto [name, kind] = display_and_kind(occ.symbol, stored_name, stored_kind);
      const auto [sl, sc, el, ec] = blobwire::scip_range_to_positions(occ.range);
      put(models::DocumentSymbolEntry{
          .symbol = occ.symbol,
          .displayName = std::move(name),
          .kind = std::move(kind),
          .range = range_of(sl, sc, el, ec),
      });
    }
  }
  // By start position, equal starts in insertion order; the entries are moved once, not per swap.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&entries](size_t a, size_t b) {
    const models::Position& x = entries[a].range.start;
    const models::Position& y = entries[b].range.start;
    return std::tie(x.line, x.character) < std::tie(y.line, y.character);
  });
  std::vector<models::DocumentSymbolEntry> sorted;
  sorted.reserve(entries.size());
  for (const size_t i : order) sorted.push_back(std::move(entries[i]));
  return sorted;
}

// ---- definition candidates -----------------------------------------------------------------

std::vector<symbols::Candidate> genuine_scip_candidates(sqlite::Connection& conn, std::string_view query) {
  const symbols::NameMapPtr map = symbols::name_map(conn);
  std::vector<symbols::Candidate> out;
  for (const symbols::Candidate& match : symbols::dotted_suffix_matches(*map, query)) {
    std::vector<models::Location> locations;
    for (OccurrencePair& pair : occurrences_for_symbol(conn, match.symbol, blobwire::SymbolRoles::DEFINITION)) {
      if (pair.occurrence.is_definition()) locations.push_back(occurrence_to_location(pair.path, pair.occurrence));
    }
    if (locations.empty()) continue;
    // The smallest location by (path, start line, start character); the first of equals.
    const auto first = std::min_element(
        locations.begin(), locations.end(), [](const models::Location& a, const models::Location& b) {
          return std::tie(a.path, a.range.start.line, a.range.start.character) <
                 std::tie(b.path, b.range.start.line, b.range.start.character);
        });
    out.push_back(symbols::Candidate{.symbol = match.symbol,
                                     .dotted_path = match.dotted_path,
                                     .kind = match.kind,
                                     .source = "scip",
                                     .location = *first});
  }
  return out;
}

// ---- overloads -----------------------------------------------------------------------------

namespace {

bool is_overload_decorator(std::string_view symbol) {
  return symbol.ends_with(" typing/overload().") || symbol.ends_with(" typing_extensions/overload().");
}

}  // namespace

std::optional<OverloadImplementation> overload_implementation(sqlite::Connection& conn, std::string_view symbol) {
  const std::optional<symbols::SymbolLeaf> leaf = symbols::parse_symbol_leaf(symbol);
  if (!leaf || leaf->kind != symbols::DescriptorKind::METHOD || !snapshot_builder::has_syntax_tables(conn)) {
    return std::nullopt;
  }
  // Overloads are rare: the defining Python file must declare the name twice before the symbol's
  // other occurrences are worth reading. The chunks that define it hold its first definition.
  {
    const std::vector<OccurrencePair> defining =
        occurrences_for_symbol(conn, symbol, blobwire::SymbolRoles::DEFINITION);
    const auto first = std::find_if(defining.begin(), defining.end(),
                                    [](const OccurrencePair& p) { return p.occurrence.is_definition(); });
    if (first == defining.end() || !(first->path.ends_with(".py") || first->path.ends_with(".pyi"))) {
      return std::nullopt;
    }
    const std::vector<syntax::SyntaxSymbol> in_file = snapshot_builder::file_symbols(conn, first->path);
    const auto named = [&](const syntax::SyntaxSymbol& d) { return d.name == leaf->name; };
    if (std::count_if(in_file.begin(), in_file.end(), named) < 2) return std::nullopt;
  }
  std::vector<OccurrenceTriple> occurrences = occurrences_for_symbol_with_doc(conn, symbol);
  const auto definition = std::find_if(occurrences.begin(), occurrences.end(),
                                       [](const OccurrenceTriple& t) { return t.occurrence.is_definition(); });
  if (definition == occurrences.end()) return std::nullopt;
  const int64_t document_id = definition->document_id;
  const std::string path = definition->path;
  // The declarations of that name in the document whose name is an occurrence of the symbol: the
  // stubs and the implementation, in source order.
  struct Declared {
    const blobwire::ScipOccurrence* name;
    int64_t start_line;
    int64_t end_line;
    int64_t after_line;  // its decorators stand below this line: where the declaration before it ends
    bool stub = false;
  };
  std::vector<Declared> declared;
  const std::vector<syntax::SyntaxSymbol> declarations = snapshot_builder::file_symbols(conn, path);
  for (const syntax::SyntaxSymbol& d : declarations) {
    if (d.name != leaf->name) continue;
    for (const OccurrenceTriple& t : occurrences) {
      if (t.document_id != document_id) continue;
      if (blobwire::scip_range_to_positions(t.occurrence.range)[0] != d.selection.start_line) continue;
      int64_t after_line = -1;
      for (const syntax::SyntaxSymbol& e : declarations) {
        if (e.declaration.end_line < d.declaration.start_line) after_line = std::max(after_line, e.declaration.end_line);
      }
      declared.push_back({&t.occurrence, d.declaration.start_line, d.declaration.end_line, after_line});
      break;
    }
  }
  if (declared.size() < 2) return std::nullopt;
  std::sort(declared.begin(), declared.end(),
            [](const Declared& a, const Declared& b) { return a.start_line < b.start_line; });
  // Which of them `@overload` decorates: a use of it on the lines between the declaration before
  // and the name.
  std::vector<int64_t> decorator_lines;
  {
    sqlite::Statement stmt = conn.prepare(
        "SELECT symbol FROM global_symbols WHERE symbol GLOB '* typing/overload().' OR symbol GLOB "
        "'* typing_extensions/overload().'");
    std::vector<std::string> decorators;
    while (stmt.step()) decorators.push_back(stmt.column_text(0));
    for (const std::string& decorator : decorators) {
      if (!is_overload_decorator(decorator)) continue;
      for (const OccurrenceTriple& t : occurrences_for_symbol_with_doc(conn, decorator)) {
        if (t.document_id == document_id) decorator_lines.push_back(blobwire::scip_range_to_positions(t.occurrence.range)[0]);
      }
    }
  }
  const Declared* implementation = nullptr;
  for (Declared& d : declared) {
    const int64_t name_line = blobwire::scip_range_to_positions(d.name->range)[0];
    d.stub = std::any_of(decorator_lines.begin(), decorator_lines.end(),
                         [&](int64_t line) { return line > d.after_line && line <= name_line; });
    if (!d.stub) implementation = &d;
  }
  const auto defining = std::find_if(declared.begin(), declared.end(),
                                     [&](const Declared& d) { return d.name == &definition->occurrence; });
  if (!implementation || defining == declared.end() || !defining->stub) return std::nullopt;
  OverloadImplementation out{.document_id = document_id,
                             .path = path,
                             .name = *implementation->name,
                             .start_line = implementation->start_line,
                             .end_line = implementation->end_line,
                             .stubs = {}};
  for (const Declared& d : declared) {
    if (d.stub) out.stubs.push_back(occurrence_to_location(path, *d.name));
  }
  return out;
}

// ---- call hierarchy ------------------------------------------------------------------------

namespace {

// The references that the source showed as calls when the snapshot was built, read once per
// document and answer. A snapshot built before marks existed has none: its hierarchy reads
// references as it always did.
class MarkedCalls {
 public:
  explicit MarkedCalls(sqlite::Connection& conn)
      : conn_(conn), present_(sqlite::table_exists(conn, "scip_call_sites")) {}
  bool present() const { return present_; }

  bool marked(int64_t document_id, int64_t line, int64_t character) {
    const snapshot_builder::CallSitePositions& sites = of(document_id);
    return std::binary_search(sites.begin(), sites.end(), std::pair(line, character));
  }

  // The marks of a document's lines [first, last], as (line, character) pairs.
  std::set<std::pair<int64_t, int64_t>> in_lines(int64_t document_id, int64_t first, int64_t last) {
    const snapshot_builder::CallSitePositions& sites = of(document_id);
    const auto from = std::lower_bound(sites.begin(), sites.end(), std::pair<int64_t, int64_t>(first, 0));
    const auto to = std::lower_bound(sites.begin(), sites.end(), std::pair<int64_t, int64_t>(last + 1, 0));
    return {from, to};
  }

 private:
  const snapshot_builder::CallSitePositions& of(int64_t document_id) {
    auto [it, inserted] = documents_.try_emplace(document_id);
    if (!inserted) return it->second;
    if (!stmt_) stmt_.emplace(conn_.prepare("SELECT sites FROM scip_call_sites WHERE document_id = ?"));
    else stmt_->reset();
    stmt_->bind(1, document_id);
    if (stmt_->step() && !stmt_->is_null(0)) it->second = snapshot_builder::decode_call_sites(blob_column(*stmt_, 0));
    return it->second;
  }

  sqlite::Connection& conn_;
  bool present_;
  std::optional<sqlite::Statement> stmt_;
  std::unordered_map<int64_t, snapshot_builder::CallSitePositions> documents_;
};

}  // namespace

std::vector<models::CallHierarchyEntry> call_hierarchy_incoming(sqlite::Connection& conn, std::string_view symbol) {
  std::vector<OccurrenceTriple> references = occurrences_for_symbol_with_doc(conn, symbol);
  MarkedCalls marks(conn);
  std::erase_if(references, [&marks](const OccurrenceTriple& t) {
    if (t.occurrence.is_definition()) return true;
    if (!marks.present()) return false;
    const auto positions = blobwire::scip_range_to_positions(t.occurrence.range);
    return !marks.marked(t.document_id, positions[0], positions[1]);
  });
  std::vector<CallSite> sites;
  sites.reserve(references.size());
  for (const OccurrenceTriple& t : references) {
    sites.push_back({.document_id = t.document_id, .line = blobwire::scip_range_to_positions(t.occurrence.range)[0]});
  }
  std::vector<std::optional<EnclosingDefinition>> callers = innermost_enclosing_definitions(conn, sites);
  std::vector<models::CallHierarchyEntry> out;
  out.reserve(references.size());
  for (size_t i = 0; i < references.size(); ++i) {
    std::optional<EnclosingDefinition>& caller = callers[i];
    if (!caller) continue;  // outside every definition (top-level code)
    out.push_back(models::CallHierarchyEntry{
        .symbol = models::SymbolInfo{.symbol = std::move(caller->symbol),
                                     .displayName = std::move(caller->display_name),
                                     .kind = blobwire::kind_name(caller->kind)},
        .location = occurrence_to_location(std::move(references[i].path), references[i].occurrence),
    });
  }
  return out;
}

namespace {

// symbol_info of each callee of one answer, looked up once per symbol with one prepared statement.
class CalleeInfoReader {
 public:
  explicit CalleeInfoReader(sqlite::Connection& conn) : conn_(conn) {}
  const models::SymbolInfo& read(const std::string& symbol) {
    auto [it, inserted] = infos_.try_emplace(symbol);
    if (!inserted) return it->second;
    if (!stmt_) stmt_.emplace(conn_.prepare(DISPLAY_AND_KIND_SQL));
    else stmt_->reset();
    auto [stored_name, stored_kind] = read_display_and_kind(*stmt_, symbol);
    auto [name, kind] = display_and_kind(symbol, stored_name, stored_kind);
    it->second = models::SymbolInfo{.symbol = symbol, .displayName = std::move(name), .kind = std::move(kind)};
    return it->second;
  }

 private:
  sqlite::Connection& conn_;
  std::optional<sqlite::Statement> stmt_;
  std::unordered_map<std::string, models::SymbolInfo> infos_;
};

// The last line of a definition's signature: the line of the definition of `symbol` or of one of
// its parameters that comes last, at least `start_line`. A definition written on its signature's
// lines alone (`def f(): return Outer()`) has no signature lines apart from its body: -1 then.
int64_t signature_end_line(const std::vector<blobwire::ScipOccurrence>& occurrences, std::string_view symbol,
                           int64_t start_line, int64_t end_line) {
  const std::string parameter_prefix = std::string(symbol) + "(";
  int64_t end = start_line;
  for (const blobwire::ScipOccurrence& occ : occurrences) {
    if (!occ.is_definition() || (occ.symbol != symbol && !occ.symbol.starts_with(parameter_prefix))) continue;
    end = std::max(end, blobwire::scip_range_to_positions(occ.range)[0]);
  }
  return end < end_line ? end : -1;
}

// Whether a reference to `callee` can be a call: a function or method, or a class (constructed),
// though not a class named in the signature, which is an annotation. Parameters, fields, variables
// and modules are never called.
bool is_call_target(std::string_view callee, bool in_signature) {
  const std::optional<symbols::SymbolLeaf> leaf = symbols::parse_symbol_leaf(callee);
  if (!leaf) return false;
  if (leaf->kind == symbols::DescriptorKind::METHOD) return true;
  return leaf->kind == symbols::DescriptorKind::TYPE && !in_signature;
}

}  // namespace

std::vector<models::CallHierarchyEntry> call_hierarchy_outgoing(sqlite::Connection& conn, std::string_view symbol) {
  struct DefinitionRange {
    int64_t document_id;
    int64_t start_line;
    int64_t end_line;
    std::optional<std::pair<int64_t, int64_t>> name = std::nullopt;  // where known beforehand
  };
  std::vector<DefinitionRange> ranges;
  // An overloaded function's calls are those of its implementation, which SCIP gives no range.
  if (std::optional<OverloadImplementation> implementation = overload_implementation(conn, symbol)) {
    const auto positions = blobwire::scip_range_to_positions(implementation->name.range);
    ranges.push_back({implementation->document_id, implementation->start_line, implementation->end_line,
                      std::pair(positions[0], positions[1])});
  }
  {
    sqlite::Statement stmt = conn.prepare(
        "SELECT r.document_id, r.start_line, r.end_line FROM defn_enclosing_ranges r JOIN global_symbols s ON "
        "s.id = r.symbol_id WHERE s.symbol = ?");
    stmt.bind(1, symbol);
    while (stmt.step()) ranges.push_back({stmt.column_int(0), stmt.column_int(1), stmt.column_int(2)});
  }
  struct KeyHash {
    size_t operator()(const std::tuple<std::string, int64_t, int64_t>& k) const noexcept {
      return models::detail::hash_fields(std::get<0>(k), std::get<1>(k), std::get<2>(k));
    }
  };
  std::unordered_set<std::tuple<std::string, int64_t, int64_t>, KeyHash> seen;
  // Occurrences that are not local: references that can be calls, and the definitions of the
  // symbol and its parameters, which mark where its signature ends.
  const Wanted wanted = [](std::string_view s, int32_t) { return !is_local(s); };
  const CheckedChunksPtr checked = checked_chunks(conn);
  CalleeInfoReader callees(conn);
  MarkedCalls marks(conn);
  std::vector<models::CallHierarchyEntry> out;
  for (const DefinitionRange& range : ranges) {
    // A range whose document row is missing has no path to point at: it contributes nothing.
    const std::optional<std::string> path = document_path(conn, range.document_id);
    if (!path) continue;
    std::vector<std::pair<int64_t, std::string>> chunks;  // (chunk id, blob)
    {
      sqlite::Statement stmt = conn.prepare(
          "SELECT id, occurrences FROM chunks WHERE document_id = ? AND start_line <= ? AND end_line >= ?");
      stmt.bind(1, range.document_id).bind(2, range.end_line).bind(3, range.start_line);
      while (stmt.step()) chunks.emplace_back(stmt.column_int(0), blob_column(stmt, 1));
    }
    std::vector<blobwire::ScipOccurrence> occurrences;
    for (const auto& [chunk_id, blob] : chunks) {
      for (blobwire::ScipOccurrence& occ : chunk_occurrences(*checked, chunk_id, blob, wanted)) {
        const int64_t line = blobwire::scip_range_to_positions(occ.range)[0];
        if (line >= range.start_line && line <= range.end_line) occurrences.push_back(std::move(occ));
      }
    }
    const int64_t signature_end = signature_end_line(occurrences, symbol, range.start_line, range.end_line);
    // With marks, a call is what the source showed as one, after the definition's name: what
    // precedes the name in its range are its decorators.
    std::optional<std::set<std::pair<int64_t, int64_t>>> calls;
    std::pair<int64_t, int64_t> name = range.name.value_or(std::pair<int64_t, int64_t>{range.start_line, 0});
    if (marks.present()) {
      calls = marks.in_lines(range.document_id, range.start_line, range.end_line);
      for (const blobwire::ScipOccurrence& occ : occurrences) {
        if (range.name) break;
        if (!occ.is_definition() || occ.symbol != symbol) continue;
        const auto positions = blobwire::scip_range_to_positions(occ.range);
        name = {positions[0], positions[1]};
        break;
      }
    }
    for (const blobwire::ScipOccurrence& occ : occurrences) {
      const auto positions = blobwire::scip_range_to_positions(occ.range);
      const int64_t line = positions[0];
      const int64_t character = positions[1];
      if (occ.is_definition() || occ.symbol == symbol) continue;
      if (calls) {
        if (std::pair(line, character) < name || !calls->contains({line, character})) continue;
      } else if (!is_call_target(occ.symbol, line <= signature_end)) {
        continue;
      }
      if (!seen.emplace(occ.symbol, line, character).second) continue;
      out.push_back(models::CallHierarchyEntry{.symbol = callees.read(occ.symbol),
                                               .location = occurrence_to_location(*path, occ)});
    }
  }
  return out;
}

// ---- type hierarchy ------------------------------------------------------------------------

std::optional<models::Location> resolve_symbol_location(sqlite::Connection& conn, std::string_view symbol) {
  {
    sqlite::Statement stmt = conn.prepare(
        "SELECT d.relative_path, r.start_line, r.start_char, r.end_line, r.end_char FROM defn_enclosing_ranges r "
        "JOIN global_symbols s ON s.id = r.symbol_id JOIN documents d ON d.id = r.document_id WHERE s.symbol = ? "
        "ORDER BY r.id LIMIT 1");
    stmt.bind(1, symbol);
    if (stmt.step()) {
      return models::Location{
          .path = stmt.column_text(0),
          .range = range_of(stmt.column_int(1), stmt.column_int(2), stmt.column_int(3), stmt.column_int(4)),
      };
    }
  }
  for (OccurrenceTriple& triple : occurrences_for_symbol_with_doc(conn, symbol)) {
    if (triple.occurrence.is_definition()) return occurrence_to_location(std::move(triple.path), triple.occurrence);
  }
  return std::nullopt;
}

namespace {

// Entries for related symbols, in order; a symbol without a location is left out and counted.
RelatedTypes located_entries(sqlite::Connection& conn, const std::vector<std::string>& related) {
  RelatedTypes out;
  for (const std::string& symbol : related) {
    std::optional<models::Location> location = resolve_symbol_location(conn, symbol);
    if (!location) {
      ++out.without_location;
      continue;
    }
    out.located.push_back(
        models::TypeHierarchyEntry{.symbol = symbol_info(conn, symbol), .location = std::move(*location)});
  }
  return out;
}

}  // namespace

RelatedTypes related_supertypes(sqlite::Connection& conn, std::string_view symbol) {
  std::string blob;
  {
    sqlite::Statement stmt = conn.prepare("SELECT relationships FROM global_symbols WHERE symbol = ?");
    stmt.bind(1, symbol);
    if (!stmt.step() || stmt.is_null(0)) return {};
    blob = blob_column(stmt, 0);
  }
  std::vector<std::string> related;
  for (blobwire::ScipRelationship& rel : blobwire::decode_relationships(blob)) {
    if (is_type_edge(rel)) related.push_back(std::move(rel.symbol));
  }
  return located_entries(conn, related);
}

std::vector<models::TypeHierarchyEntry> type_hierarchy_supertypes(sqlite::Connection& conn, std::string_view symbol) {
  return related_supertypes(conn, symbol).located;
}

namespace {

// For each symbol, the symbols that name it as a supertype, in the order of their rows (a row
// naming it twice counts twice).
using SubtypeMap = std::unordered_map<std::string, std::vector<std::string>>;
using SubtypeMapPtr = std::shared_ptr<const SubtypeMap>;

SubtypeMapPtr build_subtype_map(sqlite::Connection& conn) {
  auto map = std::make_shared<SubtypeMap>();
  // Each row's blob is decoded as it is stepped over, so that only one blob is held at a time.
  sqlite::Statement stmt =
      conn.prepare("SELECT symbol, relationships FROM global_symbols WHERE relationships IS NOT NULL");
  while (stmt.step()) {
    const std::string blob = blob_column(stmt, 1);
    for (blobwire::ScipRelationship& rel : blobwire::decode_relationships(blob)) {
      if (is_type_edge(rel)) (*map)[std::move(rel.symbol)].push_back(stmt.column_text(0));
    }
  }
  return map;
}

// Built once per published snapshot: every subtype query would otherwise scan all relationships.
LruCache<std::string, SubtypeMapPtr>& subtype_cache() {
  static LruCache<std::string, SubtypeMapPtr> cache(SYNTAX_NAME_MAP_CACHE_MAX_SIZE);
  return cache;
}

SubtypeMapPtr subtype_map(sqlite::Connection& conn) {
  const std::string path = conn.filename();
  if (path.empty()) return build_subtype_map(conn);
  if (auto cached = subtype_cache().get(path)) return *cached;
  return emplace_snapshot_value(subtype_cache(), path, build_subtype_map(conn));
}

}  // namespace

RelatedTypes related_subtypes(sqlite::Connection& conn, std::string_view symbol) {
  const SubtypeMapPtr map = subtype_map(conn);
  const auto it = map->find(std::string(symbol));
  if (it == map->end()) return {};
  return located_entries(conn, it->second);
}

std::vector<models::TypeHierarchyEntry> type_hierarchy_subtypes(sqlite::Connection& conn, std::string_view symbol) {
  return related_subtypes(conn, symbol).located;
}

}  // namespace tavrin::query::detail
