// Call hierarchies read from SCIP data: every answer must be what the plain reading gives, the one
// that takes each step as a statement of its own (a chunk query per symbol, a whole decode per
// chunk, one enclosing-definition query per call site, a display-name query per callee). Checked
// on converter databases written row by row (ties between enclosing ranges, rows the converter
// would never write, damaged chunks, repeated reads with and without kept chunk bytes) and on
// every symbol of a real scip-typescript index of a project whose functions call across modules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "query/calling_project.h"
#include "query/python_project.h"
#include "support/converter_db.h"
#include "support/git_repo.h"
#include "support/indexed_repo.h"
#include "support/scip_fixtures.h"
#include "support/tools.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/config.h"
#include "tavrin/query/detail.h"
#include "tavrin/query/query.h"
#include "tavrin/symbols.h"

namespace tavrin::models {
// Entries and locations print as their JSON form in failure messages.
void PrintTo(const CallHierarchyEntry& entry, std::ostream* out) { *out << entry.to_json().dump(); }
void PrintTo(const Location& location, std::ostream* out) { *out << location.to_json().dump(); }
}  // namespace tavrin::models

namespace tavrin::querytest {
namespace {

namespace d = query::detail;
using blobwire::OccurrenceDecodeError;
using fixtures::OccurrenceSpec;
using models::CallHierarchyEntry;
using models::Location;
using models::SymbolInfo;
using sqlite::Blob;
using sqlite::Connection;
using testing::ConverterRows;
using testing::SymbolSpec;
using ::testing::ElementsAre;

// ---- the plain reading -----------------------------------------------------------------------

std::string blob_of(const sqlite::Statement& stmt, int col) { return std::get<Blob>(stmt.column(col)).bytes; }

// The call sites marked when the snapshot was built, or absent for a snapshot without marks.
std::optional<std::set<std::tuple<int64_t, int64_t, int64_t>>> plain_marks(Connection& conn) {
  if (!sqlite::table_exists(conn, "scip_call_sites")) return std::nullopt;
  std::set<std::tuple<int64_t, int64_t, int64_t>> marks;
  sqlite::Statement stmt = conn.prepare("SELECT document_id, sites FROM scip_call_sites");
  while (stmt.step()) {
    for (const auto& [line, character] : snapshot_builder::decode_call_sites(blob_of(stmt, 1))) {
      marks.emplace(stmt.column_int(0), line, character);
    }
  }
  return marks;
}

std::vector<CallHierarchyEntry> plain_incoming(Connection& conn, const std::string& symbol) {
  const auto marks = plain_marks(conn);
  std::vector<std::tuple<int64_t, std::string, std::string>> chunks;
  {
    sqlite::Statement stmt = conn.prepare(
        "SELECT DISTINCT c.document_id, d.relative_path, c.occurrences FROM mentions m JOIN global_symbols s ON "
        "s.id = m.symbol_id JOIN chunks c ON c.id = m.chunk_id JOIN documents d ON d.id = c.document_id WHERE "
        "s.symbol = ? ORDER BY d.relative_path, c.chunk_index");
    stmt.bind(1, symbol);
    while (stmt.step()) chunks.emplace_back(stmt.column_int(0), stmt.column_text(1), blob_of(stmt, 2));
  }
  std::vector<CallHierarchyEntry> out;
  for (const auto& [document_id, path, blob] : chunks) {
    for (const blobwire::ScipOccurrence& occ : blobwire::decode_occurrences(blob)) {
      if (occ.symbol != symbol || occ.is_definition()) continue;
      const int64_t line = blobwire::scip_range_to_positions(occ.range)[0];
      const int64_t character = blobwire::scip_range_to_positions(occ.range)[1];
      if (marks && !marks->contains({document_id, line, character})) continue;
      sqlite::Statement stmt = conn.prepare(
          "SELECT s.symbol, s.display_name, s.kind FROM defn_enclosing_ranges r JOIN global_symbols s ON s.id = "
          "r.symbol_id WHERE r.document_id = ? AND r.start_line <= ? AND r.end_line >= ? ORDER BY (r.end_line - "
          "r.start_line) ASC LIMIT 1");
      stmt.bind(1, document_id).bind(2, line).bind(3, line);
      if (!stmt.step()) continue;
      out.push_back({.symbol = {.symbol = stmt.column_text(0),
                                .displayName = stmt.column_optional_text(1),
                                .kind = blobwire::kind_name(stmt.column_optional_int(2))},
                     .location = d::occurrence_to_location(path, occ)});
    }
  }
  return out;
}

SymbolInfo plain_symbol_info(Connection& conn, const std::string& symbol) {
  sqlite::Statement stmt = conn.prepare("SELECT display_name, kind FROM global_symbols WHERE symbol = ?");
  stmt.bind(1, symbol);
  std::optional<std::string> name;
  std::optional<int64_t> kind;
  if (stmt.step()) {
    name = stmt.column_optional_text(0);
    kind = stmt.column_optional_int(1);
  }
  auto [display, kind_text] = d::display_and_kind(symbol, name, kind);
  return {.symbol = symbol, .displayName = display, .kind = kind_text};
}

std::vector<CallHierarchyEntry> plain_outgoing(Connection& conn, const std::string& symbol) {
  const auto marks = plain_marks(conn);
  std::vector<std::tuple<int64_t, int64_t, int64_t>> ranges;
  {
    sqlite::Statement stmt = conn.prepare(
        "SELECT r.document_id, r.start_line, r.end_line FROM defn_enclosing_ranges r JOIN global_symbols s ON "
        "s.id = r.symbol_id WHERE s.symbol = ?");
    stmt.bind(1, symbol);
    while (stmt.step()) ranges.emplace_back(stmt.column_int(0), stmt.column_int(1), stmt.column_int(2));
  }
  std::set<std::tuple<std::string, int64_t, int64_t>> seen;
  std::vector<CallHierarchyEntry> out;
  for (const auto& [document_id, start_line, end_line] : ranges) {
    const std::optional<std::string> path = d::document_path(conn, document_id);
    if (!path) continue;
    std::vector<std::string> blobs;
    {
      sqlite::Statement stmt =
          conn.prepare("SELECT occurrences FROM chunks WHERE document_id = ? AND start_line <= ? AND end_line >= ?");
      stmt.bind(1, document_id).bind(2, end_line).bind(3, start_line);
      while (stmt.step()) blobs.push_back(blob_of(stmt, 0));
    }
    // Definitions of the symbol and its parameters mark where its signature ends, when its body
    // has lines of its own.
    int64_t signature_end = start_line;
    for (const std::string& blob : blobs) {
      for (const blobwire::ScipOccurrence& occ : blobwire::decode_occurrences(blob)) {
        const int64_t line = blobwire::scip_range_to_positions(occ.range)[0];
        if (!occ.is_definition() || line < start_line || line > end_line) continue;
        if (occ.symbol == symbol || occ.symbol.starts_with(symbol + "(")) signature_end = std::max(signature_end, line);
      }
    }
    if (signature_end >= end_line) signature_end = -1;
    // With marks: the marked sites after the definition's name (what precedes it are decorators).
    std::pair<int64_t, int64_t> name{start_line, 0};
    bool named = false;
    for (const std::string& blob : blobs) {
      for (const blobwire::ScipOccurrence& occ : blobwire::decode_occurrences(blob)) {
        const auto positions = blobwire::scip_range_to_positions(occ.range);
        if (named || !occ.is_definition() || occ.symbol != symbol) continue;
        if (positions[0] < start_line || positions[0] > end_line) continue;
        name = {positions[0], positions[1]};
        named = true;
      }
    }
    for (const std::string& blob : blobs) {
      for (const blobwire::ScipOccurrence& occ : blobwire::decode_occurrences(blob)) {
        if (occ.symbol.starts_with("local ") || occ.symbol == symbol || occ.is_definition()) continue;
        const auto positions = blobwire::scip_range_to_positions(occ.range);
        if (positions[0] < start_line || positions[0] > end_line) continue;
        if (marks) {
          if (std::pair(positions[0], positions[1]) < name) continue;
          if (!marks->contains({document_id, positions[0], positions[1]})) continue;
        } else {
          // Calls only: functions and methods, and classes outside the signature (constructed).
          const std::optional<symbols::SymbolLeaf> leaf = symbols::parse_symbol_leaf(occ.symbol);
          if (!leaf) continue;
          if (leaf->kind != symbols::DescriptorKind::METHOD &&
              (leaf->kind != symbols::DescriptorKind::TYPE || positions[0] <= signature_end)) {
            continue;
          }
        }
        if (!seen.emplace(occ.symbol, positions[0], positions[1]).second) continue;
        out.push_back({.symbol = plain_symbol_info(conn, occ.symbol), .location = d::occurrence_to_location(*path, occ)});
      }
    }
  }
  return out;
}

void expect_plain_answers(Connection& conn, const std::string& symbol) {
  SCOPED_TRACE(symbol);
  EXPECT_EQ(d::call_hierarchy_incoming(conn, symbol), plain_incoming(conn, symbol));
  EXPECT_EQ(d::call_hierarchy_outgoing(conn, symbol), plain_outgoing(conn, symbol));
}

std::vector<std::string> all_symbols(Connection& conn) {
  std::vector<std::string> out;
  sqlite::Statement stmt = conn.prepare("SELECT symbol FROM global_symbols ORDER BY id");
  while (stmt.step()) out.push_back(stmt.column_text(0));
  return out;
}

// ---- converter databases written row by row --------------------------------------------------

const std::string P = "scip-python python demo 1.0 ";
const std::string TARGET = P + "m/target().";
const std::string HELPER = P + "m/helper().";
const std::string OUTER = P + "m/Outer#";
const std::string INNER = P + "m/Outer#inner().";
const std::string FIRST = P + "m/first.";
const std::string SECOND = P + "m/second.";
const std::string EARLY = P + "m/early().";
const std::string LATE = P + "m/late().";
constexpr int32_t DEF = 1;
constexpr int32_t READ = 8;

OccurrenceSpec occ(std::vector<int32_t> range, std::string symbol, int32_t roles = READ) {
  return OccurrenceSpec{.range = std::move(range), .symbol = std::move(symbol), .symbol_roles = roles};
}

Location loc(std::string path, int64_t line, int64_t start, int64_t end) {
  return Location{.path = std::move(path), .range = {.start = {line, start}, .end = {line, end}}};
}

// Kept chunk bytes within the budget, or none at all (every later read decompresses again).
class CallHierarchyReading : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    previous_ = d::set_checked_chunk_budget(GetParam());
    testing::create_converter_schema(*db);
  }
  void TearDown() override { d::set_checked_chunk_budget(previous_); }

