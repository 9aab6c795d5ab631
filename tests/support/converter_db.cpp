/*
 * Builds a small SQLite index database from plain specs, so that tests can work on known
 * documents, symbols and occurrences. ConverterRows inserts single rows and returns their ids,
 * which later rows need as foreign keys. write_converter_index drives it in two passes: documents
 * and their symbol information first, then each document's enclosing ranges and chunks. A chunk in
 * turn adds the mentions rows, and a row for any symbol that was not described. write_converter_db
 * does the same into a fresh file.
 */
#include "support/converter_db.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace tavrin::testing {

namespace fs = std::filesystem;

namespace {

bool is_local(std::string_view symbol) { return symbol.starts_with("local "); }

// The packed range of an occurrence: the legacy field, else the typed range.
std::vector<int32_t> packed_range(const OccurrenceSpec& occ) {
  // An empty legacy field counts as absent, so the typed range is used only when the legacy one
  // holds no values.
  if (!occ.range.empty()) return occ.range;
  if (occ.typed_range) return *occ.typed_range;
  return {};
}

std::vector<int32_t> packed_enclosing_range(const OccurrenceSpec& occ) {
  if (!occ.enclosing_range.empty()) return occ.enclosing_range;
  if (occ.typed_enclosing_range) return *occ.typed_enclosing_range;
  return {};
}

// {start line, start character, end line, end character} of a packed range (3 or 4 values).
std::array<int64_t, 4> unpack(const std::vector<int32_t>& r) {
  // Three values mean a range on one line, so the start line is repeated as the end line: {5, 4,
  // 9} becomes {5, 4, 5, 9}.
  if (r.size() == 3) return {r[0], r[1], r[0], r[2]};
  if (r.size() == 4) return {r[0], r[1], r[2], r[3]};
  // Any other length, including an empty range, becomes all zeros, so an occurrence without a
  // range sorts to the very start of its document.
  return {0, 0, 0, 0};
}

int64_t start_line(const OccurrenceSpec& occ) { return unpack(packed_range(occ))[0]; }

}  // namespace

void create_converter_schema(sqlite::Connection& db) {
  // The statements have no IF NOT EXISTS, so the database must not hold these tables yet.
  db.exec(R"sql(
CREATE TABLE documents (
    id INTEGER PRIMARY KEY,
    language TEXT,
    relative_path TEXT NOT NULL UNIQUE,
    position_encoding TEXT,
    text TEXT
);
CREATE TABLE chunks (
    id INTEGER PRIMARY KEY,
    document_id INTEGER NOT NULL,
    chunk_index INTEGER NOT NULL,
    start_line INTEGER NOT NULL,
    end_line INTEGER NOT NULL,
    occurrences BLOB NOT NULL,
    FOREIGN KEY (document_id) REFERENCES documents(id)
);
CREATE TABLE global_symbols (
    id INTEGER PRIMARY KEY,
    symbol TEXT NOT NULL UNIQUE,
    display_name TEXT,
    kind INTEGER,
    documentation TEXT,
    signature BLOB,
    enclosing_symbol TEXT,
    relationships BLOB
);
CREATE TABLE mentions (
    chunk_id INTEGER NOT NULL,
    symbol_id INTEGER NOT NULL,
    role INTEGER NOT NULL,
    PRIMARY KEY (chunk_id, symbol_id, role),
    FOREIGN KEY (chunk_id) REFERENCES chunks(id),
    FOREIGN KEY (symbol_id) REFERENCES global_symbols(id)
);
CREATE TABLE defn_enclosing_ranges (
    id INTEGER PRIMARY KEY,
    document_id INTEGER NOT NULL,
    symbol_id INTEGER NOT NULL,
    start_line INTEGER NOT NULL,
    start_char INTEGER NOT NULL,
    end_line INTEGER NOT NULL,
    end_char INTEGER NOT NULL,
    FOREIGN KEY (document_id) REFERENCES documents(id),
    FOREIGN KEY (symbol_id) REFERENCES global_symbols(id)
);
CREATE INDEX idx_chunks_line_range ON chunks(document_id, start_line, end_line);
CREATE INDEX idx_mentions_symbol_id_role ON mentions(symbol_id, role);
CREATE INDEX idx_defn_enclosing_ranges_symbol_id ON defn_enclosing_ranges(symbol_id);
CREATE INDEX idx_defn_enclosing_ranges_document ON defn_enclosing_ranges(document_id, start_line, end_line);
CREATE INDEX idx_chunks_doc_id ON chunks(document_id);
CREATE INDEX idx_global_symbols_symbol ON global_symbols(symbol);
)sql");
}

