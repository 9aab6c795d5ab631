/*
 * Checks how snapshot facts are read from a database: from the sealed tavrin_snapshot row when
 * that table exists, and otherwise derived from the converter tables with scip_state "legacy". The
 * corruption and conversion tests fill a loosely typed snapshot table one row at a time and
 * compare the error text or the converted values. Derived facts go into a cache that is shared
 * across connections and keyed by file path. The cache tests therefore empty it before and after
 * each run, and their size assertions depend on that.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/converter_db.h"
#include "support/git_repo.h"
#include "tavrin/blobwire.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace sb = tavrin::snapshot_builder;
namespace fs = std::filesystem;
using tavrin::sqlite::Connection;
using tavrin::testing::IndexSpec;
using tavrin::testing::OccurrenceSpec;
using tavrin::testing::TempDir;
using ::testing::StartsWith;

namespace {

const std::string SYM_F = "scip-python python pkg 1.0 a/f().";

// Role 1 is the SCIP definition bit, while 8 has no definition bit and serves as a plain
// reference. The definition also has an enclosing range, which the call capability needs besides a
// reference. No relationships are given, so scip_types stays false wherever this index is used.
IndexSpec one_definition() {
  return IndexSpec{.documents = {{.relative_path = "a.py",
                                  .occurrences = {{.range = {0, 4, 5}, .symbol = SYM_F, .symbol_roles = 1,
                                                   .enclosing_range = {0, 0, 2, 0}},
                                                  {.range = {5, 0, 1}, .symbol = SYM_F, .symbol_roles = 8}},
                                  .symbols = {{.symbol = SYM_F}}}}};
}

// A snapshot table that accepts anything, as a damaged file might hold.
void make_loose_snapshot_table(Connection& db) {
  // The last six columns have no declared type, so SQLite keeps a bound value as it is: the
  // integer 7 stays an integer in syntax_counts. Without NOT NULL or key constraints the table
  // also takes a NULL commit or a row whose singleton is 2.
  db.exec(
      "CREATE TABLE tavrin_snapshot (singleton INTEGER, format_version INTEGER, generation TEXT, commit_sha TEXT,"
      " published_at TEXT, source_hash TEXT, scip_state TEXT, scip_outlines, scip_definitions, scip_references,"
      " scip_calls, scip_types, syntax_counts)");
}

// Deleting first leaves exactly one row with singleton 1. The flag goes into scip_outlines only;
// the other four flags are fixed at 0, NULL, 2 and 0, which the conversion test relies on.
void insert_row(Connection& db, const tavrin::sqlite::Value& commit, const tavrin::sqlite::Value& counts,
                const tavrin::sqlite::Value& flag = int64_t{1}) {
  db.execute("DELETE FROM tavrin_snapshot");
  db.execute(
      "INSERT INTO tavrin_snapshot VALUES (1, 1, 'gen', ?, 'now', 'digest', 'available', ?, 0, NULL, 2, 0, ?)",
      {commit, flag, counts});
}

// An exception of another type passes through and fails the calling test. When nothing is thrown,
// the returned text matches none of the expected messages.
std::string corruption_message(Connection& db) {
  try {
    sb::read_snapshot_facts(db);
  } catch (const sb::SnapshotCorruptionError& e) {
    return e.what();
  }
  return "(no error)";
}

// Cached entries outlive the connection that produced them. Clearing before a test makes its size
// checks start from zero, and clearing afterwards keeps its entries out of later tests.
class LegacyFacts : public ::testing::Test {
 protected:
  void SetUp() override { sb::detail::clear_legacy_facts_cache(); }
  void TearDown() override { sb::detail::clear_legacy_facts_cache(); }
  TempDir dir;
};

}  // namespace

TEST(SnapshotFacts, SealedSnapshotReadsBack) {
  TempDir dir;
  const fs::path path = dir.path() / "index.db";
  tavrin::testing::write_converter_db(path, one_definition());
  auto db = Connection::open(path);
  db->exec(sb::detail::SYNTAX_SCHEMA);
  // Two files in scope, one parsed and one unsupported, give the counts {1, 0, 0, 0, 1} in the
  // order parsed, partial, failed, skipped, unsupported.
  db->exec("INSERT INTO syntax_files (file_path, in_scope, state) VALUES ('a.py', 1, 'parsed'), ('b', 1, 'unsupported')");
  const sb::SnapshotFacts sealed = sb::finalize_snapshot(
      *db, {.generation = "g", .commit_sha = "c", .published_at = "t", .source_hash = "h", .scip_state = "partial"});
  // What sealing returns must equal what a later read builds from the stored row.
  EXPECT_EQ(sb::read_snapshot_facts(*db), sealed);
  EXPECT_EQ(sealed, (sb::SnapshotFacts{.generation = "g",
                                       .commit_sha = "c",
                                       .source_hash = "h",
                                       .scip_state = "partial",
                                       .syntax_counts = sb::CoverageCounts{1, 0, 0, 0, 1},
                                       .scip_outlines = true,
                                       .scip_definitions = true,
                                       .scip_references = true,
                                       .scip_calls = true,
                                       .scip_types = false}));
  EXPECT_TRUE(sb::has_syntax_tables(*db));
  EXPECT_TRUE(sb::has_scip_tables(*db));
  // A sealed row is read directly, so nothing is derived or cached. This test has no fixture, so
  // the zero also depends on the cache tests clearing up after themselves.
  EXPECT_EQ(sb::detail::legacy_facts_cache_size(), 0u);
}

TEST(SnapshotFacts, CorruptRows) {
  auto db = Connection::open_memory();
  make_loose_snapshot_table(*db);
  // An existing but empty table is an error; the reader does not fall back to deriving legacy
  // facts.
  EXPECT_EQ(corruption_message(*db), "tavrin_snapshot table exists but has no singleton row");

  // Only singleton 1 counts.
  db->exec("INSERT INTO tavrin_snapshot VALUES (2, 1, 'g', 'c', 't', 'h', 's', 0, 0, 0, 0, 0, '{}')");
  EXPECT_EQ(corruption_message(*db), "tavrin_snapshot table exists but has no singleton row");

  // A NULL required field is reported before malformed counts.
  insert_row(*db, nullptr, std::string("not json"));
  EXPECT_EQ(corruption_message(*db), "tavrin_snapshot row is missing required fields");

  // An empty object is valid JSON but has no counts. The message quotes the first missing key, and
  // the original lookup error stays reachable through cause().
  insert_row(*db, std::string("c"), std::string("{}"));
  try {
    sb::read_snapshot_facts(*db);
    FAIL();
  } catch (const sb::SnapshotCorruptionError& e) {
    EXPECT_EQ(std::string(e.what()), "tavrin_snapshot.syntax_counts is malformed: 'parsed'");
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), tavrin::LookupError);
  }

  // The list runs from text that is not JSON, through JSON that is not an object, to objects with
  // a wrong or missing value, and ends with an SQL NULL and a plain integer. The tail of the
  // message differs by case, so only its prefix is compared.
  const std::vector<tavrin::sqlite::Value> malformed = {
      std::string("not json"),
      std::string("[1, 2, 3, 4, 5]"),
      std::string("5"),
      std::string("null"),
      std::string(R"({"parsed": {}, "partial": 0, "failed": 0, "skipped": 0, "unsupported": 0})"),
      std::string(R"({"parsed": "many", "partial": 0, "failed": 0, "skipped": 0, "unsupported": 0})"),
      std::string(R"({"parsed": null, "partial": 0, "failed": 0, "skipped": 0, "unsupported": 0})"),
      std::string(R"({"parsed": 1, "partial": 0, "failed": 0, "skipped": 0})"),
      nullptr,
      int64_t{7},
  };
  for (const auto& counts : malformed) {
    insert_row(*db, std::string("c"), counts);
    EXPECT_THAT(corruption_message(*db), StartsWith("tavrin_snapshot.syntax_counts is malformed: "));
  }
}

TEST(SnapshotFacts, CountsAndFlagsAreConvertedLeniently) {
  auto db = Connection::open_memory();
  make_loose_snapshot_table(*db);
  insert_row(*db, std::string("c"),
             std::string(R"({"parsed": 2.9, "partial": true, "failed": " -3 ", "skipped": false, "unsupported": 4,)"
                         R"( "extra": "ignored"})"),
             int64_t{2});
  const sb::SnapshotFacts facts = sb::read_snapshot_facts(*db);
  // 2.9 is cut to 2, true becomes 1, the padded text " -3 " is parsed to -3 and kept although
  // negative, and false becomes 0. The unknown key "extra" has no effect.
  EXPECT_EQ(facts.syntax_counts, (sb::CoverageCounts{2, 1, -3, 0, 4}));
  EXPECT_TRUE(facts.scip_outlines);     // 2
  EXPECT_FALSE(facts.scip_definitions);  // 0
  EXPECT_FALSE(facts.scip_references);   // NULL
  EXPECT_TRUE(facts.scip_calls);         // 2
  EXPECT_FALSE(facts.scip_types);
  EXPECT_EQ(facts.scip_state, "available");
}

TEST(SnapshotFacts, MissingColumnIsADatabaseError) {
  auto db = Connection::open_memory();
  // The table exists, so the reader takes the sealed path, and the absent columns make its
  // statement fail. That happens even though the table has no row.
  db->exec("CREATE TABLE tavrin_snapshot (singleton INTEGER PRIMARY KEY, generation TEXT)");
  EXPECT_THROW(sb::read_snapshot_facts(*db), tavrin::DatabaseError);
}

TEST_F(LegacyFacts, DatabaseWithoutAnyTable) {
  auto db = Connection::open(dir.path() / "bare.db");
  db->exec("CREATE TABLE unrelated (x)");
  // With neither kind of table there is nothing to derive, so apart from scip_state each field
  // keeps its default.
  EXPECT_EQ(sb::read_snapshot_facts(*db), (sb::SnapshotFacts{.scip_state = "legacy"}));
  EXPECT_FALSE(sb::has_syntax_tables(*db));
  EXPECT_FALSE(sb::has_scip_tables(*db));
}

TEST_F(LegacyFacts, DerivedOnceAndCachedPerFile) {
  const fs::path path = dir.path() / "legacy.db";
  tavrin::testing::write_converter_db(path, one_definition());
  const sb::SnapshotFacts expected{.scip_state = "legacy",
                                   .scip_outlines = true,
                                   .scip_definitions = true,
                                   .scip_references = true,
                                   .scip_calls = true};
  {
    auto db = Connection::open(path);
    EXPECT_FALSE(sb::has_syntax_tables(*db));
    EXPECT_TRUE(sb::has_scip_tables(*db));
    EXPECT_EQ(sb::read_snapshot_facts(*db), expected);
  }
  // The key may be the resolved path or the path as opened, for example when the temporary
  // directory is reached through a link, so either spelling is accepted.
  EXPECT_TRUE(sb::detail::legacy_facts_cached(fs::canonical(path).string()) ||
              sb::detail::legacy_facts_cached(path.string()));
  // Break every blob: a second read through a new connection does not decode anything.
  {
    auto db = Connection::open(path);
    db->execute("UPDATE chunks SET occurrences = ?", {tavrin::sqlite::Blob{"garbage"}});
  }
  // The immutable connection finds the entry made through the ordinary one. The unchanged answer
  // also shows that an entry is not checked again against the file's contents.
  auto db = Connection::open_immutable(path);
  EXPECT_EQ(sb::read_snapshot_facts(*db), expected);

  // A file that does not decode is never cached.
  const fs::path broken = dir.path() / "broken.db";
  // The copy has the broken blobs but a new path, so the lookup misses the cache and has to
  // decode.
  fs::copy_file(path, broken);
  auto b = Connection::open(broken);
  EXPECT_THROW(sb::read_snapshot_facts(*b), tavrin::blobwire::OccurrenceDecodeError);
  EXPECT_EQ(sb::detail::legacy_facts_cache_size(), 1u);
}

TEST_F(LegacyFacts, InMemoryDatabasesAreNeverCached) {
  auto db = Connection::open_memory();
  tavrin::testing::write_converter_index(*db, one_definition());
  EXPECT_TRUE(sb::read_snapshot_facts(*db).scip_definitions);
  EXPECT_EQ(sb::detail::legacy_facts_cache_size(), 0u);
  // The second read uses the same connection and still meets the broken blob, which shows that the
  // first answer was not remembered.
  db->execute("UPDATE chunks SET occurrences = ?", {tavrin::sqlite::Blob{"garbage"}});
  EXPECT_THROW(sb::read_snapshot_facts(*db), tavrin::blobwire::OccurrenceDecodeError);
}

TEST_F(LegacyFacts, LeastRecentlyUsedFileIsEvicted) {
  std::vector<std::string> paths;
  // This makes 66 files: the first 64 fill the cache, and the last two force one eviction each.
  for (int i = 0; i <= 65; ++i) {
    const fs::path p = dir.path() / ("legacy-" + std::to_string(i) + ".db");
    auto db = Connection::open(p);
    db->exec("CREATE TABLE unrelated (x)");
    // The path is stored as the connection reports it, because the cache is queried with that
    // spelling below.
    paths.push_back(sb::detail::conn_db_path(*db));
  }
  auto read = [&](int i) {
    auto db = Connection::open(paths[i]);
    sb::read_snapshot_facts(*db);
  };
  for (int i = 0; i < 64; ++i) read(i);
  EXPECT_EQ(sb::detail::legacy_facts_cache_size(), 64u);
  // Reading file 0 again moves it to the recent end, so the order from oldest is 1, 2, up to 63,
  // then 0. File 64 then pushes out 1, and file 65 pushes out 2.
  read(0);   // refreshed just before the 65th
  read(64);  // evicts the least recently used: file 1
  EXPECT_EQ(sb::detail::legacy_facts_cache_size(), 64u);
  EXPECT_TRUE(sb::detail::legacy_facts_cached(paths[0]));
  EXPECT_FALSE(sb::detail::legacy_facts_cached(paths[1]));
  EXPECT_TRUE(sb::detail::legacy_facts_cached(paths[64]));
  read(65);  // next in line: file 2
  EXPECT_FALSE(sb::detail::legacy_facts_cached(paths[2]));
  EXPECT_TRUE(sb::detail::legacy_facts_cached(paths[0]));
}

TEST(SnapshotTables, ProbesAnswerForTablesNotRows) {
  auto db = Connection::open_memory();
  db->exec(sb::detail::SYNTAX_SCHEMA);
  EXPECT_TRUE(sb::has_syntax_tables(*db));  // empty
  EXPECT_FALSE(sb::has_scip_tables(*db));   // syntax-only snapshot
  EXPECT_EQ(sb::detail::conn_db_path(*db), "");
}