  testing::TempDir dir;
  std::shared_ptr<Connection> db = Connection::open(dir / "index.db");
  ConverterRows rows{*db};
  size_t previous_ = 0;
};
INSTANTIATE_TEST_SUITE_P(Budgets, CallHierarchyReading, ::testing::Values(d::CHECKED_CHUNK_BYTES_MAX, size_t{0}));

// Where enclosing ranges of equal length cover a call site, the caller is the one that starts on
// the earliest line, and among ranges over the same lines the one written first.
TEST_P(CallHierarchyReading, TiedEnclosingRangesNameTheCallerThePerSiteStatementNamed) {
  const int64_t m = rows.document("m.py");
  const int64_t n = rows.document("n.py");
  rows.symbol({.symbol = OUTER, .display_name = "Outer", .kind = 7});
  // Over the same lines, SECOND's range written first although FIRST's symbol row came first.
  rows.symbol_id(FIRST);
  rows.enclosing_range(m, rows.symbol_id(SECOND), 0, 0, 2, 9);
  rows.enclosing_range(m, rows.symbol_id(FIRST), 0, 4, 2, 1);
  // One line each, overlapping on line 5: LATE (written first) starts a line after EARLY.
  rows.enclosing_range(m, rows.symbol_id(LATE), 5, 0, 6, 0);
  rows.enclosing_range(m, rows.symbol_id(EARLY), 4, 0, 5, 0);
  // Nested: the innermost range wins whatever the order of the rows.
  rows.enclosing_range(m, rows.symbol_id(INNER), 12, 4, 14, 0);
  rows.enclosing_range(m, rows.symbol_id(OUTER), 10, 0, 20, 0);
  // The shortest range over line 30 names a symbol without a row: the next one is the caller.
  rows.enclosing_range(m, 4242, 30, 0, 30, 20);
  rows.enclosing_range(m, rows.symbol_id(HELPER), 29, 0, 31, 0);
  rows.enclosing_range(m, rows.symbol_id(TARGET), 40, 0, 44, 0);
  rows.enclosing_range(n, rows.symbol_id(TARGET), 3, 0, 3, 30);
  rows.chunk(m, 0,
             {occ({1, 2, 8}, TARGET), occ({5, 2, 8}, TARGET), occ({13, 2, 8}, TARGET), occ({30, 2, 8}, TARGET),
              occ({35, 0, 6}, TARGET)});
  rows.chunk(m, 1,
             {occ({40, 4, 10}, TARGET, DEF), occ({41, 2, 8}, TARGET), occ({42, 2, 8}, HELPER), occ({42, 9, 10}, "local 0"),
              occ({43, 2, 8}, HELPER, DEF), occ({44, 1, 7}, HELPER)});
  rows.chunk(n, 0, {occ({3, 0, 6}, TARGET, DEF), occ({3, 10, 16}, HELPER), occ({3, 20, 26}, OUTER)});

  for (int read = 0; read < 3; ++read) {
    SCOPED_TRACE(read);
    const std::vector<CallHierarchyEntry> incoming = d::call_hierarchy_incoming(*db, TARGET);
    std::vector<std::string> callers;
    for (const CallHierarchyEntry& e : incoming) callers.push_back(e.symbol.symbol);
    // Line 35 lies in no range; line 41 is inside target itself (a recursive call).
    EXPECT_THAT(callers, ElementsAre(SECOND, EARLY, INNER, HELPER, TARGET));
    EXPECT_EQ(incoming[2].symbol, (SymbolInfo{.symbol = INNER}));
    EXPECT_EQ(incoming[4].location, loc("m.py", 41, 2, 8));
    EXPECT_THAT(d::call_hierarchy_outgoing(*db, TARGET),
                ElementsAre(CallHierarchyEntry{{HELPER, "helper", "METHOD"}, loc("m.py", 42, 2, 8)},
                            CallHierarchyEntry{{HELPER, "helper", "METHOD"}, loc("m.py", 44, 1, 7)},
                            CallHierarchyEntry{{HELPER, "helper", "METHOD"}, loc("n.py", 3, 10, 16)},
                            CallHierarchyEntry{{OUTER, "Outer", "Class"}, loc("n.py", 3, 20, 26)}));
    for (const std::string& symbol : all_symbols(*db)) expect_plain_answers(*db, symbol);
  }
}