int64_t ConverterRows::document(std::string_view relative_path) {
  db_.execute("INSERT INTO documents (relative_path) VALUES (?)", {std::string(relative_path)});
  return db_.last_insert_rowid();
}

int64_t ConverterRows::symbol(const SymbolSpec& spec) {
  sqlite::Statement stmt =
      db_.prepare("INSERT INTO global_symbols (symbol, display_name, kind, relationships) VALUES (?, ?, ?, ?)");
  stmt.bind(1, spec.symbol).bind(2, spec.display_name).bind(3, spec.kind);
  if (spec.relationships) {
    stmt.bind(4, sqlite::Blob{fixtures::relationships_blob(*spec.relationships)});
  } else {
    // Missing relationships are stored as NULL, which stays distinct from a list that is given but
    // empty.
    stmt.bind(4, nullptr);
  }
  stmt.run();
  return db_.last_insert_rowid();
}

// Finds the symbol's row or inserts one that carries nothing but the name and the spec's defaults,
// so a symbol that is only mentioned still gets an id.
int64_t ConverterRows::symbol_id(std::string_view symbol) {
  sqlite::Statement stmt = db_.prepare("SELECT id FROM global_symbols WHERE symbol = ?");
  stmt.bind(1, symbol);
  if (stmt.step()) return stmt.column_int(0);
  return this->symbol(SymbolSpec{.symbol = std::string(symbol)});
}

int64_t ConverterRows::chunk(int64_t document_id, int64_t chunk_index, int64_t start_line, int64_t end_line,
                             const sqlite::Value& occurrences) {
  db_.execute("INSERT INTO chunks (document_id, chunk_index, start_line, end_line, occurrences) VALUES (?, ?, ?, ?, ?)",
              {document_id, chunk_index, start_line, end_line, occurrences});
  return db_.last_insert_rowid();
}

int64_t ConverterRows::chunk(int64_t document_id, int64_t chunk_index, const std::vector<OccurrenceSpec>& occurrences) {
  const int64_t first = occurrences.empty() ? 0 : start_line(occurrences.front());
  const int64_t last = occurrences.empty() ? 0 : start_line(occurrences.back());
  const int64_t chunk_id = chunk(document_id, chunk_index, first, last,
                                 sqlite::Blob{fixtures::occurrences_blob(occurrences)});
  // One mentions row per distinct role value of each non-local symbol in the chunk.
  std::map<std::string, std::set<int64_t>> roles;
  // Remembers the order of first appearance, since the map iterates by name; symbol rows created
  // below then get their ids in the order of the occurrences.
  std::vector<std::string> order;
  for (const OccurrenceSpec& occ : occurrences) {
    if (is_local(occ.symbol)) continue;
    if (!roles.contains(occ.symbol)) order.push_back(occ.symbol);
    // The set folds repeats, so roles 1, 0, 0 of one symbol give two rows. A third would break the
    // primary key of mentions.
    roles[occ.symbol].insert(occ.symbol_roles);
  }
  for (const std::string& sym : order) {
    const int64_t sid = symbol_id(sym);
    for (int64_t role : roles[sym]) mention(chunk_id, sid, role);
  }
  return chunk_id;
}

// The three values together form the table's primary key, so a caller may insert each combination
// only once.
void ConverterRows::mention(int64_t chunk_id, int64_t symbol_id, int64_t role) {
  db_.execute("INSERT INTO mentions (chunk_id, symbol_id, role) VALUES (?, ?, ?)", {chunk_id, symbol_id, role});
}

