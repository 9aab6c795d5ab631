/*
 * Checks how a syntax database is merged into a converted SCIP index and how the result is sealed.
 * Helpers write the two databases as separate files; copy_syntax_tables brings the syntax rows
 * over and drops converted documents whose files are not in scope. finalize_snapshot then reads
 * the remaining occurrences, sets the coverage bits on syntax_files and writes the single
 * tavrin_snapshot row. The copy has to come first, because sealing works on the copied file rows.
 * The failure tests check that a failed step leaves no open transaction and no partial result.
 */
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/converter_db.h"
#include "support/git_repo.h"
#include "tavrin/blobwire.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/query/relationships.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace sb = tavrin::snapshot_builder;
namespace fs = std::filesystem;
using tavrin::sqlite::Connection;
using tavrin::testing::ConverterRows;
using tavrin::testing::DocumentSpec;
using tavrin::testing::IndexSpec;
using tavrin::testing::OccurrenceSpec;
using tavrin::testing::SymbolSpec;
using tavrin::testing::TempDir;

namespace {

const std::string SYM_F = "scip-python python pkg 1.0 a/f().";
const std::string SYM_G = "scip-python python pkg 1.0 b/g().";
const std::string SYM_C = "scip-python python pkg 1.0 c/C#";

// Only rows with in_scope 1 enter the sealed counts and keep their converted documents. The state
// is independent of that: an unsupported file can be in scope.
struct FileRow {
  std::string path;
  int64_t in_scope;
  std::string state;
};

// A syntax database as the build leaves it: the schema, the given file rows and one declaration
// per parsed file.
void make_syntax_db(const fs::path& path, const std::vector<FileRow>& files) {
  auto db = Connection::open(path);
  db->exec(sb::detail::SYNTAX_SCHEMA);
  // Numbering restarts for each database, so two databases with parsed files would both contain
  // "syntax:1". The test that merges a second database therefore gives it only a skipped file.
  int n = 0;
  for (const FileRow& f : files) {
    db->execute(
        "INSERT INTO syntax_files (file_path, language, file_hash, parser_identity, in_scope, state, reason, "
        "scip_outline, scip_definition) VALUES (?, 'python', NULL, NULL, ?, ?, NULL, 0, 0)",
        {f.path, f.in_scope, f.state});
    if (f.state == "parsed") {
      db->execute("INSERT INTO syntax_symbols VALUES (?, ?, 'f', 'f', 'METHOD', NULL, 0, 9, 0, 0, 0, 9, 4, 5, 0, 4, 0, 5)",
                  {"syntax:" + std::to_string(++n), f.path});
    }
  }
}

// Maps each path to its outline bit and definition bit, in that order. std::get throws if a bit
// was stored as anything but an integer, so a NULL cannot pass for 0.
std::map<std::string, std::pair<int64_t, int64_t>> coverage_bits(Connection& db) {
  std::map<std::string, std::pair<int64_t, int64_t>> bits;
  for (const auto& row : db.query("SELECT file_path, scip_outline, scip_definition FROM syntax_files")) {
    bits[std::get<std::string>(row[0])] = {std::get<int64_t>(row[1]), std::get<int64_t>(row[2])};
  }
  return bits;
}

// Needs a statement that returns at least one row with an integer in its first column, which holds
// for COUNT and for a sum over the sealed row.
int64_t count(Connection& db, const std::string& sql) { return std::get<int64_t>(db.query(sql)[0][0]); }

// A connection with nothing attached lists only "main", which gives 1. A higher number after a
// copy means that the source database was left attached.
size_t attached_databases(Connection& db) { return db.query("PRAGMA database_list").size(); }

// Only the generation can vary, so a test that seals twice can tell from the stored row which call
// wrote it.
sb::FinalizeOptions seal_args(std::string generation = "0123456789abcdef0123456789abcdef") {
  return sb::FinalizeOptions{.generation = std::move(generation),
                             .commit_sha = "c0ffee",
                             .published_at = "2026-01-02T03:04:05+00:00",
                             .source_hash = "digest",
                             .scip_state = "available"};
}

// The three-number range is the SCIP short form: line, start character, end character on the same
// line. With no enclosing range given, the symbol still counts as a definition but adds nothing
// towards call support.
OccurrenceSpec def(const std::string& symbol, int line, std::vector<int32_t> enclosing = {}) {
  return OccurrenceSpec{.range = {line, 4, 5}, .symbol = symbol, .symbol_roles = 1, .enclosing_range = enclosing};
}
// Role 8 lacks the definition bit, so this occurrence never gives a file outline or definition
// coverage.
OccurrenceSpec ref(const std::string& symbol, int line) {
  return OccurrenceSpec{.range = {line, 0, 1}, .symbol = symbol, .symbol_roles = 8};
}

// Members are initialised in declaration order, so dir has to stay above the two paths built from
// it.
class MergeTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path syntax_db = dir.path() / "syntax.db";
  fs::path converted = dir.path() / "index.db";
};

}  // namespace

