// The query service over snapshots that carry converted SCIP data beside the syntax tables.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/shapes_fixture.h"
#include "query/snapshot_fixture.h"
#include "support/converter_db.h"
#include "support/git_repo.h"
#include "tavrin/config.h"
#include "tavrin/query/detail.h"
#include "tavrin/query/query.h"

namespace q = tavrin::query;
using tavrin::fixtures::OccurrenceSpec;
using tavrin::fixtures::RelationshipSpec;
using tavrin::models::CallHierarchyEntry;
using tavrin::models::DocumentSymbolEntry;
using tavrin::models::Location;
using tavrin::models::Position;
using tavrin::models::Range;
using tavrin::models::SymbolInfo;
using tavrin::models::TypeHierarchyEntry;
using tavrin::querytest::PublishOptions;
using tavrin::querytest::publish_repo;
using tavrin::testing::ConverterRows;
using tavrin::testing::DocumentSpec;
using tavrin::testing::GitRepo;
using tavrin::testing::IndexSpec;
using tavrin::testing::SymbolSpec;
using tavrin::testing::TempDir;
using ::testing::ElementsAre;

using namespace tavrin::querytest::shapes;

namespace {

Range range(int64_t sl, int64_t sc, int64_t el, int64_t ec) {
  return Range{.start = Position{sl, sc}, .end = Position{el, ec}};
}
Location loc(std::string path, int64_t sl, int64_t sc, int64_t el, int64_t ec) {
  return Location{.path = std::move(path), .range = range(sl, sc, el, ec)};
}

class ScipSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("lib/shapes.py", SHAPES_PY);
    repo.write("main.py", MAIN_PY);
    // No SCIP data for this file: its declarations stay syntax candidates.
    repo.write("tools/extra.py", "def helper():\n    pass\n");
    repo.add_all();
    repo.commit();
  }

  void publish(bool with_relationships = true,
               std::optional<tavrin::snapshot_builder::ScipConverter> converter = std::nullopt) {
    PublishOptions options{.scip = shapes_index(with_relationships), .scip_converter = std::move(converter)};
    options.adjust = [](tavrin::sqlite::Connection& db) {
      ConverterRows rows(db);
      const int64_t main_doc = std::get<int64_t>(*db.scalar("SELECT id FROM documents WHERE relative_path = 'main.py'"));
      const int64_t run_id = rows.symbol_id(RUN);
      // A second enclosing range of run over the same lines: its call sites count once.
      rows.enclosing_range(main_doc, run_id, 3, 0, 7, 12);
      // A range and a chunk of a document that has no row: the range contributes nothing.
      rows.enclosing_range(999, run_id, 0, 0, 50, 0);
      rows.chunk(999, 0, {occ({4, 0, 6}, HELPER, READ)});
    };
    publish_repo(repo, data.path(), "demo", options);
  }

  GitRepo repo;
  TempDir data;
  q::QueryService service{tavrin::config::new_connection_cache(data.path())};
};

}  // namespace

TEST_F(ScipSnapshot, ReferencesInPathAndChunkOrderWithTheDefinitionFirst) {
  publish();
  const q::ReferencesAnswer square = service.find_references("demo", "Square");
  EXPECT_EQ(square.resolved, SQUARE);
  EXPECT_THAT(square.references, ElementsAre(loc("lib/shapes.py", 5, 6, 5, 12), loc("main.py", 0, 19, 0, 25),
                                             loc("main.py", 4, 8, 4, 14)));
  EXPECT_EQ(square.freshness.commit, repo.head());

  // An exact symbol comes back unchanged; occurrences of every role, across several chunks.
  const q::ReferencesAnswer helper = service.find_references("demo", HELPER);
  EXPECT_EQ(helper.resolved, HELPER);
  EXPECT_THAT(helper.references,
              ElementsAre(loc("lib/shapes.py", 7, 15, 7, 21), loc("lib/shapes.py", 10, 4, 10, 10),
                          loc("lib/shapes.py", 12, 15, 12, 21), loc("main.py", 0, 27, 0, 33),
                          loc("main.py", 5, 4, 5, 10), loc("main.py", 6, 4, 6, 10), loc("main.py", 10, 0, 10, 6)));

  // Resolution is SCIP's alone: the syntax declaration of tools/extra.py plays no part.
  EXPECT_THROW(service.find_references("demo", "area"), q::AmbiguousSymbolError);
  EXPECT_THROW(service.find_references("demo", "nothing"), q::SymbolNotFoundError);
}