// Rows the converter never writes: a chunk mentioned twice, a range of a document without a row,
// two ranges of one definition over the same lines, a call site repeated in two documents (the
// outgoing key has no document).
TEST_P(CallHierarchyReading, OddRowsAnswerAsThePlainReadingDoes) {
  const int64_t m = rows.document("m.py");
  const int64_t n = rows.document("n.py");
  const int64_t target = rows.symbol_id(TARGET);
  rows.enclosing_range(m, target, 0, 0, 9, 0);
  rows.enclosing_range(m, target, 0, 0, 9, 0);
  rows.enclosing_range(n, target, 0, 0, 9, 0);
  rows.enclosing_range(777, target, 0, 0, 9, 0);
  rows.enclosing_range(m, rows.symbol_id(HELPER), 20, 0, 29, 0);
  const int64_t twice = rows.chunk(m, 0, {occ({0, 4, 10}, TARGET, DEF), occ({2, 2, 8}, HELPER), occ({3, 2, 8}, HELPER)});
  rows.mention(twice, rows.symbol_id(HELPER), 0);
  rows.chunk(m, 1, {occ({21, 2, 8}, TARGET), occ({22, 2, 8}, TARGET)});
  rows.chunk(n, 0, {occ({2, 2, 8}, HELPER), occ({5, 2, 8}, HELPER)});
  rows.chunk(777, 0, {occ({1, 2, 8}, HELPER)});
  for (int read = 0; read < 2; ++read) {
    EXPECT_EQ(d::call_hierarchy_incoming(*db, TARGET).size(), 2u);
    EXPECT_EQ(d::call_hierarchy_outgoing(*db, TARGET).size(), 3u);
    for (const std::string& symbol : all_symbols(*db)) expect_plain_answers(*db, symbol);
  }
}