TEST_F(MergeTest, CopiesRowsAndCreatesTheSchemaOnce) {
  make_syntax_db(syntax_db, {{"a.py", 1, "parsed"}, {"b.txt", 1, "unsupported"}});
  tavrin::testing::write_converter_db(converted, IndexSpec{.documents = {{.relative_path = "a.py",
                                                                          .occurrences = {def(SYM_F, 0)},
                                                                          .symbols = {{.symbol = SYM_F}}}}});
  auto target = Connection::open(converted);
  sb::copy_syntax_tables(syntax_db, *target);
  EXPECT_EQ(count(*target, "SELECT COUNT(*) FROM syntax_files"), 2);
  EXPECT_EQ(count(*target, "SELECT COUNT(*) FROM syntax_symbols"), 1);
  // The copy creates the snapshot table but leaves it empty; only sealing writes the row.
  EXPECT_EQ(count(*target, "SELECT COUNT(*) FROM tavrin_snapshot"), 0);
  EXPECT_EQ(count(*target, "SELECT COUNT(*) FROM documents"), 1);
  // The source must be detached and the transaction closed, so the same connection can take the
  // second copy below.
  EXPECT_EQ(attached_databases(*target), 1u);
  EXPECT_FALSE(target->in_transaction());

  // A second syntax database goes into the existing tables.
  const fs::path second = dir.path() / "second.db";
  make_syntax_db(second, {{"c.py", 0, "skipped"}});
  sb::copy_syntax_tables(second, *target);
  EXPECT_EQ(count(*target, "SELECT COUNT(*) FROM syntax_files"), 3);
}

TEST_F(MergeTest, MergingTwiceFailsAndKeepsTheFirstRows) {
  make_syntax_db(syntax_db, {{"a.py", 1, "parsed"}, {"b.py", 1, "parsed"}});
  tavrin::testing::write_converter_db(converted, IndexSpec{});
  auto target = Connection::open(converted);
  sb::copy_syntax_tables(syntax_db, *target);
  // The second copy repeats the keys of the first and must fail as a whole. The counts below would
  // differ from 2 if part of it had stayed.
  EXPECT_THROW(sb::copy_syntax_tables(syntax_db, *target), tavrin::DatabaseError);
  EXPECT_FALSE(target->in_transaction());
  // The source is detached on the failure path too, not only after a successful copy.
  EXPECT_EQ(attached_databases(*target), 1u);
  EXPECT_EQ(count(*target, "SELECT COUNT(*) FROM syntax_files"), 2);
  EXPECT_EQ(count(*target, "SELECT COUNT(*) FROM syntax_symbols"), 2);
}

