// The SCIP read primitives, display names and kinds, outlines, candidates and hierarchy pieces on
// converter databases written row by row.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/snapshot_fixture.h"
#include "support/converter_db.h"
#include "support/git_repo.h"
#include "support/scip_fixtures.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/query/detail.h"

namespace d = tavrin::query::detail;
namespace sb = tavrin::snapshot_builder;
using tavrin::blobwire::OccurrenceDecodeError;
using tavrin::blobwire::ScipOccurrence;
using tavrin::fixtures::OccurrenceSpec;
using tavrin::fixtures::RelationshipSpec;
using tavrin::models::Coverage;
using tavrin::models::DocumentSymbolEntry;
using tavrin::models::Location;
using tavrin::models::Position;
using tavrin::models::Range;
using tavrin::models::SymbolInfo;
using tavrin::models::TypeHierarchyEntry;
using tavrin::sqlite::Blob;
using tavrin::sqlite::Connection;
using tavrin::testing::ConverterRows;
using tavrin::testing::SymbolSpec;
using ::testing::ElementsAre;

namespace {

// Scheme, manager, package name and version, each followed by a space. The descriptors appended
// below decide the fallback kind: `#` gives TYPE and `().` gives METHOD. P has to stay first,
// because the other constants are built from it during initialization.
const std::string P = "scip-java maven demo 1.0 ";
const std::string A = P + "pkg/A#";
const std::string B = P + "pkg/B#";
const std::string C = P + "pkg/C#";
const std::string RUN = P + "pkg/A#run().";

// The range is {line, start, end} on one line or {start line, start, end line, end}. Role 1 marks
// a definition, 8 a read, and 0 sets no role.
OccurrenceSpec occ(std::vector<int32_t> range, std::string symbol, int32_t roles = 0) {
  return OccurrenceSpec{.range = std::move(range), .symbol = std::move(symbol), .symbol_roles = roles};
}

Range range(int64_t sl, int64_t sc, int64_t el, int64_t ec) { return Range{Position{sl, sc}, Position{el, ec}}; }
Location loc(std::string path, int64_t sl, int64_t sc, int64_t el, int64_t ec) {
  return Location{.path = std::move(path), .range = range(sl, sc, el, ec)};
}

// Keeps path and range only, so comparisons made with it check order and position but say nothing
// about roles.
std::vector<Location> locations(const std::vector<d::OccurrencePair>& pairs) {
  std::vector<Location> out;
  for (const auto& p : pairs) out.push_back(d::occurrence_to_location(p.path, p.occurrence));
  return out;
}

// Members are initialized in declaration order, so db must stay above rows, which is built from
// it. The tables appear only in SetUp, after both members exist and before the test body runs.
class ScipReading : public ::testing::Test {
 protected:
  void SetUp() override { tavrin::testing::create_converter_schema(*db); }
  std::shared_ptr<Connection> db = Connection::open_memory();
  ConverterRows rows{*db};
};

}  // namespace