// A damaged chunk fails every read of either direction, however often it is read.
TEST_P(CallHierarchyReading, ADamagedChunkFailsEveryRead) {
  const int64_t m = rows.document("m.py");
  rows.enclosing_range(m, rows.symbol_id(TARGET), 0, 0, 9, 0);
  rows.chunk(m, 0, {occ({0, 4, 10}, TARGET, DEF), occ({2, 2, 8}, HELPER)});
  // Damage only a whole parse sees: a symbol that is not UTF-8 beside an occurrence of HELPER.
  const std::string bad = fixtures::encode_document({occ({5, 2, 8}, HELPER), occ({6, 0, 1}, "\xff")});
  const int64_t damaged = rows.chunk(m, 1, 5, 6, Blob{fixtures::zstd_frame(bad)});
  rows.mention(damaged, rows.symbol_id(HELPER), READ);
  rows.enclosing_range(rows.document("n.py"), rows.symbol_id(HELPER), 0, 0, 1, 0);
  for (int read = 0; read < 3; ++read) {
    EXPECT_THROW(d::call_hierarchy_outgoing(*db, TARGET), OccurrenceDecodeError) << "read " << read;
    EXPECT_THROW(d::call_hierarchy_incoming(*db, HELPER), OccurrenceDecodeError) << "read " << read;
  }
}

