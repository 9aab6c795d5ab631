// The publish step: the syntax tables merged into the converted SCIP database, the per-file SCIP
// coverage bits and capability flags derived from the converter's data, and the snapshot row.
#include <variant>

#include "tavrin/blobwire.h"
#include "tavrin/common/json.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/query/relationships.h"
#include "tavrin/snapshot_builder/detail.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace tavrin::snapshot_builder {

namespace {

// Rolls back a transaction left open by a failed statement, keeping the original error.
void rollback_quietly(sqlite::Connection& conn) noexcept {
  try {
    if (conn.in_transaction()) conn.exec("ROLLBACK");
  } catch (...) {
  }
}

// BEGIN, the body, COMMIT; on any failure (the commit's included) ROLLBACK before rethrowing.
template <class Fn>
void in_transaction(sqlite::Connection& conn, Fn&& body) {
  conn.exec("BEGIN");
  try {
    body();
    conn.exec("COMMIT");
  } catch (...) {
    rollback_quietly(conn);
    throw;
  }
}

// The document filter. Its work tables live in the database itself (a temporary database would
// stay attached to the connection) and are dropped again inside the caller's transaction.
constexpr std::string_view COLLECT_UNADMITTED_DOCUMENTS =
    "CREATE TABLE tavrin_unadmitted_documents AS SELECT id FROM documents d WHERE NOT EXISTS "
    "(SELECT 1 FROM syntax_files f WHERE f.file_path = d.relative_path AND f.in_scope = 1)";

// The symbols that unadmitted documents bring along. Those that appear in no admitted document go
// with them (kept = 0). Those defined only outside it but used in an admitted file (a constant of
// generated build output, a definition read through a link) stay with their admitted mentions
// (kept = 1): what the outside document said of them, its documentation, signature and
// relationships, goes, and `defined_in` names the first outside document that defined them.
constexpr std::string_view COLLECT_UNADMITTED_SYMBOLS = R"sql(
CREATE TABLE tavrin_unadmitted_symbols AS
WITH outside(id) AS (SELECT id FROM tavrin_unadmitted_documents),
candidates(symbol_id) AS (
  SELECT m.symbol_id FROM mentions m JOIN chunks c ON c.id = m.chunk_id WHERE c.document_id IN outside
  UNION SELECT symbol_id FROM defn_enclosing_ranges WHERE document_id IN outside),
appearances(symbol_id, document_id, outside, defines) AS (
  SELECT m.symbol_id, c.document_id, c.document_id IN outside, (m.role & 1) != 0
    FROM mentions m JOIN chunks c ON c.id = m.chunk_id WHERE m.symbol_id IN candidates
  UNION ALL SELECT symbol_id, document_id, document_id IN outside, 1
    FROM defn_enclosing_ranges WHERE symbol_id IN candidates)
SELECT symbol_id AS id, MAX(NOT outside) AS kept,
       MIN(CASE WHEN outside AND defines THEN document_id END) AS defined_in
  FROM appearances GROUP BY symbol_id
HAVING MAX(NOT outside) = 0 OR (MAX(outside AND defines) = 1 AND MAX(NOT outside AND defines) = 0)
)sql";

constexpr std::string_view DELETE_UNADMITTED = R"sql(
CREATE TABLE IF NOT EXISTS tavrin_dropped_definitions (symbol_id INTEGER PRIMARY KEY, path TEXT NOT NULL);
INSERT OR IGNORE INTO tavrin_dropped_definitions (symbol_id, path)
  SELECT u.id, d.relative_path FROM tavrin_unadmitted_symbols u JOIN documents d ON d.id = u.defined_in
  WHERE u.kept = 1;
DELETE FROM mentions WHERE chunk_id IN (SELECT id FROM chunks WHERE document_id IN tavrin_unadmitted_documents)
  OR symbol_id IN (SELECT id FROM tavrin_unadmitted_symbols WHERE kept = 0);
DELETE FROM defn_enclosing_ranges WHERE document_id IN tavrin_unadmitted_documents
  OR symbol_id IN (SELECT id FROM tavrin_unadmitted_symbols WHERE kept = 0);
DELETE FROM chunks WHERE document_id IN tavrin_unadmitted_documents;
DELETE FROM global_symbols WHERE id IN (SELECT id FROM tavrin_unadmitted_symbols WHERE kept = 0);
DELETE FROM documents WHERE id IN tavrin_unadmitted_documents;
)sql";