// Documents and chunks are inserted against the expected order: b before a, and chunk 1 before
// chunk 0. Only sorting by path and then by chunk index gives the list below. Inside a chunk the
// occurrences stay as stored.
TEST_F(ScipReading, OccurrencesOfOneSymbolInPathChunkAndStoredOrder) {
  const int64_t b_doc = rows.document("b/B.java");
  const int64_t a_doc = rows.document("a/A.java");
  rows.chunk(b_doc, 0, {occ({1, 0, 1}, A, 8)});
  // Definition and a later reference in one chunk; the mentions say DEFINITION|READ for one row.
  const int64_t c1 = rows.chunk(a_doc, 1, {occ({9, 0, 1}, A, 8), occ({9, 4, 5}, B, 8)});
  // `pkg/a#` differs from A only in case and must not be found with it.
  const int64_t c0 = rows.chunk(a_doc, 0, {occ({2, 6, 7}, A, 1), occ({3, 0, 1}, A, 8), occ({3, 2, 3}, P + "pkg/a#", 1)});
  // 9 is 1 | 8, so the definition bit is set although the value is not equal to DEFINITION. A
  // filter that tested for equality would miss this chunk.
  rows.mention(c0, rows.symbol_id(A), 9);
  rows.mention(c1, rows.symbol_id(A), 0);

  EXPECT_THAT(locations(d::occurrences_for_symbol(*db, A)),
              ElementsAre(loc("a/A.java", 2, 6, 2, 7), loc("a/A.java", 3, 0, 3, 1), loc("a/A.java", 9, 0, 9, 1),
                          loc("b/B.java", 1, 0, 1, 1)));
  // The role bit selects chunks (a bitwise test), not occurrences.
  const auto defs = d::occurrences_for_symbol(*db, A, tavrin::blobwire::SymbolRoles::DEFINITION);
  // Chunk 0 passes the filter as a whole, so the read at 3:0 comes along with the definition at
  // 2:6. A caller that wants definitions alone still has to test is_definition() on each result,
  // as the next two lines do.
  EXPECT_THAT(locations(defs), ElementsAre(loc("a/A.java", 2, 6, 2, 7), loc("a/A.java", 3, 0, 3, 1)));
  EXPECT_TRUE(defs[0].occurrence.is_definition());
  EXPECT_FALSE(defs[1].occurrence.is_definition());

  const auto with_doc = d::occurrences_for_symbol_with_doc(*db, A);
  ASSERT_EQ(with_doc.size(), 4u);
  EXPECT_EQ(with_doc[0].document_id, a_doc);
  EXPECT_EQ(with_doc[3].document_id, b_doc);
  // A symbol without occurrences gives an empty list, and an unknown document id below gives
  // nullopt; neither is an error.
  EXPECT_TRUE(d::occurrences_for_symbol(*db, P + "pkg/Nobody#").empty());
  EXPECT_EQ(d::document_path(*db, a_doc), "a/A.java");
  EXPECT_EQ(d::document_path(*db, 4242), std::nullopt);
}

TEST_F(ScipReading, RangesAndDamagedBlobs) {
  // Three numbers mean that the end is on the start line: {4, 2, 9} becomes 4:2 to 4:9. Four
  // numbers carry their own end line, and any other length, such as the two below, is a decode
  // error.
  EXPECT_EQ(d::occurrence_to_location("p", ScipOccurrence{.range = {4, 2, 9}, .symbol = A, .symbol_roles = 0, .enclosing_range = {}}).range,
            range(4, 2, 4, 9));
  EXPECT_EQ(d::occurrence_to_location("p", ScipOccurrence{.range = {4, 2, 6, 1}, .symbol = A, .symbol_roles = 0, .enclosing_range = {}}).range,
            range(4, 2, 6, 1));
  EXPECT_THROW(d::occurrence_to_location("p", ScipOccurrence{.range = {4, 2}, .symbol = A, .symbol_roles = 0, .enclosing_range = {}}),
               OccurrenceDecodeError);
  const int64_t doc = rows.document("x.java");
  const int64_t chunk = rows.chunk(doc, 0, 0, 0, Blob{"not zstd"});
  // A chunk written from a raw blob gets no mentions of its own. Without this row the lookup of A
  // would not reach the damaged bytes and nothing would throw.
  rows.mention(chunk, rows.symbol_id(A), 1);
  EXPECT_THROW(d::occurrences_for_symbol(*db, A), OccurrenceDecodeError);
}

// A snapshot file's chunks are parsed whole the first time and scanned afterwards, from their kept
// bytes or, beyond the budget for those, decompressed again: the answers stay the same, and a
// damaged chunk fails every time (it is never taken as checked).
class ScipReadingFromAFile : public ::testing::TestWithParam<size_t> {
 protected:
  // The setter returns the budget it replaces. TearDown puts that value back, since the setting
  // outlives the fixture and would otherwise reach later tests.
  void SetUp() override { previous_ = d::set_checked_chunk_budget(GetParam()); }
  void TearDown() override { d::set_checked_chunk_budget(previous_); }
  size_t previous_ = 0;
};
// Runs each test twice: with the normal budget, where checked bytes can be kept, and with 0, where
// later reads have to decompress the chunk again.
INSTANTIATE_TEST_SUITE_P(Budgets, ScipReadingFromAFile, ::testing::Values(d::CHECKED_CHUNK_BYTES_MAX, size_t{0}));