TEST_F(MergeTest, SourceWithoutSyntaxTablesFailsCleanly) {
  tavrin::testing::write_converter_db(converted, IndexSpec{});
  { auto empty = Connection::open(dir.path() / "empty.db"); empty->exec("CREATE TABLE unrelated (x)"); }
  auto target = Connection::open(converted);
  EXPECT_THROW(sb::copy_syntax_tables(dir.path() / "empty.db", *target), tavrin::DatabaseError);
  EXPECT_FALSE(target->in_transaction());
  EXPECT_EQ(attached_databases(*target), 1u);
  // This query needs the table to exist, so it also shows that the schema is in place although the
  // copy failed.
  EXPECT_EQ(count(*target, "SELECT COUNT(*) FROM syntax_files"), 0);
}

TEST_F(MergeTest, SealOfASyntaxOnlyDatabase) {
  // Six of the eight rows are in scope. big.py is the one skipped file that counts; link.py and
  // vendor/sub are out of scope, so the sealed counts are 1, 1, 1, 1 and 2.
  make_syntax_db(syntax_db, {{"a.py", 1, "parsed"},
                             {"b.py", 1, "partial"},
                             {"c.py", 1, "failed"},
                             {"big.py", 1, "skipped"},
                             {"link.py", 0, "skipped"},
                             {"vendor/sub", 0, "skipped"},
                             {"x.txt", 1, "unsupported"},
                             {"y.txt", 1, "unsupported"}});
  // The syntax database is sealed directly, without converter tables. All capability flags come
  // out false, while scip_state is stored as the caller gave it.
  auto db = Connection::open(syntax_db);
  const sb::SnapshotFacts facts = sb::finalize_snapshot(*db, seal_args());
  EXPECT_EQ(facts, (sb::SnapshotFacts{.generation = "0123456789abcdef0123456789abcdef",
                                      .commit_sha = "c0ffee",
                                      .source_hash = "digest",
                                      .scip_state = "available",
                                      .syntax_counts = sb::CoverageCounts{1, 1, 1, 1, 2}}));
  const auto row = db->query("SELECT * FROM tavrin_snapshot");
  ASSERT_EQ(row.size(), 1u);
  // Values in column order: the singleton and the format version, the five seal arguments, the
  // five flags, then the counts. The counts are compared as text, so key order and spacing matter
  // as well.
  const std::vector<tavrin::sqlite::Value> expected = {
      int64_t{1}, int64_t{1}, std::string("0123456789abcdef0123456789abcdef"), std::string("c0ffee"),
      std::string("2026-01-02T03:04:05+00:00"), std::string("digest"), std::string("available"),
      int64_t{0}, int64_t{0}, int64_t{0}, int64_t{0}, int64_t{0},
      std::string(R"({"parsed": 1, "partial": 1, "failed": 1, "skipped": 1, "unsupported": 2})")};
  EXPECT_EQ(row[0], expected);
  for (const auto& [path, bits] : coverage_bits(*db)) EXPECT_EQ(bits, std::make_pair(int64_t{0}, int64_t{0})) << path;
}

TEST_F(MergeTest, EmptySyntaxFilesGiveZeroCounts) {
  // With no files at all the five keys are still written with 0. The reader treats a missing key
  // as corruption, so an empty object would not do.
  make_syntax_db(syntax_db, {});
  auto db = Connection::open(syntax_db);
  sb::finalize_snapshot(*db, seal_args());
  EXPECT_EQ(std::get<std::string>(db->query("SELECT syntax_counts FROM tavrin_snapshot")[0][0]),
            R"({"parsed": 0, "partial": 0, "failed": 0, "skipped": 0, "unsupported": 0})");
}