// ---- a real index ----------------------------------------------------------------------------

TEST(CallHierarchyOfARealIndex, EverySymbolAnswersAsThePlainReadingDoes) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(scip_typescript, "scip-typescript");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  testing::GitRepo repo;
  testing::TempDir data("tavrin-calls-data-");
  write_calling_project(repo);
  const testing::PublishedSnapshot published = testing::index_into(repo.path(), "calls", data.path(), {.scip = true});
  ASSERT_EQ(published.outcome.snapshot_scip_state, "available");

  const query::QueryService service(config::new_connection_cache(data.path()));
  const sqlite::ConnectionPtr conn = service.connection("calls");
  const std::vector<std::string> symbols = all_symbols(*conn);
  // The fixture has the shapes it is meant to have: callers on both sides of every module.
  const query::CallHierarchyAnswer twice = service.call_hierarchy("calls", "twice");
  EXPECT_GE(twice.incomingCalls.size(), 5u);
  // Two calls of f0_0 on two lines; the reads of its parameter are no calls.
  EXPECT_EQ(twice.outgoingCalls.size(), 2u) << ::testing::PrintToString(twice.outgoingCalls);
  EXPECT_FALSE(service.call_hierarchy("calls", "f2_0").incomingCalls.empty());
  EXPECT_FALSE(service.call_hierarchy("calls", "f2_0").outgoingCalls.empty());
  // A first read (chunks parsed whole) and later ones (kept bytes scanned).
  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read);
    for (const std::string& symbol : symbols) expect_plain_answers(*conn, symbol);
  }
}

// (the symbol's last descriptors, start line) of each entry: what a reader checks an answer by.
std::vector<std::pair<std::string, int64_t>> sites(const std::vector<CallHierarchyEntry>& entries) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const CallHierarchyEntry& e : entries) {
    out.emplace_back(e.symbol.symbol.substr(e.symbol.symbol.rfind('/') + 1), e.location.range.start.line);
  }
  return out;
}

// Types used in a body, enum members and properties read or written, casts and a multi-line
// signature's return type are no calls; optional calls and calls after type arguments are.
TEST(CallHierarchyOfARealIndex, TypeScriptCallsAreTheCallSitesTheSourceShows) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(scip_typescript, "scip-typescript");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  testing::GitRepo repo;
  testing::TempDir data("tavrin-calls-data-");
  write_calling_project(repo);
  const testing::PublishedSnapshot published = testing::index_into(repo.path(), "calls", data.path(), {.scip = true});
  ASSERT_EQ(published.outcome.snapshot_scip_state, "available");
  const query::QueryService service(config::new_connection_cache(data.path()));
  const std::string_view text = REACTIVE_MODULE;
  using Sites = std::vector<std::pair<std::string, int64_t>>;

  EXPECT_EQ(sites(service.call_hierarchy("calls", "toRaw").outgoingCalls), Sites{});
  EXPECT_EQ(sites(service.call_hierarchy("calls", "triggerRef").outgoingCalls),
            (Sites{{"Dep#trigger().", line_of(text, "impl.dep.trigger()")},
                   {"Dep#trigger().", line_of(text, "impl.dep?.trigger()")}}));
  EXPECT_EQ(sites(service.call_hierarchy("calls", "at").outgoingCalls),
            (Sites{{"identity().", line_of(text, "identity<number>(line)")}}));
  const Sites built = sites(service.call_hierarchy("calls", "build").outgoingCalls);
  ASSERT_EQ(built.size(), 3u) << ::testing::PrintToString(built);
  EXPECT_TRUE(built[0].first.starts_with("RefImpl#")) << built[0].first;
  EXPECT_EQ(built[0].second, line_of(text, "new RefImpl"));
  EXPECT_EQ(built[1], (std::pair<std::string, int64_t>{"identity().", line_of(text, "new RefImpl")}));
  EXPECT_EQ(built[2], (std::pair<std::string, int64_t>{"triggerRef().", line_of(text, "triggerRef(ref)")}));
  // Incoming: the construction of Dep, not its uses as a type; the calls of trigger, not reads.
  const query::CallHierarchyAnswer dep = service.call_hierarchy("calls", "Dep");
  ASSERT_EQ(dep.incomingCalls.size(), 1u) << ::testing::PrintToString(dep.incomingCalls);
  EXPECT_EQ(dep.incomingCalls[0].location.range.start,
            (models::Position{line_of(text, "new Dep()"), static_cast<int64_t>(std::string_view("  dep: Dep = new ").size())}));
  EXPECT_EQ(service.call_hierarchy("calls", "Dep.trigger").incomingCalls.size(), 2u);
}