TEST_P(ScipReadingFromAFile, LaterReadsOfAChunkGiveTheSameOccurrencesAndDamageFailsEachTime) {
  tavrin::testing::TempDir dir;
  std::shared_ptr<Connection> file_db = Connection::open(dir / "index.db");
  tavrin::testing::create_converter_schema(*file_db);
  ConverterRows file_rows{*file_db};
  const int64_t doc = file_rows.document("a/A.java");
  // This healthy chunk mentions both symbols. B is found here alone, while A is also mentioned in
  // the damaged chunk written next.
  file_rows.chunk(doc, 0, {occ({2, 6, 7}, A, 1), occ({3, 0, 1}, B, 8), occ({4, 0, 1}, A, 8)});
  // Damage only a whole parse sees: a symbol that is not UTF-8 beside an occurrence of A.
  const std::string bad = tavrin::fixtures::encode_document({occ({7, 0, 1}, A, 8), occ({8, 0, 1}, "\xff", 8)});
  const int64_t damaged =
      file_rows.chunk(file_rows.document("b/B.java"), 0, 0, 0, Blob{tavrin::fixtures::zstd_frame(bad)});
  file_rows.mention(damaged, file_rows.symbol_id(A), 8);

  // The first read of the healthy chunk; the repeats in the loop must equal its result.
  const auto first = locations(d::occurrences_for_symbol(*file_db, B));
  EXPECT_THAT(first, ElementsAre(loc("a/A.java", 3, 0, 3, 1)));
  // Only A at 2:6 has the definition role in this file, so the read of B and the second occurrence
  // of A add no entry.
  const std::vector<DocumentSymbolEntry> outline = d::scip_document_symbols(*file_db, "a/A.java");
  ASSERT_EQ(outline.size(), 1u);
  EXPECT_EQ(outline[0].symbol, A);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(locations(d::occurrences_for_symbol(*file_db, B)), first);
    EXPECT_EQ(d::scip_document_symbols(*file_db, "a/A.java"), outline);
    // The healthy chunk of a/A.java also holds A, yet the call throws and returns no partial list.
    // The second pass shows that the first failure did not mark the chunk as checked.
    EXPECT_THROW(d::occurrences_for_symbol(*file_db, A), OccurrenceDecodeError) << "read " << i;
  }
}

TEST_F(ScipReading, InnermostEnclosingDefinition) {
  const int64_t doc = rows.document("A.java");
  rows.enclosing_range(doc, rows.symbol({.symbol = A, .display_name = "A", .kind = 7}), 10, 0, 50, 1);
  rows.enclosing_range(doc, rows.symbol_id(RUN), 20, 2, 30, 3);
  EXPECT_EQ(d::innermost_enclosing_definition(*db, doc, 25)->symbol, RUN);
  const auto outer = d::innermost_enclosing_definition(*db, doc, 40);
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->symbol, A);
  EXPECT_EQ(outer->display_name, "A");
  // The kind comes back as the stored number; turning it into a name is the work of
  // display_and_kind.
  EXPECT_EQ(outer->kind, 7);
  EXPECT_FALSE(d::innermost_enclosing_definition(*db, doc, 60).has_value());
}