// What the outside document said of a symbol that stays: the columns of global_symbols that carry
// it, those of them this converter writes.
void forget_outside_descriptions(sqlite::Connection& conn) {
  std::string assignments;
  sqlite::Statement columns = conn.prepare("SELECT name FROM pragma_table_info('global_symbols')");
  while (columns.step()) {
    const std::string name = columns.column_text(0);
    if (name != "documentation" && name != "signature" && name != "relationships") continue;
    if (!assignments.empty()) assignments += ", ";
    assignments += name + " = NULL";
  }
  if (!assignments.empty()) {
    conn.exec("UPDATE global_symbols SET " + assignments +
              " WHERE id IN (SELECT id FROM tavrin_unadmitted_symbols WHERE kept = 1)");
  }
  conn.exec("DROP TABLE tavrin_unadmitted_symbols");
}

constexpr std::string_view CALL_SITES_SCHEMA =
    "CREATE TABLE IF NOT EXISTS scip_call_sites (document_id INTEGER PRIMARY KEY, sites BLOB NOT NULL);"
    "DELETE FROM scip_call_sites;";

// Marks the references of one document after another that its captured text shows as calls, one
// row per document. A document without captured text (an oversized file) marks the references to
// functions, methods and classes, as the call hierarchy read every such reference before marks
// existed.
class CallSiteMarks {
 public:
  CallSiteMarks(sqlite::Connection& conn, const SourceText* source) : source_(source) {
    if (source_) insert_.emplace(conn.prepare("INSERT OR REPLACE INTO scip_call_sites VALUES (?, ?)"));
  }

  void enter_document(int64_t document_id, const std::string& path, const std::optional<std::string>& encoding) {
    if (document_id == document_id_) return;
    flush();
    document_id_ = document_id;
    dialect_ = detail::call_dialect(path);
    lines_.reset();
    if (std::optional<std::string> text = (*source_)(path)) {
      lines_.emplace(std::move(*text), detail::position_unit(encoding));
    }
  }

  void consider(const blobwire::ScipOccurrence& occ) {
    const auto [sl, sc, el, ec] = blobwire::scip_range_to_positions(occ.range);
    bool call = false;
    if (lines_) {
      const std::optional<size_t> start = lines_->byte_offset(sl, sc);
      const std::optional<size_t> end = lines_->byte_offset(el, ec);
      call = start && end && detail::call_shaped(lines_->text(), *start, *end, dialect_);
    } else {
      const std::optional<symbols::SymbolLeaf> leaf = symbols::parse_symbol_leaf(occ.symbol);
      call = leaf && (leaf->kind == symbols::DescriptorKind::METHOD || leaf->kind == symbols::DescriptorKind::TYPE);
    }
    if (call) sites_.emplace_back(sl, sc);
  }

  // Writes the document entered last; called once more after the last one.
  void flush() {
    if (sites_.empty()) return;
    insert_->bind(1, document_id_).bind(2, sqlite::Blob{encode_call_sites(std::move(sites_))});
    insert_->run();
    insert_->reset();
    sites_.clear();
  }

 private:
  const SourceText* source_;
  std::optional<sqlite::Statement> insert_;
  int64_t document_id_ = -1;
  detail::CallDialect dialect_ = detail::CallDialect::BRACES;
  std::optional<detail::SourceLines> lines_;
  CallSitePositions sites_;
};

}  // namespace