TEST_F(ScipSnapshot, IncomingAndOutgoingCalls) {
  publish();
  const q::CallHierarchyAnswer helper = service.call_hierarchy("demo", "helper");
  EXPECT_EQ(helper.resolved, HELPER);
  // The call inside Square.area (the innermost range), the recursive call, and the two calls in
  // run; the import and the top-level call have no caller.
  EXPECT_THAT(helper.incomingCalls,
              ElementsAre(CallHierarchyEntry{SymbolInfo{.symbol = SQUARE_AREA}, loc("lib/shapes.py", 7, 15, 7, 21)},
                          CallHierarchyEntry{SymbolInfo{.symbol = HELPER}, loc("lib/shapes.py", 12, 15, 12, 21)},
                          CallHierarchyEntry{SymbolInfo{.symbol = RUN}, loc("main.py", 5, 4, 5, 10)},
                          CallHierarchyEntry{SymbolInfo{.symbol = RUN}, loc("main.py", 6, 4, 6, 10)}));
  // Recursion never makes helper its own callee.
  EXPECT_TRUE(helper.outgoingCalls.empty());

  const q::CallHierarchyAnswer run = service.call_hierarchy("demo", RUN);
  EXPECT_EQ(run.resolved, RUN);
  EXPECT_TRUE(run.incomingCalls.empty());
  // Locals and the definition are left out; two call sites of helper on two lines stay two; the
  // duplicate enclosing range adds nothing and the range without a document is skipped.
  EXPECT_THAT(run.outgoingCalls,
              ElementsAre(CallHierarchyEntry{SymbolInfo{.symbol = SQUARE, .displayName = "Square", .kind = "Class"},
                                             loc("main.py", 4, 8, 4, 14)},
                          CallHierarchyEntry{SymbolInfo{.symbol = HELPER, .displayName = "helper", .kind = "METHOD"},
                                             loc("main.py", 5, 4, 5, 10)},
                          CallHierarchyEntry{SymbolInfo{.symbol = HELPER, .displayName = "helper", .kind = "METHOD"},
                                             loc("main.py", 6, 4, 6, 10)}));

  // Incoming callers carry the stored columns only.
  const q::CallHierarchyAnswer shape = service.call_hierarchy("demo", SHAPE);
  EXPECT_THAT(shape.incomingCalls,
              ElementsAre(CallHierarchyEntry{SymbolInfo{.symbol = SQUARE, .displayName = "Square", .kind = "Class"},
                                             loc("lib/shapes.py", 5, 13, 5, 18)}));
}

TEST_F(ScipSnapshot, SupertypesAndSubtypes) {
  publish();
  const q::TypeHierarchyAnswer square = service.type_hierarchy("demo", "Square");
  EXPECT_EQ(square.resolved, SQUARE);
  // The reference-only relationship to helper is no type edge.
  EXPECT_THAT(square.supertypes, ElementsAre(TypeHierarchyEntry{
                                     SymbolInfo{.symbol = SHAPE, .displayName = "Shape", .kind = "TYPE"},
                                     loc("lib/shapes.py", 0, 0, 2, 16)}));
  EXPECT_TRUE(square.subtypes.empty());

  const q::TypeHierarchyAnswer shape = service.type_hierarchy("demo", SHAPE);
  EXPECT_TRUE(shape.supertypes.empty());
  EXPECT_THAT(shape.subtypes, ElementsAre(TypeHierarchyEntry{
                                  SymbolInfo{.symbol = SQUARE, .displayName = "Square", .kind = "Class"},
                                  loc("lib/shapes.py", 5, 0, 7, 24)}));

  const q::TypeHierarchyAnswer area = service.type_hierarchy("demo", "Square.area");
  EXPECT_THAT(area.supertypes, ElementsAre(TypeHierarchyEntry{
                                   SymbolInfo{.symbol = SHAPE_AREA, .displayName = "area", .kind = "METHOD"},
                                   loc("lib/shapes.py", 1, 4, 2, 16)}));
  EXPECT_THAT(service.type_hierarchy("demo", "Shape.area").subtypes,
              ElementsAre(TypeHierarchyEntry{SymbolInfo{.symbol = SQUARE_AREA, .displayName = "area", .kind = "METHOD"},
                                             loc("lib/shapes.py", 6, 4, 7, 24)}));
}