TEST(DisplayAndKind, StoredValuesFirstEachCompletedFromTheSymbol) {
  using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
  struct Case {
    std::string symbol;
    std::optional<std::string> display;
    std::optional<int64_t> kind;
    Pair expected;
  };
  // A stored kind that has a name wins, even 0, which is named UnspecifiedKind; an absent or
  // unknown one such as 99999 falls back to the descriptor. An empty stored name is kept beside a
  // usable kind but replaced by "run" when no kind is stored. A local symbol has no descriptor to
  // fall back on, and "syntax:abc" keeps just its stored name.
  const std::vector<Case> cases = {
      {RUN, std::nullopt, std::nullopt, {"run", "METHOD"}},
      {RUN, "Runner", 7, {"Runner", "Class"}},
      {RUN, "Runner", std::nullopt, {"Runner", "METHOD"}},
      {RUN, std::nullopt, 7, {"run", "Class"}},
      {RUN, "", 7, {"", "Class"}},
      {RUN, "", std::nullopt, {"run", "METHOD"}},
      {RUN, std::nullopt, 99999, {"run", "METHOD"}},
      {RUN, std::nullopt, 0, {"run", "UnspecifiedKind"}},
      {"local 3", std::nullopt, std::nullopt, {std::nullopt, std::nullopt}},
      {"syntax:abc", "x", std::nullopt, {"x", std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(d::display_and_kind(c.symbol, c.display, c.kind), c.expected) << c.symbol;

  auto db = Connection::open_memory();
  tavrin::testing::create_converter_schema(*db);
  // A gets a row without name or kind, and B gets no row. Both must come out the same way,
  // completed from the symbol text, while a local symbol stays bare.
  ConverterRows(*db).symbol({.symbol = A});
  EXPECT_EQ(d::symbol_info(*db, A), (SymbolInfo{.symbol = A, .displayName = "A", .kind = "TYPE"}));
  EXPECT_EQ(d::symbol_info(*db, B), (SymbolInfo{.symbol = B, .displayName = "B", .kind = "TYPE"}));
  EXPECT_EQ(d::symbol_info(*db, "local 1"), (SymbolInfo{.symbol = "local 1"}));
}

TEST_F(ScipReading, OutlineKeepsOneEntryPerSymbolOrderedByStart) {
  const int64_t doc = rows.document("A.java");
  // Three of these occurrences add no entry: C is only read, `local 0` is a local, and the second
  // definition of B at 5:1 repeats a symbol already listed.
  rows.chunk(doc, 0,
             {occ({0, 6, 7}, A, 1), occ({1, 0, 4}, B, 1), occ({1, 0, 4}, C, 8), occ({2, 4, 7}, RUN, 1),
              occ({3, 4, 5}, "local 0", 1), occ({5, 1, 2}, B, 1)});
  // A has an enclosing range starting where B's defining occurrence starts: A comes first.
  rows.enclosing_range(doc, rows.symbol_id(A), 1, 0, 9, 1);
  // An enclosing range replaces the range of the defining occurrence, so run is listed from 2:2
  // and not from its name at 2:4. B has none and keeps 1:0 to 1:4.
  rows.enclosing_range(doc, rows.symbol_id(RUN), 2, 2, 4, 3);
  EXPECT_THAT(d::scip_document_symbols(*db, "A.java"),
              ElementsAre(DocumentSymbolEntry{.symbol = A, .displayName = "A", .kind = "TYPE", .range = range(1, 0, 9, 1)},
                          DocumentSymbolEntry{.symbol = B, .displayName = "B", .kind = "TYPE", .range = range(1, 0, 1, 4)},
                          DocumentSymbolEntry{.symbol = RUN, .displayName = "run", .kind = "METHOD", .range = range(2, 2, 4, 3)}));
  EXPECT_TRUE(d::scip_document_symbols(*db, "Unknown.java").empty());
}

// Stored names and kinds reach the outline for symbols the chunk's mentions list and for those
// they do not (read one by one).
TEST_F(ScipReading, OutlineNamesComeFromTheStoredSymbolsWithOrWithoutMentions) {
  // Each symbol takes another way to its name. A is mentioned by its chunk, B has a stored row but
  // no mention, and C has neither, so C falls back to its descriptor.
  const int64_t doc = rows.document("S.java");
  rows.symbol({.symbol = A, .display_name = "Alpha", .kind = 7});
  rows.symbol({.symbol = B, .display_name = "Beta", .kind = 7});
  rows.chunk(doc, 0, {occ({0, 6, 7}, A, 1)});
  const std::string unlisted = tavrin::fixtures::encode_document({occ({4, 1, 2}, B, 1), occ({5, 1, 2}, C, 1)});
  // The raw blob keeps B and C out of the mentions. If the outline relied on mentions alone, B
  // would appear as "B" and TYPE instead of "Beta" and Class.
  rows.chunk(doc, 1, 4, 5, Blob{tavrin::fixtures::zstd_frame(unlisted)});
  EXPECT_THAT(d::scip_document_symbols(*db, "S.java"),
              ElementsAre(DocumentSymbolEntry{.symbol = A, .displayName = "Alpha", .kind = "Class", .range = range(0, 6, 0, 7)},
                          DocumentSymbolEntry{.symbol = B, .displayName = "Beta", .kind = "Class", .range = range(4, 1, 4, 2)},
                          DocumentSymbolEntry{.symbol = C, .displayName = "C", .kind = "TYPE", .range = range(5, 1, 5, 2)}));
}

TEST_F(ScipReading, GenuineCandidatesNeedADefinitionAndSitAtTheFirstOne) {
  const int64_t z = rows.document("z/A.java");
  const int64_t a = rows.document("a/A.java");
  rows.chunk(z, 0, {occ({1, 0, 1}, A, 1)});
  // The definitions are stored out of order. The path is compared first, so a/A.java wins although
  // z/A.java defines A on an earlier line; then 5:2 comes before 5:9 and 7:3.
  rows.chunk(a, 0, {occ({7, 3, 4}, A, 1), occ({5, 9, 10}, A, 1), occ({5, 2, 3}, A, 1), occ({6, 0, 1}, B, 8)});
  const auto found = d::genuine_scip_candidates(*db, "A");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].symbol, A);
  // The dotted path begins with the package name from the symbol, followed by its descriptors
  // without their suffixes.
  EXPECT_EQ(found[0].dotted_path, "demo.pkg.A");
  EXPECT_EQ(found[0].source, "scip");
  EXPECT_EQ(found[0].location, loc("a/A.java", 5, 2, 5, 3));
  // B is only referenced.
  EXPECT_TRUE(d::genuine_scip_candidates(*db, "B").empty());
  // Names match by exact case, so "a" does not find A.
  EXPECT_TRUE(d::genuine_scip_candidates(*db, "a").empty());
}

TEST_F(ScipReading, TypeEdges) {
  const int64_t doc = rows.document("T.java");
  // Gives A and B a place in the file. A type is listed in a hierarchy only if it can be located,
  // by an enclosing range or else by a defining occurrence.
  rows.chunk(doc, 0, {occ({1, 0, 1}, A, 1), occ({2, 0, 1}, B, 1)});
  rows.enclosing_range(doc, rows.symbol_id(A), 1, 0, 1, 9);
  // B: by occurrence only. C: nowhere, so never listed.
  rows.symbol({.symbol = RUN, .relationships = std::vector<RelationshipSpec>{
                                  {.symbol = A, .is_implementation = true},
                                  {.symbol = A, .is_type_definition = true},
                                  {.symbol = B, .is_reference = true},
                                  {.symbol = B, .is_definition = true},
                                  {.symbol = C, .is_implementation = true},
                                  {.symbol = RUN, .is_implementation = true},
                              }});
  rows.enclosing_range(doc, rows.symbol_id(RUN), 3, 0, 4, 0);
  rows.symbol({.symbol = P + "pkg/D#", .relationships = std::vector<RelationshipSpec>{{.symbol = B, .is_type_definition = true}}});
  rows.enclosing_range(doc, rows.symbol_id(P + "pkg/D#"), 5, 0, 6, 0);

  const TypeHierarchyEntry a_entry{SymbolInfo{.symbol = A, .displayName = "A", .kind = "TYPE"}, loc("T.java", 1, 0, 1, 9)};
  const TypeHierarchyEntry self{SymbolInfo{.symbol = RUN, .displayName = "run", .kind = "METHOD"}, loc("T.java", 3, 0, 4, 0)};
  // Implementation and type-definition relationships count as type edges, and each gives its own
  // entry, so A appears twice. The reference and definition relationships to B are ignored, C is
  // dropped for want of a location, and the edge from run to itself stays.
  EXPECT_THAT(d::type_hierarchy_supertypes(*db, RUN), ElementsAre(a_entry, a_entry, self));
  EXPECT_THAT(d::type_hierarchy_subtypes(*db, RUN), ElementsAre(self));
  // The reverse direction keeps the duplicates too: run points at A through two relationships and
  // is listed twice.
  EXPECT_THAT(d::type_hierarchy_subtypes(*db, A), ElementsAre(self, self));
  // B has no enclosing range, so its location is the defining occurrence.
  EXPECT_EQ(d::resolve_symbol_location(*db, B), loc("T.java", 2, 0, 2, 1));
  // The one subtype is D, through its type-definition relationship. The two relationships from run
  // to B are of kinds that make no edge.
  EXPECT_EQ(d::type_hierarchy_subtypes(*db, B).size(), 1u);
  EXPECT_TRUE(d::type_hierarchy_supertypes(*db, A).empty());
  EXPECT_TRUE(d::type_hierarchy_supertypes(*db, P + "pkg/Missing#").empty());

  // One damaged blob anywhere fails every subtype scan; the supertype side reads only its own row.
  db->execute("INSERT INTO global_symbols (symbol, relationships) VALUES (?, ?)", {P + "pkg/E#", Blob{"broken"}});
  EXPECT_THROW(d::type_hierarchy_subtypes(*db, A), OccurrenceDecodeError);
  EXPECT_THAT(d::type_hierarchy_supertypes(*db, RUN), ElementsAre(a_entry, a_entry, self));
  // Asking for E itself does read the broken row, so the supertype side fails here as well.
  EXPECT_THROW(d::type_hierarchy_supertypes(*db, P + "pkg/E#"), OccurrenceDecodeError);
}

TEST(CoverageFromFacts, StatesReasonsAndSnapshotCounts) {
  // The five counts all differ, so two fields swapped on the way into Coverage would show.
  const sb::SnapshotFacts facts{.scip_state = "available", .syntax_counts = sb::CoverageCounts{5, 4, 3, 2, 1}};
  const sb::SnapshotFacts no_counts{.scip_state = "legacy"};
  struct Case {
    std::optional<sb::FileProviderCoverage> row;
    std::string state;
  };
  // Only "parsed" counts as complete. Skipped and failed files report "partial", and so does a
  // state the code does not know, such as "weird", so an unfamiliar value is never taken for full
  // coverage. A file without a row is "not-indexed".
  const std::vector<Case> cases = {
      {std::nullopt, "not-indexed"},
      {sb::FileProviderCoverage{"parsed", std::nullopt, false, false}, "complete"},
      {sb::FileProviderCoverage{"partial", "grammar produced error or missing nodes", false, false}, "partial"},
      {sb::FileProviderCoverage{"skipped", "file exceeds 1 MiB syntax limit", false, false}, "partial"},
      {sb::FileProviderCoverage{"failed", "bad bytes", false, false}, "partial"},
      {sb::FileProviderCoverage{"unsupported", "unsupported extension", false, false}, "unsupported"},
      {sb::FileProviderCoverage{"weird", std::nullopt, false, false}, "partial"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> reason = c.row ? c.row->reason : std::nullopt;
    EXPECT_EQ(d::coverage_from_facts(c.row, facts), (Coverage{c.state, reason, 5, 4, 3, 2, 1}));
    // Without syntax counts in the facts the totals are zero, but state and reason still come from
    // the row of the file.
    EXPECT_EQ(d::coverage_from_facts(c.row, no_counts), (Coverage{c.state, reason, 0, 0, 0, 0, 0}));
  }
}

TEST(SyntaxAdapters, SpansPassThroughUnchanged) {
  // In both spans the last four numbers are the start and end positions: {14, 15, 1, 3, 1, 4}
  // becomes 1:3 to 1:4. The first two do not appear in the results.
  const tavrin::syntax::SyntaxSymbol sym{.symbol = "syntax:1",
                                         .file_path = "m.py",
                                         .name = "g",
                                         .qualified_name = "C.g",
                                         .kind = tavrin::symbols::DescriptorKind::METHOD,
                                         .parent_symbol = "syntax:0",
                                         .declaration = {10, 40, 1, 0, 2, 0},
                                         .selection = {14, 15, 1, 3, 1, 4}};
  // A location points at the name unless use_declaration asks for the whole declaration.
  EXPECT_EQ(d::syntax_location(sym),
            (Location{.path = "m.py", .range = range(1, 3, 1, 4), .source = "tree-sitter", .positionEncoding = "utf-8"}));
  EXPECT_EQ(d::syntax_location(sym, {.use_declaration = true}).range, range(1, 0, 2, 0));
  // An outline entry carries both spans: the declaration as range and the name as selectionRange.
  // A location returned by default therefore equals the selectionRange of the entry, not its
  // range.
  const DocumentSymbolEntry entry = d::syntax_symbol_to_entry(sym);
  EXPECT_EQ(entry, (DocumentSymbolEntry{.symbol = "syntax:1", .displayName = "g", .kind = "METHOD",
                                        .range = range(1, 0, 2, 0), .source = "tree-sitter",
                                        .selectionRange = range(1, 3, 1, 4), .positionEncoding = "utf-8",
                                        .qualifiedName = "C.g", .parentSymbol = "syntax:0"}));
}