TEST_F(MergeTest, CoverageFromConvertedData) {
  make_syntax_db(syntax_db, {{"a.py", 1, "parsed"},
                             {"b.py", 1, "parsed"},
                             {"c.py", 1, "parsed"},
                             {"d.py", 1, "parsed"}});
  // a.py: a non-local definition with an enclosing range. b.py: an enclosing-range row only (no
  // decoded definition). c.py: a non-local reference. d.py: local occurrences only. gen/x.py: a
  // definition in a file the syntax tables do not know.
  tavrin::testing::write_converter_db(
      converted,
      IndexSpec{.documents = {
                    {.relative_path = "a.py", .occurrences = {def(SYM_F, 0, {0, 0, 3, 0})}, .symbols = {{.symbol = SYM_F}}},
                    {.relative_path = "b.py", .symbols = {{.symbol = SYM_G}}},
                    {.relative_path = "c.py", .occurrences = {ref(SYM_F, 2)}},
                    {.relative_path = "d.py", .occurrences = {def("local 1", 0), ref("local 1", 1)}},
                    {.relative_path = "gen/x.py", .occurrences = {def(SYM_C, 0)}, .symbols = {{.symbol = SYM_C}}},
                }});
  {
    auto db = Connection::open(converted);
    ConverterRows rows(*db);
    // 2 is the document id of b.py, the second document in the index. The row is added by hand
    // because b.py has no occurrence that could carry an enclosing range.
    rows.enclosing_range(2, rows.symbol_id(SYM_G), 0, 0, 5, 0);
  }
  auto target = Connection::open(converted);
  sb::copy_syntax_tables(syntax_db, *target);
  const sb::SnapshotFacts facts = sb::finalize_snapshot(*target, seal_args());
  // A non-local definition sets both bits, an enclosing range alone sets the outline bit, and a
  // reference or local symbols set neither.
  const std::map<std::string, std::pair<int64_t, int64_t>> expected = {
      {"a.py", {1, 1}}, {"b.py", {1, 0}}, {"c.py", {0, 0}}, {"d.py", {0, 0}}};
  EXPECT_EQ(coverage_bits(*target), expected);
  EXPECT_TRUE(facts.scip_outlines);
  EXPECT_TRUE(facts.scip_definitions);
  EXPECT_TRUE(facts.scip_references);
  // Calls need both a non-local occurrence and an enclosing range somewhere in the index; they
  // need not come from the same file.
  EXPECT_TRUE(facts.scip_calls);
  EXPECT_FALSE(facts.scip_types);
  // The sum is 4 only if the four flags are stored as 1, which ties the stored row to the returned
  // facts.
  EXPECT_EQ(count(*target, "SELECT scip_outlines + scip_definitions + scip_references + scip_calls FROM tavrin_snapshot"),
            4);

  // gen/x.py, which the capture never admitted, left with the merge.
  const sb::detail::ScipCapabilityFacts derived = sb::detail::scip_capability_facts(*target);
  EXPECT_EQ(derived.outline_paths, (std::set<std::string>{"a.py", "b.py"}));
  EXPECT_EQ(derived.definition_paths, (std::set<std::string>{"a.py"}));
}