// The same in Python: `isinstance(rv, tuple)`, `except TypeError`, `t.cast(Response, rv)`,
// functions passed as values, a decorator and the return annotation on the closing line of the
// signature; a class counts where it is constructed. A method with `@overload` stubs, whose first
// stub SCIP makes its definition, answers with its implementation and that body's calls.
TEST(CallHierarchyOfARealIndex, PythonCallsAreTheCallSitesTheSourceShows) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(scip_python, "scip-python");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  testing::GitRepo repo;
  testing::TempDir data("tavrin-calls-data-");
  write_python_project(repo);
  const testing::PublishedSnapshot published = testing::index_into(repo.path(), "pkg", data.path(), {.scip = true});
  ASSERT_EQ(published.outcome.snapshot_scip_state, "available");
  const query::QueryService service(config::new_connection_cache(data.path()));
  const std::string_view text = PYTHON_APP;
  using Sites = std::vector<std::pair<std::string, int64_t>>;

  // scip-python names `isinstance` with a local symbol, which is never a callee.
  EXPECT_EQ(sites(service.call_hierarchy("pkg", "make_response").outgoingCalls),
            (Sites{{"helper().", line_of(text, "helper(rv[0])")},
                   {"cast().", line_of(text, "t.cast(")},
                   {"update_wrapper().", line_of(text, "update_wrapper(")},
                   {"Response#", line_of(text, "Response(body)")},
                   {"print().", line_of(text, "print(")},
                   {"version_tuple().", line_of(text, "print(")}}));
  std::vector<int64_t> helper_sites;
  for (const CallHierarchyEntry& e : service.call_hierarchy("pkg", "helper").incomingCalls) {
    helper_sites.push_back(e.location.range.start.line);
  }
  EXPECT_EQ(helper_sites, (std::vector<int64_t>{line_of(text, "helper(rv[0])"), line_of(text, "return helper(")}));
  const query::CallHierarchyAnswer response = service.call_hierarchy("pkg", "Response");
  ASSERT_EQ(response.incomingCalls.size(), 1u) << ::testing::PrintToString(response.incomingCalls);
  EXPECT_EQ(response.incomingCalls[0].location.range.start.line, line_of(text, "Response(body)"));

  EXPECT_EQ(sites(service.call_hierarchy("pkg", "Context.invoke").outgoingCalls),
            (Sites{{"helper().", line_of(text, "return helper(")}, {"make_response().", line_of(text, "return helper(")}}));
  const std::string_view def_invoke = "    def invoke(";
  const auto name_at = [&](int nth) {
    const int64_t line = line_of(text, def_invoke, nth);
    const int64_t start = static_cast<int64_t>(std::string_view("    def ").size());
    return Location{.path = "pkg/app.py", .range = {.start = {line, start}, .end = {line, start + 6}}};
  };
  EXPECT_THAT(service.resolve_definition("pkg", "Context.invoke").definitions,
              ElementsAre(name_at(3), name_at(1), name_at(2)));
  const std::string invoke = service.resolve_definition("pkg", "Context.invoke").resolved;
  EXPECT_THAT(service.resolve_definition("pkg", invoke).definitions, ElementsAre(name_at(3), name_at(1), name_at(2)));
}

}  // namespace
}  // namespace tavrin::querytest