// Without relationship data the answer depends on the converter the snapshot records: one that
// keeps relationships makes it an empty hierarchy; one that drops them, or no record, makes it a
// refusal whose advice can work (never "reindex" alone where the reindex would drop them again).
TEST_F(ScipSnapshot, WithoutRelationshipDataTheTypeHierarchyFollowsTheRecordedConverter) {
  using tavrin::snapshot_builder::ScipConverter;
  const std::string not_empty =
      " Do not read this as 'this type has no supertypes' \u2014 it is missing data, not an empty hierarchy.";
  struct Case {
    std::optional<ScipConverter> converter;
    std::string message;  // empty: answered
    std::string recovery;
  };
  const std::vector<Case> cases = {
      {ScipConverter{.version = "scip version v0.10.0", .keeps_relationships = true}, "", ""},
      {ScipConverter{.version = "scip version v0.10.0", .keeps_relationships = false},
       "typeHierarchy unavailable for this index: no symbol carries relationship data, and the `scip` converter "
       "that built it (scip version v0.10.0) drops relationships (the converter as published never stores "
       "global_symbols.relationships \u2014 scip#464). setup.sh installs a build that keeps them: re-run "
       "setup.sh, make sure its `scip` comes first on PATH, then `tavrin reindex demo`." + not_empty,
       "re-run setup.sh so that its `scip` comes first on PATH, then `tavrin reindex demo`"},
      {std::nullopt,
       "typeHierarchy unavailable for this index: no symbol carries relationship data, and this snapshot does not "
       "record whether the `scip` converter that built it keeps relationships (the converter as published drops "
       "them \u2014 scip#464). `tavrin reindex demo` records it; built with the converter setup.sh installs, a "
       "type without relationships is then answered as an empty hierarchy." + not_empty,
       "tavrin reindex demo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.converter ? (c.converter->keeps_relationships ? "keeps" : "drops") : "no record");
    publish(/*with_relationships=*/false, c.converter);
    if (c.message.empty()) {
      const q::TypeHierarchyAnswer square = service.type_hierarchy("demo", "Square");
      EXPECT_EQ(square.resolved, SQUARE);
      EXPECT_TRUE(square.supertypes.empty());
      EXPECT_TRUE(square.subtypes.empty());
      EXPECT_EQ(square.freshness.commit, repo.head());
      EXPECT_THROW(service.type_hierarchy("demo", "does.not.exist"), q::SymbolNotFoundError);
      continue;
    }
    for (const std::string& symbol : {std::string("Square"), std::string("does.not.exist")}) {
      try {
        service.type_hierarchy("demo", symbol);
        ADD_FAILURE() << "expected CapabilityUnavailableError";
      } catch (const q::CapabilityUnavailableError& e) {
        EXPECT_EQ(e.capability(), "typeHierarchy");
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(e.reason(), "no SCIP relationship data in this snapshot");
        EXPECT_EQ(e.recovery(), c.recovery);
        ASSERT_TRUE(e.freshness().has_value());
        EXPECT_EQ(e.freshness()->commit, repo.head());
      }
    }
  }
  // The other SCIP-only operations still answer.
  EXPECT_EQ(service.call_hierarchy("demo", "run").outgoingCalls.size(), 3u);
}

TEST_F(ScipSnapshot, DefinitionsAndOutlinesRouteBetweenScipAndSyntax) {
  publish();
  // An exact SCIP symbol: its definitions from SCIP.
  const q::DefinitionAnswer exact = service.resolve_definition("demo", SQUARE_AREA);
  EXPECT_EQ(exact.resolved, SQUARE_AREA);
  EXPECT_THAT(exact.definitions, ElementsAre(loc("lib/shapes.py", 6, 8, 6, 12)));
  // A name with one SCIP candidate.
  const q::DefinitionAnswer run = service.resolve_definition("demo", "run");
  EXPECT_EQ(run.resolved, RUN);
  EXPECT_THAT(run.definitions, ElementsAre(loc("main.py", 3, 4, 3, 7)));
  // helper is a SCIP symbol and a declaration of a file SCIP does not cover: both are candidates.
  try {
    service.resolve_definition("demo", "helper");
    FAIL() << "expected AmbiguousSymbolError";
  } catch (const q::AmbiguousSymbolError& e) {
    EXPECT_EQ(e.total(), 2);
    ASSERT_EQ(e.candidates().size(), 2u);
    EXPECT_EQ(e.candidates()[0].symbol, HELPER);
    EXPECT_EQ(e.candidates()[0].dotted_path, "demo.shapes.helper");
    EXPECT_EQ(e.candidates()[0].location, loc("lib/shapes.py", 10, 4, 10, 10));
    EXPECT_EQ(e.candidates()[1].source, "tree-sitter");
    EXPECT_EQ(e.candidates()[1].dotted_path, "helper");
    EXPECT_EQ(e.candidates()[1].location->path, "tools/extra.py");
  }
  // Declarations of covered files are never syntax candidates: Shape resolves to SCIP alone.
  EXPECT_EQ(service.resolve_definition("demo", "Shape").resolved, SHAPE);

  // The SCIP outline of a covered file, ordered by range start, without coverage.
  const q::DocumentSymbolsResult outline = service.get_document_symbols("demo", "lib/shapes.py");
  ASSERT_TRUE(outline.entries.has_value());
  EXPECT_FALSE(outline.coverage.has_value());
  EXPECT_THAT(*outline.entries,
              ElementsAre(DocumentSymbolEntry{.symbol = SHAPE, .displayName = "Shape", .kind = "TYPE", .range = range(0, 0, 2, 16)},
                          DocumentSymbolEntry{.symbol = SHAPE_AREA, .displayName = "area", .kind = "METHOD", .range = range(1, 4, 2, 16)},
                          DocumentSymbolEntry{.symbol = SQUARE, .displayName = "Square", .kind = "Class", .range = range(5, 0, 7, 24)},
                          DocumentSymbolEntry{.symbol = SQUARE_AREA, .displayName = "area", .kind = "METHOD", .range = range(6, 4, 7, 24)},
                          DocumentSymbolEntry{.symbol = HELPER, .displayName = "helper", .kind = "METHOD", .range = range(10, 0, 13, 12)}));
  // A file without SCIP data: the syntax outline with its coverage.
  const q::DocumentSymbolsResult extra = service.get_document_symbols("demo", "tools/extra.py");
  ASSERT_TRUE(extra.entries.has_value());
  ASSERT_EQ(extra.entries->size(), 1u);
  EXPECT_EQ((*extra.entries)[0].source, "tree-sitter");
  EXPECT_EQ(extra.coverage->state, "complete");
  EXPECT_EQ(extra.coverage->parsed, 3);
}

TEST_F(ScipSnapshot, ALegacySnapshotIsServedBySciPAlone) {
  publish_repo(repo, data.path(), "demo", {.scip = shapes_index(true), .legacy = true});
  const q::DocumentSymbolsResult outline = service.get_document_symbols("demo", "main.py");
  ASSERT_TRUE(outline.entries.has_value());
  EXPECT_FALSE(outline.coverage.has_value());
  EXPECT_THAT(*outline.entries, ElementsAre(DocumentSymbolEntry{.symbol = RUN, .displayName = "run", .kind = "METHOD",
                                                                .range = range(3, 0, 7, 12)}));
  // A path the converter does not know: an empty outline.
  EXPECT_TRUE(service.get_document_symbols("demo", "tools/extra.py").entries->empty());
  // Names go through SCIP resolution with its own errors.
  EXPECT_EQ(service.resolve_definition("demo", "helper").resolved, HELPER);
  EXPECT_THROW(service.resolve_definition("demo", "area"), q::AmbiguousSymbolError);
  EXPECT_THROW(service.resolve_definition("demo", "syntax:abc"), q::SymbolNotFoundError);
  // get_definitions lists every definition of the resolved symbol.
  EXPECT_THAT(service.get_definitions("demo", "Square").definitions, ElementsAre(loc("lib/shapes.py", 5, 6, 5, 12)));
  EXPECT_EQ(service.get_index_status("demo").freshness.commit, repo.head());
}

// In a snapshot with SCIP data, a name that only syntax declarations know is refused with why:
// either its files' language has no SCIP indexer (no recovery), or its files merely lack SCIP data.
TEST_F(ScipSnapshot, ANameOnlySyntaxDeclarationsKnowIsRefusedWithWhy) {
  repo.write("native/dict.c", "int dictAdd(void) {\n    return 0;\n}\n");
  repo.write("tools/more.py", "def tidy():\n    pass\n");  // Python the converted index does not cover
  repo.add_all();
  repo.commit();
  publish();
  struct Case {
    std::string symbol;
    std::function<void()> call;
    std::string message;
    std::string reason;
    std::optional<std::string> recovery;
  };
  const std::vector<Case> cases = {
      {"dictAdd", [&] { service.find_references("demo", "dictAdd"); },
       "'dictAdd' is declared only in c files: references for it need SCIP data, which c files do not have (no SCIP "
       "indexer runs for them)",
       "no SCIP occurrence data for c files: no SCIP indexer runs for them", std::nullopt},
      {"dictAdd", [&] { service.call_hierarchy("demo", "dictAdd"); },
       "'dictAdd' is declared only in c files: call edges for it need SCIP data, which c files do not have (no SCIP "
       "indexer runs for them)",
       "no SCIP call-edge data for c files: no SCIP indexer runs for them", std::nullopt},
      {"tidy", [&] { service.type_hierarchy("demo", "tidy"); },
       "'tidy' is declared only in files without SCIP data (tools/more.py): type relationships for it need SCIP "
       "data for those files",
       "no SCIP relationship data for the files that declare it", "tavrin reindex demo --scip"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "expected CapabilityUnavailableError for " << c.symbol;
    } catch (const q::CapabilityUnavailableError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(e.recovery(), c.recovery);
      ASSERT_TRUE(e.freshness().has_value());
    }
  }
  // goToDefinition finds the declaration; a name nobody declares stays unknown.
  EXPECT_EQ(service.resolve_definition("demo", "dictAdd").definitions.at(0).path, "native/dict.c");
  EXPECT_THROW(service.find_references("demo", "noSuchName"), q::SymbolNotFoundError);
}

// scip-java records no enclosing ranges: its snapshots have references but never call edges, and a
// reindex cannot change that.
TEST_F(ScipSnapshot, AnIndexerThatRecordsNoEnclosingRangesHasNoCallEdgesAndNoRecovery) {
  const std::string area = "semanticdb maven maven/demo/shapes 1.0 demo/Shape#area().";
  DocumentSpec doc{.relative_path = "lib/shapes.py"};
  doc.occurrences = {occ({1, 8, 12}, area, DEF), occ({7, 15, 19}, area, READ)};
  doc.symbols = {SymbolSpec{.symbol = area}};
  publish_repo(repo, data.path(), "demo", {.scip = IndexSpec{.documents = {doc}}});
  try {
    service.call_hierarchy("demo", "Shape.area");
    ADD_FAILURE() << "expected CapabilityUnavailableError";
  } catch (const q::CapabilityUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()),
              "callHierarchy is unavailable for demo: scip-java records no enclosing ranges, so this snapshot has no "
              "call edges, and reindexing does not add them");
    EXPECT_EQ(e.reason(), "no SCIP call-edge data in this snapshot: scip-java records no enclosing ranges");
    EXPECT_EQ(e.recovery(), std::nullopt);
  }
  EXPECT_EQ(service.find_references("demo", "Shape.area").references.size(), 2u);
}