// An indexer reads the working tree: links to files and directories outside the repository, a
// submodule's checkout. Only the documents of admitted files survive the merge, with the symbols
// that belong to them.
TEST_F(MergeTest, OnlyDocumentsOfAdmittedFilesSurviveTheMerge) {
  const std::string MAIN = "scip-python python demo 1 main/main().";
  const std::string BOTH = "scip-python python demo 1 shared/Both#";
  const std::string STUB = "scip-python python demo 1 stubs/api/f().";
  const std::string LIST = "scip-python python python-stdlib 3.11 builtins/list#";
  const std::string ROOT = "scip-python python demo 1 passwd/root.";
  const std::string DAEMON = "scip-python python demo 1 passwd/daemon.";
  const std::string DICT = "scip-python python python-stdlib 3.11 builtins/dict#";
  const std::string SITE = "scip-python python demo 1 `etc.python3.11.sitecustomize`/main().";
  const std::string SUB = "scip-python python demo 1 vendored.sub/helper().";
  // Only main.py and stubs/api.pyi are in scope. The rest cover the ways to be left out: a row
  // with in_scope 0, a path below such a row ("etc", "vendored"), and no row at all
  // (untracked.py).
  make_syntax_db(syntax_db, {{"main.py", 1, "parsed"},
                             {"stubs/api.pyi", 1, "unsupported"},
                             {"passwd.py", 0, "skipped"},
                             {"etc", 0, "skipped"},
                             {"vendored", 0, "skipped"},
                             {"node_modules/m.py", 0, "skipped"}});
  // This relationship hangs on ROOT, whose symbol survives because main.py uses it, although the
  // document that supplied the relationship is dropped.
  const auto rel = std::vector<tavrin::testing::RelationshipSpec>{{.symbol = MAIN, .is_implementation = true}};
  // The overlaps matter here. BOTH is defined in a kept and in a dropped document, LIST is
  // referenced from both, and ROOT and SUB are referenced in main.py but defined only in dropped
  // documents. DAEMON, DICT and SITE occur in dropped documents alone.
  tavrin::testing::write_converter_db(
      converted,
      IndexSpec{.documents = {
                    {.relative_path = "main.py",
                     .occurrences = {def(MAIN, 0, {0, 0, 4, 0}), def(BOTH, 5), ref(ROOT, 1), ref(LIST, 2), ref(SUB, 3)},
                     .symbols = {{.symbol = MAIN}, {.symbol = BOTH}}},
                    {.relative_path = "stubs/api.pyi", .occurrences = {def(STUB, 0)}, .symbols = {{.symbol = STUB}}},
                    {.relative_path = "passwd.py",
                     .occurrences = {def(ROOT, 0), def(DAEMON, 1), def(BOTH, 2), ref(LIST, 3), ref(DICT, 4), ref(MAIN, 5)},
                     .symbols = {{.symbol = ROOT, .relationships = rel}, {.symbol = DAEMON}}},
                    {.relative_path = "etc/python3.11/sitecustomize.py",
                     .occurrences = {def(SITE, 0, {0, 0, 9, 0})},
                     .symbols = {{.symbol = SITE}}},
                    {.relative_path = "vendored/sub.py", .occurrences = {def(SUB, 0)}, .symbols = {{.symbol = SUB}}},
                    {.relative_path = "node_modules/m.py"},
                    {.relative_path = "untracked.py"},
                }});
  auto target = Connection::open(converted);
  sb::copy_syntax_tables(syntax_db, *target);

  // Collects the first column as a set, so row order and repeated values do not affect the
  // comparisons. The column has to be text.
  auto column = [&](const std::string& sql) {
    std::set<std::string> out;
    for (const auto& row : target->query(sql)) out.insert(std::get<std::string>(row[0]));
    return out;
  };
  // stubs/api.pyi stays although its state is "unsupported"; being in scope decides, not whether
  // the file was parsed.
  EXPECT_EQ(column("SELECT relative_path FROM documents"), (std::set<std::string>{"main.py", "stubs/api.pyi"}));
  // ROOT and SUB are used in main.py but defined only behind the link and in the submodule: their
  // uses stay, what the outside documents said of them goes. DICT comes only with the link.
  EXPECT_EQ(column("SELECT symbol FROM global_symbols"), (std::set<std::string>{MAIN, BOTH, STUB, LIST, ROOT, SUB}));
  EXPECT_EQ(column("SELECT d.relative_path FROM chunks c JOIN documents d ON d.id = c.document_id"),
            (std::set<std::string>{"main.py", "stubs/api.pyi"}));
  // ROOT and SUB remain through their references in main.py, and BOTH through its definition
  // there, so each surviving symbol still has a mention.
  EXPECT_EQ(column("SELECT s.symbol FROM mentions m JOIN global_symbols s ON s.id = m.symbol_id"),
            (std::set<std::string>{MAIN, BOTH, STUB, LIST, ROOT, SUB}));
  // A dropped definition is recorded with its path only when the symbol survives and has no
  // definition left. BOTH is still defined in main.py, and DAEMON and SITE are gone entirely, so
  // none of them appears.
  EXPECT_EQ(column("SELECT s.symbol || ' ' || t.path FROM tavrin_dropped_definitions t JOIN global_symbols s ON "
                   "s.id = t.symbol_id"),
            (std::set<std::string>{ROOT + " passwd.py", SUB + " vendored/sub.py"}));
  // Mentions point at chunks and symbols by id, so removing either one without its mentions would
  // leave dangling rows.
  EXPECT_EQ(count(*target, "SELECT COUNT(*) FROM mentions WHERE chunk_id NOT IN (SELECT id FROM chunks) OR "
                           "symbol_id NOT IN (SELECT id FROM global_symbols)"),
            0);
  // The range of SITE goes with its document; only the one from main.py is left.
  EXPECT_EQ(column("SELECT s.symbol FROM defn_enclosing_ranges r JOIN global_symbols s ON s.id = r.symbol_id"),
            (std::set<std::string>{MAIN}));
  // The only relationship came from passwd.py. The ROOT row is kept, but its relationship data has
  // to be cleared, or sealing would report type support.
  EXPECT_FALSE(tavrin::query::relationship_data_present(*target));
  // Helper tables with this prefix must not remain in the published file.
  EXPECT_EQ(count(*target, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'tavrin_unadmitted%'"), 0);
  EXPECT_FALSE(target->in_transaction());

  const sb::SnapshotFacts facts = sb::finalize_snapshot(*target, seal_args());
  EXPECT_TRUE(facts.scip_definitions);
  // Both bits are set for a file the syntax side calls unsupported: the coverage comes from the
  // converted occurrences, whatever the syntax state. The definition has no enclosing range, yet
  // it still gives an outline.
  EXPECT_EQ(coverage_bits(*target)["stubs/api.pyi"], std::make_pair(int64_t{1}, int64_t{1}));
}

TEST_F(MergeTest, AConversionOfAdmittedFilesOnlyIsLeftAsItIs) {
  // Both documents are in scope. SYM_G is only referenced and never defined, and it must still
  // keep its symbol row.
  make_syntax_db(syntax_db, {{"a.py", 1, "parsed"}, {"b.py", 1, "parsed"}});
  tavrin::testing::write_converter_db(
      converted, IndexSpec{.documents = {{.relative_path = "a.py", .occurrences = {def(SYM_F, 0, {0, 0, 1, 0})},
                                          .symbols = {{.symbol = SYM_F}}},
                                         {.relative_path = "b.py", .occurrences = {ref(SYM_F, 0), ref(SYM_G, 1)}}}});
  auto target = Connection::open(converted);
  const auto before = std::vector<int64_t>{count(*target, "SELECT COUNT(*) FROM documents"),
                                           count(*target, "SELECT COUNT(*) FROM global_symbols"),
                                           count(*target, "SELECT COUNT(*) FROM mentions"),
                                           count(*target, "SELECT COUNT(*) FROM defn_enclosing_ranges")};
  sb::copy_syntax_tables(syntax_db, *target);
  EXPECT_EQ(before, (std::vector<int64_t>{count(*target, "SELECT COUNT(*) FROM documents"),
                                          count(*target, "SELECT COUNT(*) FROM global_symbols"),
                                          count(*target, "SELECT COUNT(*) FROM mentions"),
                                          count(*target, "SELECT COUNT(*) FROM defn_enclosing_ranges")}));
  // Running the clean-up again after the copy finds nothing to remove, so the call can be repeated
  // without effect.
  EXPECT_EQ(sb::detail::drop_unadmitted_scip_documents(*target), 0);
}

TEST_F(MergeTest, CapabilityEdgeCases) {
  // The five flags are the expected capabilities in the order of the snapshot columns.
  // extra_enclosing_range adds a range row for SYM_G that no occurrence backs.
  struct Case {
    const char* name;
    IndexSpec index;
    bool extra_enclosing_range;
    bool outlines, definitions, references, calls, types;
  };
  // Read together, the cases give the rules. Definitions need a non-local definition, and outlines
  // need that or an enclosing range. References need any non-local occurrence, calls need
  // references plus an enclosing range, and types need relationship data.
  const std::vector<Case> cases = {
      {"local occurrences only",
       IndexSpec{.documents = {{.relative_path = "a.py", .occurrences = {def("local 0", 0), ref("local 0", 3)}}}},
       false, false, false, false, false, false},
      {"local occurrences and an enclosing range",
       IndexSpec{.documents = {{.relative_path = "a.py", .occurrences = {def("local 0", 0)}, .symbols = {{.symbol = SYM_G}}}}},
       true, true, false, false, false, false},
      {"references without enclosing ranges",
       IndexSpec{.documents = {{.relative_path = "a.py", .occurrences = {def(SYM_F, 0), ref(SYM_F, 3)}, .symbols = {{.symbol = SYM_F}}}}},
       false, true, true, true, false, false},
      {"a reference alone gives no file coverage",
       IndexSpec{.documents = {{.relative_path = "a.py", .occurrences = {ref(SYM_F, 3)}}}},
       false, false, false, true, false, false},
      {"relationship data",
       IndexSpec{.documents = {{.relative_path = "a.py",
                                .occurrences = {def(SYM_C, 0, {0, 0, 9, 1})},
                                .symbols = {{.symbol = SYM_C, .relationships = std::vector<tavrin::testing::RelationshipSpec>{
                                                                  {.symbol = SYM_F, .is_implementation = true}}}}}}},
       false, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps the rows of one index out of the next.
    TempDir d;
    const fs::path path = d.path() / "index.db";
    tavrin::testing::write_converter_db(path, c.index);
    auto db = Connection::open(path);
    if (c.extra_enclosing_range) ConverterRows(*db).enclosing_range(1, ConverterRows(*db).symbol_id(SYM_G), 0, 0, 2, 0);
    // The schema and file row are written directly instead of being copied, so the cases exercise
    // sealing alone, without the step that drops documents.
    db->exec(sb::detail::SYNTAX_SCHEMA);
    db->exec("INSERT INTO syntax_files (file_path, in_scope, state) VALUES ('a.py', 1, 'parsed')");
    const sb::SnapshotFacts facts = sb::finalize_snapshot(*db, seal_args());
    EXPECT_EQ(facts.scip_outlines, c.outlines);
    EXPECT_EQ(facts.scip_definitions, c.definitions);
    EXPECT_EQ(facts.scip_references, c.references);
    EXPECT_EQ(facts.scip_calls, c.calls);
    EXPECT_EQ(facts.scip_types, c.types);
    // With a.py as the only file, its two bits must equal the outline and definition flags of the
    // whole snapshot.
    EXPECT_EQ(coverage_bits(*db)["a.py"], std::make_pair(int64_t{c.outlines}, int64_t{c.definitions}));
  }
}

TEST_F(MergeTest, SealingTwiceGivesOneRowWithTheSecondValues) {
  make_syntax_db(syntax_db, {{"a.py", 1, "parsed"}});
  tavrin::testing::write_converter_db(
      converted, IndexSpec{.documents = {{.relative_path = "a.py", .occurrences = {def(SYM_F, 0)}, .symbols = {{.symbol = SYM_F}}}}});
  auto db = Connection::open(converted);
  sb::copy_syntax_tables(syntax_db, *db);
  const sb::SnapshotFacts first = sb::finalize_snapshot(*db, seal_args("first"));
  const auto bits = coverage_bits(*db);
  // Sealing again replaces the row instead of adding one, and deriving the coverage a second time
  // from the same data gives the same bits.
  const sb::SnapshotFacts second = sb::finalize_snapshot(*db, seal_args("second"));
  EXPECT_EQ(coverage_bits(*db), bits);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM tavrin_snapshot"), 1);
  EXPECT_EQ(std::get<std::string>(db->query("SELECT generation FROM tavrin_snapshot")[0][0]), "second");
  EXPECT_EQ(second.generation, "second");
  EXPECT_EQ(first.scip_definitions, second.scip_definitions);
}

TEST_F(MergeTest, UndecodableBlobLeavesNothingCommitted) {
  make_syntax_db(syntax_db, {{"a.py", 1, "parsed"}, {"b.py", 1, "parsed"}});
  tavrin::testing::write_converter_db(
      converted, IndexSpec{.documents = {{.relative_path = "a.py", .occurrences = {def(SYM_F, 0, {0, 0, 1, 0})},
                                          .symbols = {{.symbol = SYM_F}}}}});
  {
    auto db = Connection::open(converted);
    ConverterRows rows(*db);
    // b.py is in scope in the syntax database. Otherwise the copy would drop this document with
    // its broken chunk, and sealing would have nothing to fail on.
    const int64_t doc = rows.document("b.py");
    rows.chunk(doc, 0, 0, 0, tavrin::sqlite::Blob{"not a zstd frame"});
  }
  {
    auto db = Connection::open(converted);
    sb::copy_syntax_tables(syntax_db, *db);
    // The copy does not trip over the broken blob; the failure comes only when sealing decodes the
    // occurrences.
    EXPECT_THROW(sb::finalize_snapshot(*db, seal_args()), tavrin::blobwire::OccurrenceDecodeError);
    EXPECT_FALSE(db->in_transaction());
  }
  // A new connection sees only what was committed to the file, not state left over in the one that
  // failed.
  auto db = Connection::open(converted);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM tavrin_snapshot"), 0);
  // a.py has a valid definition and would normally get both bits. They must not be stored when
  // another document cannot be decoded.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM syntax_files WHERE scip_outline = 1 OR scip_definition = 1"), 0);
}

TEST_F(MergeTest, FailedResealKeepsTheEarlierSeal) {
  make_syntax_db(syntax_db, {{"a.py", 1, "parsed"}});
  tavrin::testing::write_converter_db(
      converted, IndexSpec{.documents = {{.relative_path = "a.py", .occurrences = {def(SYM_F, 0)}, .symbols = {{.symbol = SYM_F}}}}});
  auto db = Connection::open(converted);
  sb::copy_syntax_tables(syntax_db, *db);
  sb::finalize_snapshot(*db, seal_args("good"));
  // A chunk whose occurrences are text, not bytes.
  ConverterRows(*db).chunk(1, 1, 0, 0, std::string("text, not a blob"));
  EXPECT_THROW(sb::finalize_snapshot(*db, seal_args("bad")), tavrin::ValueError);
  EXPECT_FALSE(db->in_transaction());
  // The earlier row and its coverage bits survive together. A failed seal must not remove the old
  // row before the new one is complete.
  EXPECT_EQ(std::get<std::string>(db->query("SELECT generation FROM tavrin_snapshot")[0][0]), "good");
  EXPECT_EQ(coverage_bits(*db)["a.py"], std::make_pair(int64_t{1}, int64_t{1}));
}

TEST(RelationshipProbe, AnswersWhetherAnyRowHasRelationships) {
  auto db = Connection::open_memory();
  tavrin::testing::create_converter_schema(*db);
  ConverterRows rows(*db);
  EXPECT_FALSE(tavrin::query::relationship_data_present(*db));
  rows.symbol({.symbol = SYM_F});
  // A display name and a kind are not relationship data, so the probe still answers no.
  rows.symbol({.symbol = SYM_G, .display_name = "g", .kind = 17});
  EXPECT_FALSE(tavrin::query::relationship_data_present(*db));
  // The list is present but empty and still counts: the probe asks whether a value is stored, not
  // whether it has entries.
  rows.symbol({.symbol = SYM_C, .relationships = std::vector<tavrin::testing::RelationshipSpec>{}});
  EXPECT_TRUE(tavrin::query::relationship_data_present(*db));
}