namespace detail {

int64_t drop_unadmitted_scip_documents(sqlite::Connection& conn) {
  if (!has_scip_conversion_tables(conn) || !has_table(conn, "syntax_files")) return 0;
  conn.exec(COLLECT_UNADMITTED_DOCUMENTS);
  const auto count = conn.scalar("SELECT COUNT(*) FROM tavrin_unadmitted_documents");
  const int64_t dropped = count ? std::get<int64_t>(*count) : 0;
  if (dropped > 0) {
    conn.exec(COLLECT_UNADMITTED_SYMBOLS);
    conn.exec(DELETE_UNADMITTED);
    forget_outside_descriptions(conn);
  }
  conn.exec("DROP TABLE tavrin_unadmitted_documents");
  return dropped;
}

ScipCapabilityFacts scip_capability_facts(sqlite::Connection& conn, const SourceText* source) {
  ScipCapabilityFacts facts;
  if (!has_scip_conversion_tables(conn)) return facts;

  bool has_enclosing_ranges = false;
  {
    sqlite::Statement stmt = conn.prepare(
        "SELECT DISTINCT d.relative_path FROM defn_enclosing_ranges r JOIN documents d ON d.id = r.document_id");
    while (stmt.step()) {
      has_enclosing_ranges = true;
      facts.outline_paths.insert(stmt.column_text(0));
    }
  }
  {
    // One chunk at a time: the converted index can be large, and each blob is decoded once. Marking
    // call sites reads the chunks document by document, so that each text is read once.
    CallSiteMarks marks(conn, source);
    sqlite::Statement stmt = conn.prepare(
        source ? "SELECT d.relative_path, c.occurrences, d.id, d.position_encoding FROM chunks c JOIN documents d "
                 "ON d.id = c.document_id ORDER BY c.document_id, c.chunk_index"
               : "SELECT d.relative_path, c.occurrences FROM chunks c JOIN documents d ON d.id = c.document_id");
    while (stmt.step()) {
      std::string rel_path = stmt.column_text(0);
      sqlite::Value blob = stmt.column(1);
      if (!std::holds_alternative<sqlite::Blob>(blob)) {
        throw ValueError(std::string("a bytes-like object is required, not '") + sqlite::value_type_name(blob) + "'");
      }
      if (source) marks.enter_document(stmt.column_int(2), rel_path, stmt.column_optional_text(3));
      bool defines = false;
      for (const blobwire::ScipOccurrence& occ : blobwire::decode_occurrences(std::get<sqlite::Blob>(blob).bytes)) {
        if (occ.symbol.starts_with("local ")) continue;
        facts.has_references = true;
        if (occ.is_definition()) {
          defines = true;
        } else if (source) {
          marks.consider(occ);
        }
      }
      if (defines) {
        facts.outline_paths.insert(rel_path);
        facts.definition_paths.insert(std::move(rel_path));
      }
    }
    if (source) marks.flush();
  }
  facts.has_calls = facts.has_references && has_enclosing_ranges;
  facts.has_types = query::relationship_data_present(conn);
  return facts;
}

CoverageCounts coverage_counts_from_syntax_files(sqlite::Connection& conn) {
  CoverageCounts counts;
  sqlite::Statement stmt = conn.prepare("SELECT state, COUNT(*) FROM syntax_files WHERE in_scope = 1 GROUP BY state");
  while (stmt.step()) {
    const std::string state = stmt.column_text(0);
    const int64_t n = stmt.column_int(1);
    if (state == "parsed") {
      counts.parsed = n;
    } else if (state == "partial") {
      counts.partial = n;
    } else if (state == "failed") {
      counts.failed = n;
    } else if (state == "skipped") {
      counts.skipped = n;
    } else if (state == "unsupported") {
      counts.unsupported = n;
    }
  }
  return counts;
}

std::string syntax_counts_text(const CoverageCounts& counts) {
  json::Json obj = json::Json::object();
  obj["parsed"] = counts.parsed;
  obj["partial"] = counts.partial;
  obj["failed"] = counts.failed;
  obj["skipped"] = counts.skipped;
  obj["unsupported"] = counts.unsupported;
  return json::dumps(obj);
}

}  // namespace detail

void copy_syntax_tables(const std::filesystem::path& source_path, sqlite::Connection& target) {
  target.exec("PRAGMA busy_timeout = 5000");
  if (!detail::has_table(target, "syntax_files")) target.exec(detail::SYNTAX_SCHEMA);
  target.execute("ATTACH DATABASE ? AS syntax_scratch", {source_path.string()});
  try {
    target.exec("BEGIN");
    target.exec("INSERT INTO syntax_files SELECT * FROM syntax_scratch.syntax_files");
    target.exec("INSERT INTO syntax_symbols SELECT * FROM syntax_scratch.syntax_symbols");
    detail::drop_unadmitted_scip_documents(target);
    target.exec("COMMIT");
  } catch (...) {
    // A failed copy or commit leaves no transaction open and the alias detached.
    rollback_quietly(target);
    try {
      target.exec("DETACH DATABASE syntax_scratch");
    } catch (...) {
    }
    throw;
  }
  target.exec("DETACH DATABASE syntax_scratch");
}