int64_t ConverterRows::enclosing_range(int64_t document_id, int64_t symbol_id, int64_t start_line, int64_t start_char,
                                       int64_t end_line, int64_t end_char) {
  db_.execute(
      "INSERT INTO defn_enclosing_ranges (document_id, symbol_id, start_line, start_char, end_line, end_char) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {document_id, symbol_id, start_line, start_char, end_line, end_char});
  return db_.last_insert_rowid();
}

void write_converter_index(sqlite::Connection& db, const IndexSpec& index) {
  // With a size of zero, hi would start out equal to lo, and the first look at occs[hi - 1] would
  // fall before the beginning of the vector.
  if (index.chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
  create_converter_schema(db);
  db.transaction([&] {
    ConverterRows rows(db);
    // Chunks wait until every document has been entered, so a definition can find symbol
    // information that stands in a later document. The pointers stay valid because the index is
    // not changed meanwhile.
    std::vector<std::pair<const DocumentSpec*, int64_t>> documents;
    std::set<std::string> seen_paths;
    std::unordered_map<std::string, int64_t> symbol_ids;
    for (const DocumentSpec& doc : index.documents) {
      // The first document with a path wins; the symbols and occurrences of a later one are
      // dropped along with it.
      if (!seen_paths.insert(doc.relative_path).second) continue;  // duplicates are ignored
      const int64_t doc_id = rows.document(doc.relative_path);
      documents.emplace_back(&doc, doc_id);
      for (const SymbolSpec& info : doc.symbols) {
        if (info.symbol.empty()) throw std::invalid_argument("empty symbol in symbol information");
        // Local symbols get no global row, and when several documents describe the same symbol the
        // first description is kept.
        if (is_local(info.symbol) || symbol_ids.contains(info.symbol)) continue;
        symbol_ids[info.symbol] = rows.symbol(info);
      }
    }
    for (const auto& [doc, doc_id] : documents) {
      // Occurrences in range order, as the converter canonicalises a document.
      std::vector<OccurrenceSpec> occs = doc->occurrences;
      // The arrays compare by start line, start character, end line and end character in turn. The
      // stable sort keeps occurrences with equal ranges in the order of the spec.
      std::stable_sort(occs.begin(), occs.end(), [](const OccurrenceSpec& a, const OccurrenceSpec& b) {
        return unpack(packed_range(a)) < unpack(packed_range(b));
      });
      for (const OccurrenceSpec& occ : occs) {
        const std::vector<int32_t> encl = packed_enclosing_range(occ);
        // Only a definition, marked by the lowest role bit, of a non-local symbol with a usable
        // enclosing range gets a row here.
        if ((occ.symbol_roles & 1) == 0 || is_local(occ.symbol) || encl.size() < 3) continue;
        // Looks in the map instead of calling symbol_id, which would quietly insert the missing
        // symbol and hide a mistake in the spec.
        auto it = symbol_ids.find(occ.symbol);
        if (it == symbol_ids.end()) {
          throw std::invalid_argument("symbol " + occ.symbol + " has a definition but no symbol information");
        }
        const auto r = unpack(encl);
        rows.enclosing_range(doc_id, it->second, r[0], r[1], r[2], r[3]);
      }
      // Chunks of chunk_size occurrences, each extended so that no line is split between chunks.
      int64_t chunk_index = 0;
      size_t lo = 0;
      while (lo < occs.size()) {
        size_t hi = std::min(occs.size(), lo + index.chunk_size);
        while (hi < occs.size() && start_line(occs[hi - 1]) == start_line(occs[hi])) ++hi;
        std::vector<OccurrenceSpec> piece(occs.begin() + static_cast<std::ptrdiff_t>(lo),
                                          occs.begin() + static_cast<std::ptrdiff_t>(hi));
        rows.chunk(doc_id, chunk_index++, piece);
        for (const OccurrenceSpec& occ : piece) {
          if (!is_local(occ.symbol) && !symbol_ids.contains(occ.symbol)) {
            // The chunk call above has already inserted this row, so this only fetches its id for
            // the definitions of the documents that follow.
            symbol_ids[occ.symbol] = rows.symbol_id(occ.symbol);
          }
        }
        lo = hi;
      }
    }
  });
}

void write_converter_db(const fs::path& path, const IndexSpec& index) {
  // A journal or write-ahead log left from an earlier database of the same name could otherwise be
  // applied to the new file, so the side files go too.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::error_code ec;
    // The error code overload does not throw, so a file that is not there is no obstacle.
    fs::remove(fs::path(path.string() + suffix), ec);
  }
  sqlite::ConnectionPtr db = sqlite::Connection::open(path);
  write_converter_index(*db, index);
}

}  // namespace tavrin::testing