namespace {

void write_scip_attempt_record(sqlite::Connection& conn, const FinalizeOptions& options) {
  conn.exec(
      "CREATE TABLE IF NOT EXISTS tavrin_scip_attempt (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), "
      "converter_version TEXT, keeps_relationships INTEGER, failure_reason TEXT)");
  sqlite::Value version = nullptr;
  sqlite::Value keeps = nullptr;
  sqlite::Value reason = nullptr;
  if (options.scip_converter) {
    version = options.scip_converter->version;
    keeps = int64_t{options.scip_converter->keeps_relationships ? 1 : 0};
  }
  if (options.scip_failure_reason) reason = *options.scip_failure_reason;
  conn.execute(
      "INSERT OR REPLACE INTO tavrin_scip_attempt (singleton, converter_version, keeps_relationships, failure_reason) "
      "VALUES (1, ?, ?, ?)",
      {version, keeps, reason});
}

}  // namespace

SnapshotFacts finalize_snapshot(sqlite::Connection& conn, const FinalizeOptions& options) {
  detail::ScipCapabilityFacts facts;
  CoverageCounts counts;
  bool types_served = false;
  in_transaction(conn, [&] {
    conn.exec("UPDATE syntax_files SET scip_outline = 0, scip_definition = 0");
    const bool mark_calls = options.source_text && detail::has_scip_conversion_tables(conn);
    if (mark_calls) conn.exec(CALL_SITES_SCHEMA);
    facts = detail::scip_capability_facts(conn, mark_calls ? &options.source_text : nullptr);
    if (!facts.outline_paths.empty()) {
      sqlite::Statement stmt = conn.prepare("UPDATE syntax_files SET scip_outline = 1 WHERE file_path = ?");
      for (const std::string& path : facts.outline_paths) {
        stmt.bind(1, path);
        stmt.run();
        stmt.reset();
      }
    }
    if (!facts.definition_paths.empty()) {
      sqlite::Statement stmt = conn.prepare("UPDATE syntax_files SET scip_definition = 1 WHERE file_path = ?");
      for (const std::string& path : facts.definition_paths) {
        stmt.bind(1, path);
        stmt.run();
        stmt.reset();
      }
    }
    counts = detail::coverage_counts_from_syntax_files(conn);
    types_served = facts.has_types || (options.scip_converter && options.scip_converter->keeps_relationships &&
                                       !facts.definition_paths.empty());
    conn.execute(
        "INSERT OR REPLACE INTO tavrin_snapshot (singleton, format_version, generation, commit_sha, published_at, "
        "source_hash, scip_state, scip_outlines, scip_definitions, scip_references, scip_calls, scip_types, "
        "syntax_counts) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {int64_t{FORMAT_VERSION}, options.generation, options.commit_sha, options.published_at, options.source_hash,
         options.scip_state, int64_t{facts.outline_paths.empty() ? 0 : 1},
         int64_t{facts.definition_paths.empty() ? 0 : 1}, int64_t{facts.has_references ? 1 : 0},
         int64_t{facts.has_calls ? 1 : 0}, int64_t{types_served ? 1 : 0}, detail::syntax_counts_text(counts)});
    write_scip_attempt_record(conn, options);
  });
  return SnapshotFacts{
      .generation = options.generation,
      .commit_sha = options.commit_sha,
      .source_hash = options.source_hash,
      .scip_state = options.scip_state,
      .syntax_counts = counts,
      .scip_outlines = !facts.outline_paths.empty(),
      .scip_definitions = !facts.definition_paths.empty(),
      .scip_references = facts.has_references,
      .scip_calls = facts.has_calls,
      .scip_types = types_served,
      .scip_converter = options.scip_converter,
      .scip_failure_reason = options.scip_failure_reason,
  };
}

void record_missing_dependencies(sqlite::Connection& conn, const std::vector<std::string>& names) {
  in_transaction(conn, [&] {
    conn.exec("CREATE TABLE IF NOT EXISTS missing_dependencies (name TEXT PRIMARY KEY)");
    conn.exec("DELETE FROM missing_dependencies");
    sqlite::Statement insert = conn.prepare("INSERT OR IGNORE INTO missing_dependencies (name) VALUES (?)");
    for (const std::string& name : names) {
      insert.bind(1, name);
      insert.run();
      insert.reset();
    }
  });
}

std::vector<std::string> recorded_missing_dependencies(sqlite::Connection& conn) {
  std::vector<std::string> names;
  if (!sqlite::table_exists(conn, "missing_dependencies")) return names;
  sqlite::Statement select = conn.prepare("SELECT name FROM missing_dependencies ORDER BY rowid");
  while (select.step()) names.push_back(select.column_text(0));
  return names;
}

}  // namespace tavrin::snapshot_builder
