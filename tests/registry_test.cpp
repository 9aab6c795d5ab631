/*
 * Exercises the SQLite-backed repository registry from three sides: the public Registry calls, raw
 * SQL on a second connection to the same file, and the helper functions that work on a record
 * alone. Database tests share a fixture that supplies a path inside a scratch directory; they
 * either let Registry build the file or first lay down an older table and then open it, which
 * triggers column additions and the migration. Results are checked both as mapped records and as
 * stored column text, because the two differ on purpose for nulls and defaults. The later tests
 * need no database: they pin the text encodings, the record defaults and the recovery advice
 * derived from status, origin and the SCIP switch.
 */
#include "tavrin/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/registry_scratch.h"
#include "tavrin/common/errors.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/timeutil.h"

namespace tavrin::registry {
namespace {

namespace fs = std::filesystem;
using regtest::ScratchDir;
using sqlite::Connection;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Order is part of the expectation, since the vectors are compared element by element. The first
// six names are the oldest layout; a column added later has to go at the end, as ALTER TABLE
// appends and upgraded files must end up in the same order as new ones.
const std::vector<std::string> CURRENT_COLUMNS = {
    "slug",          "path",          "language",          "commit_sha",          "last_indexed",
    "status",        "scheme_override", "semantic_indexed_at", "semantic_include", "language_override",
    "tracked_files", "status_origin", "status_reason",     "status_stderr",       "scip_enabled",
    "scip_state",    "scip_failure_reason", "scip_failure_stderr", "scip_failed_at_sha",
    "semantic_declined", "status_cause"};

// Opens its own connection, so the answer comes from the file and not from the state of a Registry
// that may still be open.
std::vector<std::string> columns_of(const fs::path& db) {
  auto conn = Connection::open(db);
  return sqlite::table_columns(*conn, "repos");
}

// The raw stored value of one column of one row, as text ("NULL" for NULL).
std::string stored(const fs::path& db, const std::string& slug, const std::string& column) {
  auto conn = Connection::open(db);
  // A column name cannot be a bound parameter in SQL, so it is concatenated and callers must pass
  // literal names. The slug is a value and is bound.
  auto rows = conn->query("SELECT " + column + " FROM repos WHERE slug = ?", {slug});
  // A missing row gets its own marker, so a test that expects "NULL" fails instead of passing when
  // the row was never written.
  if (rows.empty()) return "<no row>";
  const auto& v = rows[0][0];
  if (std::holds_alternative<std::nullptr_t>(v)) return "NULL";
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  // Null and integer are handled above, so text is what remains; a value of another kind, such as
  // a REAL, makes std::get throw and fails the test.
  return std::get<std::string>(v);
}

// Gives each test its own scratch directory and database path. Member order matters: db is
// initialised from dir, so dir has to be declared first.
class RegistryTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  // The two directory levels do not exist at the start. Registry creates them itself, but a test
  // that opens a raw connection first has to call create_directories on the parent.
  fs::path db = dir / "nested" / "data" / "registry.db";
};

TEST_F(RegistryTest, OpeningCreatesTheDirectoryAndTheColumnsInOrder) {
  // Without this precondition the test could not show that opening is what created the directory.
  ASSERT_FALSE(fs::exists(db.parent_path()));
  Registry reg(db);
  EXPECT_TRUE(fs::is_regular_file(db));
  EXPECT_EQ(columns_of(db), CURRENT_COLUMNS);
  EXPECT_THAT(reg.list(), IsEmpty());
  reg.close();
  // A second open changes nothing.
  Registry again(db);
  EXPECT_EQ(columns_of(db), CURRENT_COLUMNS);
}

TEST_F(RegistryTest, SchemaTextHasTheWrittenShape) {
  const std::string schema = detail::SCHEMA;
  // rfind with position 0 can match at the start alone, so a result of 0 means the text begins
  // with this prefix.
  EXPECT_EQ(schema.rfind("\nCREATE TABLE IF NOT EXISTS repos (\n    slug TEXT PRIMARY KEY,\n", 0), 0u);
  EXPECT_NE(schema.find("    scip_enabled INTEGER NOT NULL DEFAULT 1,\n"), std::string::npos);
  const std::string tail = "    scip_failed_at_sha TEXT,\n    semantic_declined INTEGER,\n    status_cause TEXT\n)\n";
  // Compares the last tail.size() characters, which pins the final three columns and the closing
  // bracket. The schema must be at least as long as the tail, or the subtraction wraps and substr
  // throws.
  EXPECT_EQ(schema.substr(schema.size() - tail.size()), tail);
}

TEST_F(RegistryTest, ALayoutSetUpIsMarkedAndAFileMarkedByAnotherLayoutIsSetUpAgain) {
  Registry(db).close();
  // Reads the mark through a fresh connection on each call, so it reports what was committed to
  // the file at that moment.
  const auto mark = [&] { return Connection::open(db)->scalar("PRAGMA user_version"); };
  EXPECT_EQ(mark(), sqlite::Value(detail::layout_mark()));
  {
    // Another build's layout: its mark, and a column of this one missing.
    auto conn = Connection::open(db);
    // status_cause is the last column, so when the reopen adds it again it lands in its old place
    // and the ordered comparison below still holds.
    conn->exec("ALTER TABLE repos DROP COLUMN status_cause");
    // The mark in user_version tells an open whether the layout is already set up. Changing it
    // makes the next open go through the setup again, which restores the column and rewrites the
    // mark.
    conn->exec("PRAGMA user_version = 7");
  }
  Registry reg(db);
  EXPECT_EQ(columns_of(db), CURRENT_COLUMNS);
  EXPECT_EQ(mark(), sqlite::Value(detail::layout_mark()));
}

TEST_F(RegistryTest, OpeningFailsWhenTheParentIsAFile) {
  // A regular file stands where the parent directory should be, so the failure arises from the
  // file system before SQLite has a database to open, hence OSError and not DatabaseError.
  regtest::put_file(dir / "blocker", "x");
  EXPECT_THROW(Registry(dir / "blocker" / "registry.db"), OSError);
}

TEST_F(RegistryTest, AnOlderLayoutGainsTheLaterColumnsInOrder) {
  fs::create_directories(db.parent_path());
  {
    auto conn = Connection::open(db);
    // The smallest layout an upgrade starts from: the first six columns of CURRENT_COLUMNS, with
    // none of the settings, status detail or SCIP columns.
    conn->exec(
        "CREATE TABLE repos (slug TEXT PRIMARY KEY, path TEXT NOT NULL, language TEXT NOT NULL, "
        "commit_sha TEXT, last_indexed TEXT NOT NULL, status TEXT NOT NULL)");
    conn->exec("INSERT INTO repos VALUES ('old', '/r/old', 'python', 'abc', '2024-05-01T10:00:00+00:00', 'indexed')");
  }
  Registry reg(db);
  EXPECT_EQ(columns_of(db), CURRENT_COLUMNS);
  const auto row = reg.get("old");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->scip_enabled);
  // The added column is NOT NULL with default 1, and SQLite applies that default to rows that
  // already exist. The old row therefore counts as enabled, while the other fourteen new columns
  // read as NULL.
  EXPECT_EQ(stored(db, "old", "scip_enabled"), "1");
  for (const char* column : {"scheme_override", "semantic_indexed_at", "semantic_include", "language_override",
                             "tracked_files", "status_origin", "status_reason", "status_stderr", "scip_state",
                             "scip_failure_reason", "scip_failure_stderr", "scip_failed_at_sha",
                             "semantic_declined", "status_cause"}) {
    EXPECT_EQ(stored(db, "old", column), "NULL") << column;
  }
  EXPECT_EQ(row->commit_sha, "abc");
}

TEST_F(RegistryTest, AnOpenThatMeetsAHeldWriteLockFailsAndAddsNothing) {
  fs::create_directories(db.parent_path());
  {
    auto conn = Connection::open(db);
    conn->exec(
        "CREATE TABLE repos (slug TEXT PRIMARY KEY, path TEXT NOT NULL, language TEXT NOT NULL, "
        "commit_sha TEXT, last_indexed TEXT NOT NULL, status TEXT NOT NULL)");
  }
  auto holder = Connection::open(db);
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write, so the lock is
  // certainly held when the Registry tries to add its columns.
  holder->exec("BEGIN IMMEDIATE");
  const auto started = std::chrono::steady_clock::now();
  try {
    Registry reg(db);
    ADD_FAILURE() << "opened while another connection held the write lock";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "database is locked");
  }
  // Shows that the open waited for the lock instead of failing at the first refusal. The bound of
  // 4900 ms is a minimum; a steady clock keeps wall-clock changes out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
  holder->exec("ROLLBACK");
  // The lock is released and the connection dropped before the file is inspected. Six columns
  // means the failed open left no partly upgraded table behind.
  holder.reset();
  EXPECT_EQ(columns_of(db).size(), 6u);
}

// A registry file of an earlier version, with both legacy columns.
void make_legacy(const fs::path& db, bool search_only, bool fallback_enabled) {
  fs::create_directories(db.parent_path());
  auto conn = Connection::open(db);
  // Fourteen columns are common to both legacy variants. The SCIP columns, semantic_declined and
  // status_cause are absent, so opening the file has to add them before legacy choices can be
  // carried over.
  std::string sql =
      "CREATE TABLE repos (slug TEXT PRIMARY KEY, path TEXT NOT NULL, language TEXT NOT NULL, "
      "commit_sha TEXT, last_indexed TEXT NOT NULL, status TEXT NOT NULL, scheme_override TEXT, "
      "semantic_indexed_at TEXT, semantic_include TEXT, language_override TEXT, tracked_files INTEGER, "
      "status_origin TEXT, status_reason TEXT, status_stderr TEXT";
  // Each flag adds one legacy column, letting a test show what the migration does with that column
  // alone. search_only defaults to 0, while fallback_enabled may be null and stays null in the
  // rows inserted here.
  if (search_only) sql += ", search_only INTEGER NOT NULL DEFAULT 0";
  if (fallback_enabled) sql += ", fallback_enabled INTEGER";
  sql += ")";
  conn->exec(sql);
}

// Inserts one row into a table built by make_legacy. Leaving search_only null selects the
// statement that does not name that column, which is required when the table was made without it.
// The path is always "/srv/" plus the slug, and an explicit null commit overrides the "c0ffee"
// default.
void insert_legacy(const fs::path& db, const std::string& slug, const std::string& status,
                   std::optional<int64_t> search_only, std::optional<std::string> origin,
                   std::optional<std::string> reason, std::optional<std::string> stderr_text,
                   std::optional<std::string> commit = "c0ffee") {
  auto conn = Connection::open(db);
  // Parameters 1 to 7 mean the same in both statements; search_only comes last as parameter 8, so
  // the shared bind calls below fit either one.
  auto row = conn->prepare(
      search_only ? "INSERT INTO repos (slug, path, language, commit_sha, last_indexed, status, status_origin, "
                    "status_reason, status_stderr, search_only) VALUES (?, ?, 'python', ?, "
                    "'2024-05-01T10:00:00.250000+00:00', ?, ?, ?, ?, ?)"
                  : "INSERT INTO repos (slug, path, language, commit_sha, last_indexed, status, status_origin, "
                    "status_reason, status_stderr) VALUES (?, ?, 'python', ?, "
                    "'2024-05-01T10:00:00.250000+00:00', ?, ?, ?, ?)");
  row.bind(1, slug).bind(2, "/srv/" + slug).bind(3, commit).bind(4, status).bind(5, origin);
  row.bind(6, reason).bind(7, stderr_text);
  if (search_only) row.bind(8, *search_only);
  row.run();
}

// A row with search_only = 1 splits on its origin. "signature" and "fallback" mean SCIP was tried
// and failed, so it stays enabled with state "failed" and evidence copied from the status columns.
// A null or "manual" origin means a user choice, so SCIP becomes disabled. In both cases the
// status turns from "indexed" to "degraded".
TEST_F(RegistryTest, LegacySearchOnlyRowsAreMigrated) {
  make_legacy(db, /*search_only=*/true, /*fallback_enabled=*/false);
  insert_legacy(db, "auto-sig", "indexed", 1, "signature", "tsc crashed", "trace", "aaa");
  insert_legacy(db, "auto-fb", "indexed", 1, "fallback", "no tsconfig", "err", "bbb");
  insert_legacy(db, "manual-null", "indexed", 1, std::nullopt, std::nullopt, std::nullopt);
  insert_legacy(db, "manual-empty", "indexed", 1, "manual", "", std::nullopt);
  insert_legacy(db, "manual-reason", "indexed", 1, "manual", "user asked", std::nullopt);
  // The control row: search_only = 0 must leave it alone even though its origin is "signature" and
  // it has a reason and error text.
  insert_legacy(db, "plain", "partial", 0, "signature", "kept", "kept-err");

  Registry reg(db);
  EXPECT_EQ(columns_of(db), CURRENT_COLUMNS);

  const auto sig = *reg.get("auto-sig");
  EXPECT_TRUE(sig.scip_enabled);
  EXPECT_EQ(sig.scip_state, "failed");
  EXPECT_EQ(sig.scip_failure_reason, "tsc crashed");
  EXPECT_EQ(sig.scip_failure_stderr, "trace");
  // The failure is tied to the commit the row held at the time, here "aaa", since the old layout
  // had no separate field for it.
  EXPECT_EQ(sig.scip_failed_at_sha, "aaa");
  EXPECT_EQ(sig.status, "degraded");
  EXPECT_EQ(sig.status_origin, "signature");
  EXPECT_EQ(sig.status_reason, "tsc crashed");
  // The advice follows from the migrated fields together: status "degraded", SCIP enabled and an
  // origin other than "fallback" give the SCIP retry text. The next row differs in its origin and
  // gets the indexer text.
  EXPECT_EQ(recovery_for(sig), "fix the SCIP failure, then `tavrin index /srv/auto-sig --scip` to retry enrichment");

  const auto fb = *reg.get("auto-fb");
  EXPECT_TRUE(fb.scip_enabled);
  EXPECT_EQ(fb.scip_state, "failed");
  EXPECT_EQ(fb.scip_failed_at_sha, "bbb");
  EXPECT_EQ(recovery_for(fb),
            "fix the indexer failure, then `tavrin reindex auto-fb` (full build retries automatically)");

  const auto manual_null = *reg.get("manual-null");
  EXPECT_FALSE(manual_null.scip_enabled);
  EXPECT_EQ(manual_null.scip_state, "disabled");
  EXPECT_EQ(manual_null.status, "degraded");
  EXPECT_EQ(manual_null.status_reason, detail::LEGACY_OPT_OUT_NOTE);
  // An opt-out is not a failure, so the note goes into status_reason and the failure fields stay
  // null.
  EXPECT_EQ(manual_null.scip_failure_reason, std::nullopt);
  EXPECT_EQ(recovery_for(manual_null),
            "`tavrin reindex manual-null` publishes the syntax baseline; `tavrin index /srv/manual-null --scip` "
            "re-enables SCIP enrichment");

  // An empty reason is treated like a null one and replaced by the note, whereas a real reason
  // such as "user asked" is kept.
  EXPECT_EQ(reg.get("manual-empty")->status_reason, detail::LEGACY_OPT_OUT_NOTE);
  EXPECT_EQ(reg.get("manual-reason")->status_reason, "user asked");
  EXPECT_FALSE(reg.get("manual-reason")->scip_enabled);

  const auto plain = *reg.get("plain");
  EXPECT_EQ(plain.status, "partial");
  EXPECT_TRUE(plain.scip_enabled);
  // The state stays null, meaning nothing was recorded about the stage; the existing reason is not
  // taken as evidence of a SCIP failure.
  EXPECT_EQ(plain.scip_state, std::nullopt);
  EXPECT_EQ(plain.status_reason, "kept");
  EXPECT_EQ(plain.status_stderr, "kept-err");
  EXPECT_EQ(plain.commit_sha, "c0ffee");
  EXPECT_EQ(recovery_for(plain), "tavrin reindex plain");
}

// With fallback_enabled present, a degraded row gets state "failed" and its empty evidence fields
// are filled from the status columns. A row that is not degraded gets no stage state, even if it
// has a reason, as "ok" does.
TEST_F(RegistryTest, LegacyFallbackColumnFillsOnlyMissingStageEvidence) {
  make_legacy(db, /*search_only=*/false, /*fallback_enabled=*/true);
  insert_legacy(db, "deg", "degraded", std::nullopt, "fallback", "indexer died", "stack", "ddd");
  insert_legacy(db, "ok", "indexed", std::nullopt, std::nullopt, "fine", std::nullopt);
  insert_legacy(db, "deg-fail", "degraded", std::nullopt, "failed_hard", "boom", "e", std::nullopt);
  {
    // A degraded row that already carries its own SCIP failure reason keeps it.
    auto conn = Connection::open(db);
    // These two columns are added by hand ahead of the upgrade, so the open must cope with a table
    // that already has some of the later columns.
    conn->exec("ALTER TABLE repos ADD COLUMN scip_state TEXT");
    conn->exec("ALTER TABLE repos ADD COLUMN scip_failure_reason TEXT");
    conn->exec("UPDATE repos SET scip_failure_reason = 'own reason' WHERE slug = 'deg-fail'");
  }
  Registry reg(db);
  // The count is compared and not the order: scip_state and scip_failure_reason were added early,
  // so they precede scip_enabled in this file. An equal count also means fallback_enabled is gone.
  EXPECT_EQ(sqlite::table_columns(reg.connection(), "repos").size(), CURRENT_COLUMNS.size());

  const auto deg = *reg.get("deg");
  EXPECT_EQ(deg.scip_state, "failed");
  EXPECT_EQ(deg.scip_failure_reason, "indexer died");
  EXPECT_EQ(deg.scip_failure_stderr, "stack");
  EXPECT_EQ(deg.scip_failed_at_sha, "ddd");
  EXPECT_EQ(deg.status, "degraded");
  EXPECT_EQ(recovery_for(deg),
            "fix the indexer failure, then `tavrin reindex deg` (full build retries automatically)");

  const auto kept = *reg.get("deg-fail");
  EXPECT_EQ(kept.scip_state, "failed");
  EXPECT_EQ(kept.scip_failure_reason, "own reason");
  // Each evidence field is filled on its own. The existing reason blocks just its own field, so
  // the error text "e" is still copied, and the commit stays null because the row had none.
  EXPECT_EQ(kept.scip_failure_stderr, "e");
  EXPECT_EQ(kept.scip_failed_at_sha, std::nullopt);

  const auto ok = *reg.get("ok");
  EXPECT_EQ(ok.scip_state, std::nullopt);
  EXPECT_EQ(ok.status, "indexed");
  EXPECT_EQ(recovery_for(ok), std::nullopt);
}

TEST_F(RegistryTest, AMigrationThatCompletesIsNotRepeated) {
  make_legacy(db, true, true);
  insert_legacy(db, "x", "indexed", 1, std::nullopt, std::nullopt, std::nullopt);
  { Registry reg(db); }
  // The Registry in the block above did the migration; a raw connection is used from here so that
  // no further open can alter the layout before the checks.
  auto conn = Connection::open(db);
  const auto names = detail::column_names(*conn);
  EXPECT_EQ(std::count(names.begin(), names.end(), "search_only"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "fallback_enabled"), 0);
  // With no legacy column the migration begins no transaction: it even runs while another
  // connection holds the write lock.
  auto holder = Connection::open(db);
  holder->exec("BEGIN IMMEDIATE");
  EXPECT_NO_THROW(detail::migrate_legacy_choice_columns(*conn));
  holder->exec("ROLLBACK");
}

TEST_F(RegistryTest, AFailedMigrationLeavesTheLegacyLayoutAndValues) {
  // One row with a manual choice is enough, because a completed migration would change its status,
  // state and switch. Unchanged values therefore prove the rollback.
  make_legacy(db, true, false);
  insert_legacy(db, "keep", "indexed", 1, std::nullopt, std::nullopt, std::nullopt);
  {
    // An index on the legacy column makes its DROP COLUMN fail inside the migration.
    auto conn = Connection::open(db);
    conn->exec("CREATE INDEX legacy_idx ON repos(search_only)");
  }
  // Braces are needed here: as a statement, Registry(db) with parentheses would declare a new
  // variable named db instead of opening the file.
  EXPECT_THROW(Registry{db}, DatabaseError);
  const auto names = columns_of(db);
  EXPECT_NE(std::find(names.begin(), names.end(), "search_only"), names.end());
  EXPECT_EQ(stored(db, "keep", "status"), "indexed");
  // Querying this column works at all because the new columns were added before the migration ran.
  // They survive its failure; the row changes and the column drop do not.
  EXPECT_EQ(stored(db, "keep", "scip_state"), "NULL");
  EXPECT_EQ(stored(db, "keep", "scip_enabled"), "1");
  EXPECT_EQ(stored(db, "keep", "search_only"), "1");
}

// Prefixes are stored as one newline-separated text. Splitting drops empty pieces but keeps
// spaces, duplicates and order: "src", "", " lib ", "" yields "src" and " lib ".
TEST(RegistryRowsTest, IncludePrefixes) {
  EXPECT_THAT(detail::split_include(std::nullopt), IsEmpty());
  EXPECT_THAT(detail::split_include(std::string()), IsEmpty());
  EXPECT_THAT(detail::split_include(std::string("src\n\n lib \n")), ElementsAre("src", " lib "));
  EXPECT_THAT(detail::split_include(std::string("\na\na\n")), ElementsAre("a", "a"));
  EXPECT_EQ(detail::join_include({}), std::nullopt);
  // A list holding just an empty prefix joins to empty text, which is stored as null, the same as
  // an empty list.
  EXPECT_EQ(detail::join_include({""}), std::nullopt);
  EXPECT_EQ(detail::join_include({"a", "b/c"}), "a\nb/c");
}

TEST(RegistryRowsTest, StageStatesNormalise) {
  EXPECT_EQ(detail::normalize_scip_state(std::nullopt), std::nullopt);
  EXPECT_EQ(detail::normalize_scip_state("available"), "available");
  // Matching is case-sensitive. Text outside the known states reads as "unknown" instead of
  // failing, so an unfamiliar stored value does not make its row unreadable, while null stays
  // null.
  EXPECT_EQ(detail::normalize_scip_state("Available"), "unknown");
  EXPECT_EQ(detail::normalize_scip_state("unknown"), "unknown");
  for (auto s : SCIP_STATES) EXPECT_EQ(detail::normalize_scip_state(std::string(s)), std::string(s));
}

TEST(RegistryRowsTest, AFirstSixFieldsRecordHasTheDefaults) {
  const auto t = *timeutil::parse_iso("2024-01-02T03:04:05+00:00");
  // The fields after the sixth are left to their defaults: SCIP is on, semantic_declined is off
  // and the optional values are empty.
  RegisteredRepo a{.slug = "s", .path = "/p", .language = "go", .commit_sha = std::nullopt, .last_indexed = t,
                   .status = "indexed"};
  EXPECT_THAT(a.semantic_include, IsEmpty());
  EXPECT_TRUE(a.scip_enabled);
  EXPECT_FALSE(a.semantic_declined);
  EXPECT_EQ(a.tracked_files, std::nullopt);
  EXPECT_EQ(a.scip_state, std::nullopt);
  RegisteredRepo b = a;
  EXPECT_EQ(a, b);
  // Zero tracked files is a known count and differs from no count at all, so the records must stop
  // being equal.
  b.tracked_files = 0;
  EXPECT_NE(a, b);
}

TEST_F(RegistryTest, StoredValuesMapToRecordFields) {
  Registry reg(db);
  auto& conn = reg.connection();
  // Raw SQL puts in values that upsert would reject or store differently, such as the state
  // 'Failed' or an empty semantic_include, to test the reading side alone.
  conn.exec(
      "INSERT INTO repos (slug, path, language, commit_sha, last_indexed, status, semantic_include, "
      "tracked_files, scip_enabled, scip_state, scip_failure_reason, scip_failure_stderr, scip_failed_at_sha, "
      "semantic_declined, semantic_indexed_at) VALUES "
      "('a', '/a', 'go', NULL, '2024-01-02T03:04:05+00:00', 'indexed', '', 0, 0, 'Failed', 'why', 'err', 'sha', "
      "NULL, NULL),"
      "('b', '/b', 'go', 'c', '2024-01-02T03:04:05.000123+00:00', 'indexed', 'x\n\ny\n', NULL, 1, NULL, NULL, "
      "NULL, NULL, 1, '2024-06-01T00:00:00Z')");
  const auto a = *reg.get("a");
  EXPECT_THAT(a.semantic_include, IsEmpty());
  // A stored 0 must come back as 0 and not as an empty optional; row b covers the null case.
  EXPECT_EQ(a.tracked_files, 0);
  EXPECT_FALSE(a.scip_enabled);
  EXPECT_EQ(a.scip_state, "unknown");
  EXPECT_EQ(a.scip_failure_reason, "why");
  EXPECT_EQ(a.scip_failure_stderr, "err");
  EXPECT_EQ(a.scip_failed_at_sha, "sha");
  EXPECT_FALSE(a.semantic_declined);
  EXPECT_EQ(a.semantic_indexed_at, std::nullopt);
  EXPECT_EQ(a.commit_sha, std::nullopt);
  EXPECT_EQ(timeutil::format_iso(a.last_indexed), "2024-01-02T03:04:05+00:00");

  const auto b = *reg.get("b");
  EXPECT_THAT(b.semantic_include, ElementsAre("x", "y"));
  EXPECT_EQ(b.tracked_files, std::nullopt);
  EXPECT_TRUE(b.scip_enabled);
  EXPECT_TRUE(b.semantic_declined);
  // The fraction has to survive to the microsecond, including its leading zeros.
  EXPECT_EQ(timeutil::format_iso(b.last_indexed), "2024-01-02T03:04:05.000123+00:00");
  ASSERT_TRUE(b.semantic_indexed_at);
  // A trailing Z is accepted when read and means UTC, but formatting produces the +00:00 form.
  EXPECT_EQ(timeutil::format_iso(*b.semantic_indexed_at), "2024-06-01T00:00:00+00:00");
}

TEST_F(RegistryTest, AnUnreadableTimeFailsGetAndList) {
  Registry reg(db);
  reg.upsert("good", "/g", "go", "c", "indexed");
  reg.connection().exec(
      "INSERT INTO repos (slug, path, language, last_indexed, status) VALUES ('bad', '/b', 'go', 'yesterday', 'x')");
  EXPECT_TRUE(reg.get("good"));
  try {
    reg.get("bad");
    ADD_FAILURE() << "read an unreadable time";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid isoformat string: 'yesterday'");
  }
  // One unreadable row fails the whole list instead of being skipped, although get still works for
  // the other slugs.
  EXPECT_THROW(reg.list(), ValueError);
  reg.connection().exec("UPDATE repos SET last_indexed = '' WHERE slug = 'bad'");
  EXPECT_THROW(reg.get("bad"), ValueError);
}

TEST_F(RegistryTest, FirstUpsertStoresDefaults) {
  Registry reg(db);
  // Taken before the call so that the stored time can be checked against a lower bound without
  // knowing its exact value.
  const auto before = timeutil::now();
  const auto returned = reg.upsert("demo", "/r/demo", "python", std::nullopt, "indexing");
  EXPECT_EQ(returned.slug, "demo");
  EXPECT_TRUE(returned.scip_enabled);
  EXPECT_GE(returned.last_indexed, before);
  const auto row = *reg.get("demo");
  // Comparing whole records also shows that the time loses no precision between the returned
  // record and the stored text.
  EXPECT_EQ(row, returned);
  EXPECT_EQ(stored(db, "demo", "scip_enabled"), "1");
  for (const char* column : {"scip_state", "scip_failure_reason", "scip_failure_stderr", "scip_failed_at_sha",
                             "tracked_files", "semantic_indexed_at", "semantic_declined", "semantic_include"}) {
    // semantic_declined is stored as NULL here although the record reads as false; the column
    // stays null until it is set.
    EXPECT_EQ(stored(db, "demo", column), "NULL") << column;
  }
}

TEST_F(RegistryTest, WriteTimesUseTheOffsetForm) {
  Registry reg(db);
  reg.upsert("demo", "/r", "go", "c", "indexed");
  reg.mark_semantic_indexed("demo");
  // The fraction is optional because a time on a whole second is written without one. When present
  // it has exactly six digits, and the checks below rule out a fraction of six zeros.
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
  for (const char* column : {"last_indexed", "semantic_indexed_at"}) {
    const std::string value = stored(db, "demo", column);
    EXPECT_TRUE(std::regex_match(value, iso)) << value;
    EXPECT_EQ(value.find(".000000"), std::string::npos) << value;
  }
  reg.record_failure("demo", "/r", "go", ORIGIN_FAILED_HARD, "why", "");
  EXPECT_TRUE(std::regex_match(stored(db, "demo", "last_indexed"), iso));
  reg.mark_status("demo", "indexed");
  const std::string value = stored(db, "demo", "last_indexed");
  EXPECT_TRUE(std::regex_match(value, iso));
  // Read back as the same instant.
  EXPECT_EQ(timeutil::format_iso(reg.get("demo")->last_indexed), value);
}

TEST_F(RegistryTest, AWholeSecondTimeReadsBackWithAZeroFraction) {
  Registry reg(db);
  reg.upsert("demo", "/r", "go", "c", "indexed");
  // upsert accepts no time argument, so the whole-second value is put in place with SQL.
  reg.connection().exec("UPDATE repos SET last_indexed = '2025-03-04T05:06:07+00:00'");
  const auto t = reg.get("demo")->last_indexed;
  EXPECT_EQ(t.time_since_epoch().count() % 1000000, 0);
  EXPECT_EQ(timeutil::format_iso(t), "2025-03-04T05:06:07+00:00");
}

TEST_F(RegistryTest, UpsertWithoutAStageKeepsStageAndOwnWriterFields) {
  Registry reg(db);
  // Fills all groups of fields that the second upsert treats differently: settings and run fields,
  // the SCIP stage, and below them the three values that have their own writer calls.
  reg.upsert("demo", "/r/demo", "typescript", "c1", "degraded",
             {.scheme_override = "App",
              .semantic_include = {"src", "lib"},
              .language_override = "typescript",
              .status_reason = "scip failed",
              .scip_stage = ScipStageFields{.state = "failed",
                                            .failure_reason = "tsc exploded",
                                            .failure_stderr = "stack trace",
                                            .failed_at_sha = "c1"}});
  reg.mark_tracked_files("demo", 42);
  reg.mark_semantic_indexed("demo");
  reg.set_semantic_declined("demo", true);
  const auto before = *reg.get("demo");

  // Leaves out the options, which means "keep" for the stage and for the values with their own
  // writers, but "clear" for the settings. A caller that wants to keep scheme_override or
  // semantic_include has to pass them again.
  const auto returned = reg.upsert("demo", "/r/demo2", "typescript", std::nullopt, "indexing");
  // The returned record shows what was written, not what was kept.
  EXPECT_EQ(returned.scip_state, std::nullopt);
  EXPECT_EQ(returned.tracked_files, std::nullopt);
  EXPECT_FALSE(returned.semantic_declined);

  const auto after = *reg.get("demo");
  EXPECT_EQ(after.scip_state, "failed");
  EXPECT_EQ(after.scip_failure_reason, "tsc exploded");
  EXPECT_EQ(after.scip_failure_stderr, "stack trace");
  EXPECT_EQ(after.scip_failed_at_sha, "c1");
  EXPECT_EQ(after.tracked_files, 42);
  EXPECT_EQ(after.semantic_indexed_at, before.semantic_indexed_at);
  EXPECT_TRUE(after.semantic_declined);
  // Run fields and settings take the given values, nulls included.
  EXPECT_EQ(after.path, "/r/demo2");
  EXPECT_EQ(after.commit_sha, std::nullopt);
  EXPECT_EQ(after.status, "indexing");
  EXPECT_EQ(after.scheme_override, std::nullopt);
  EXPECT_EQ(after.language_override, std::nullopt);
  EXPECT_THAT(after.semantic_include, IsEmpty());
  EXPECT_EQ(after.status_reason, std::nullopt);
  EXPECT_EQ(stored(db, "demo", "semantic_include"), "NULL");
}

TEST_F(RegistryTest, UpsertWithAStageClearsOldFailureEvidence) {
  Registry reg(db);
  reg.upsert("demo", "/r", "python", "c1", "degraded",
             {.scip_stage = ScipStageFields{.state = "failed", .failure_reason = "r", .failed_at_sha = "c1"}});
  // A stage is written as a unit: passing just the state "available" sets the failure fields to
  // null, so no reason or commit from the earlier failure remains beside a good state.
  reg.upsert("demo", "/r", "python", "c2", "indexed", {.scip_stage = ScipStageFields{.state = "available"}});
  const auto row = *reg.get("demo");
  EXPECT_EQ(row.scip_state, "available");
  EXPECT_EQ(row.scip_failure_reason, std::nullopt);
  EXPECT_EQ(row.scip_failed_at_sha, std::nullopt);
}

TEST_F(RegistryTest, UpsertWithoutScipEnabledTurnsItBackOn) {
  Registry reg(db);
  reg.upsert("demo", "/r", "python", "c", "indexed", {.scip_enabled = false});
  EXPECT_FALSE(reg.get("demo")->scip_enabled);
  // Unlike the stage, an omitted scip_enabled is not kept but takes its default of true. A caller
  // that updates a repository with SCIP off must pass false again.
  reg.upsert("demo", "/r", "python", "c", "indexed");
  EXPECT_TRUE(reg.get("demo")->scip_enabled);
  reg.set_scip_enabled("demo", false);
  EXPECT_EQ(stored(db, "demo", "scip_enabled"), "0");
}

TEST_F(RegistryTest, EmptyIncludeIsStoredAsNullAndReturnedEmpty) {
  Registry reg(db);
  const auto returned = reg.upsert("demo", "/r", "python", "c", "indexed", {.semantic_include = {}});
  EXPECT_THAT(returned.semantic_include, IsEmpty());
  // Null is the one stored form for "no prefixes", yet the record shows an empty list, so callers
  // need not tell the two apart.
  EXPECT_EQ(stored(db, "demo", "semantic_include"), "NULL");
  reg.upsert("demo", "/r", "python", "c", "indexed", {.semantic_include = {"a", "b"}});
  EXPECT_EQ(stored(db, "demo", "semantic_include"), "a\nb");
  EXPECT_THAT(reg.get("demo")->semantic_include, ElementsAre("a", "b"));
}

// The state is checked before the row is written, so after four rejected calls the table is still
// empty. "unknown" is refused as well: it is a result of reading, not a state that may be stored.
TEST_F(RegistryTest, AnInvalidStageStateWritesNothing) {
  Registry reg(db);
  struct Case {
    std::string state;
    std::string message;
  };
  // The allowed states appear in alphabetical order. A rejected value is shown in single quotes,
  // or in double quotes when it contains a single quote itself, as with it's.
  const std::string expected =
      " (expected one of ['available', 'disabled', 'failed', 'partial', 'unavailable', 'unsupported'])";
  const Case cases[] = {
      {"x", "invalid scip_state 'x'" + expected},
      {"unknown", "invalid scip_state 'unknown'" + expected},
      {"Failed", "invalid scip_state 'Failed'" + expected},
      {"it's", "invalid scip_state \"it's\"" + expected},
  };
  for (const auto& c : cases) {
    try {
      reg.upsert("demo", "/r", "python", "c", "indexed", {.scip_stage = ScipStageFields{.state = c.state}});
      ADD_FAILURE() << "accepted " << c.state;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_THAT(reg.list(), IsEmpty());
}

TEST_F(RegistryTest, RecordFailureCreatesARow) {
  Registry reg(db);
  const auto row = reg.record_failure("new", "/r/new", "unknown", ORIGIN_FAILED_HARD, "git failed", "fatal: x");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.commit_sha, std::nullopt);
  EXPECT_TRUE(row.scip_enabled);
  EXPECT_EQ(row.scheme_override, std::nullopt);
  EXPECT_EQ(row.status_origin, "failed_hard");
  EXPECT_EQ(row.status_reason, "git failed");
  EXPECT_EQ(row.status_stderr, "fatal: x");
  // Here the returned record equals the stored row, so no second read is needed, unlike after an
  // upsert that kept older values.
  EXPECT_EQ(row, *reg.get("new"));
}

// The cause every status surface shows is derived once, when a failure is recorded, and read back as
// stored; a row recorded before causes were stored is still read from its stored output.
TEST_F(RegistryTest, TheShownCauseIsStoredWithTheRunAndReadAsStored) {
  Registry reg(db);
  const std::string step = "git failed (git status):";
  reg.record_failure("r", "/r", "python", ORIGIN_FAILED_HARD, step, "noise\nfatal: bad object\n");
  // The cause joins the step with the telling line of the output: "git failed (git status):" plus
  // "fatal: bad object", leaving out "noise".
  EXPECT_EQ(stored(db, "r", "status_cause"), step + " fatal: bad object");
  // Changes the error text behind the stored cause. If cause_of derived its answer anew each time,
  // it would now say "fatal: other"; it does so below once the stored cause is null.
  Connection::open(db)->execute("UPDATE repos SET status_stderr = 'fatal: other' WHERE slug = 'r'");
  EXPECT_EQ(cause_of(*reg.get("r")), step + " fatal: bad object");
  Connection::open(db)->execute("UPDATE repos SET status_cause = NULL WHERE slug = 'r'");
  EXPECT_EQ(cause_of(*reg.get("r")), step + " fatal: other");

  reg.upsert("d", "/d", "python", "c1", DEGRADED_STATUS,
             {.status_reason = "x failed (x):", .status_cause = "x failed (x): error: y"});
  EXPECT_EQ(cause_of(*reg.get("d")), "x failed (x): error: y");
  // A later run without a cause clears the old one, so a successful index does not go on showing
  // an earlier failure.
  reg.upsert("d", "/d", "python", "c2", INDEXED_STATUS);
  EXPECT_EQ(stored(db, "d", "status_cause"), "NULL");
  EXPECT_EQ(cause_of(*reg.get("d")), std::nullopt);
}

TEST_F(RegistryTest, RecordFailureKeepsSettingsAndStageAfterADegradedRun) {
  Registry reg(db);
  reg.upsert("demo", "/r", "swift", "c1", "degraded",
             {.scheme_override = "App",
              .semantic_include = {"src"},
              .language_override = "swift",
              .scip_enabled = false,
              .scip_stage = ScipStageFields{.state = "unavailable", .failure_reason = "no xcode", .failed_at_sha = "c1"}});
  reg.mark_tracked_files("demo", 7);
  reg.mark_semantic_indexed("demo");
  reg.set_semantic_declined("demo", true);
  const auto before = *reg.get("demo");
  // Recording a failure replaces the run fields and clears the commit, but keeps the settings, the
  // SCIP switch and the stage. This differs from upsert, which would reset omitted settings and
  // turn SCIP back on.
  const auto row = reg.record_failure("demo", "/r2", "swift", ORIGIN_FAILED_HARD, "zoekt failed", "err");
  EXPECT_EQ(row.commit_sha, std::nullopt);
  EXPECT_EQ(row.path, "/r2");
  EXPECT_EQ(row.status, "failed");
  EXPECT_FALSE(row.scip_enabled);
  EXPECT_EQ(row.scip_state, "unavailable");
  EXPECT_EQ(row.scip_failure_reason, "no xcode");
  // The commit of the stage failure is separate from commit_sha and stays "c1" although commit_sha
  // is now null.
  EXPECT_EQ(row.scip_failed_at_sha, "c1");
  EXPECT_EQ(row.scheme_override, "App");
  EXPECT_EQ(row.language_override, "swift");
  EXPECT_THAT(row.semantic_include, ElementsAre("src"));
  EXPECT_EQ(row.tracked_files, 7);
  EXPECT_EQ(row.semantic_indexed_at, before.semantic_indexed_at);
  EXPECT_TRUE(row.semantic_declined);
}

// These calls update an existing row or do nothing: an unknown slug neither throws nor creates a
// row, so a caller gets no sign that it was missing.
TEST_F(RegistryTest, UpdatesOfAnUnknownSlugChangeNothing) {
  Registry reg(db);
  reg.mark_tracked_files("ghost", 3);
  reg.mark_status("ghost", "indexed");
  reg.mark_semantic_indexed("ghost");
  reg.set_scip_enabled("ghost", false);
  reg.set_semantic_declined("ghost", true);
  EXPECT_THAT(reg.list(), IsEmpty());
  EXPECT_EQ(reg.get("ghost"), std::nullopt);
}

TEST_F(RegistryTest, ForgetTwice) {
  Registry reg(db);
  reg.upsert("demo", "/r", "go", "c", "indexed");
  // The result says whether a row was removed, so a repeated call returns false instead of
  // failing.
  EXPECT_TRUE(reg.forget("demo"));
  EXPECT_FALSE(reg.forget("demo"));
}

TEST_F(RegistryTest, ListIsInCodePointOrder) {
  Registry reg(db);
  EXPECT_THAT(reg.list(), IsEmpty());
  for (const char* slug : {"alpha", "Zeta", "beta", "\xc3\xa9t\xc3\xa9", "a"}) reg.upsert(slug, "/r", "go", "c", "indexed");
  std::vector<std::string> slugs;
  for (const auto& r : reg.list()) slugs.push_back(r.slug);
  // Sorted by bytes: "Z" (0x5A) comes before "a" (0x61), and the accented letter, which starts
  // with 0xC3, comes last. A case-insensitive order would put "Zeta" after "beta".
  EXPECT_THAT(slugs, ElementsAreArray({"Zeta", "a", "alpha", "beta", "\xc3\xa9t\xc3\xa9"}));
}

TEST_F(RegistryTest, ReturnedRecordDoesNotShowKeptCounts) {
  Registry reg(db);
  reg.upsert("demo", "/r", "go", "c", "indexing");
  reg.mark_tracked_files("demo", 12);
  const auto returned = reg.upsert("demo", "/r", "go", "c", "indexed");
  // The returned record is built from the arguments of the call; a caller that needs the kept
  // count has to use get.
  EXPECT_EQ(returned.tracked_files, std::nullopt);
  EXPECT_EQ(reg.get("demo")->tracked_files, 12);
}

TEST_F(RegistryTest, OperationsAfterCloseFail) {
  Registry reg(db);
  reg.close();
  // A closed Registry reports DatabaseError for a read and a write alike, rather than reopening
  // the file.
  EXPECT_THROW(reg.list(), DatabaseError);
  EXPECT_THROW(reg.upsert("demo", "/r", "go", "c", "indexed"), DatabaseError);
}

TEST_F(RegistryTest, ValuesAreBoundNotSpliced) {
  Registry reg(db);
  // The quote and bracket would end a string literal if the text were pasted into the statement.
  // It is passed in six places, including the slug, and the surviving table and single row show it
  // was treated as data.
  const std::string evil = "x'); DROP TABLE repos; --";
  reg.upsert(evil, evil, evil, evil, evil, {.status_reason = evil});
  EXPECT_EQ(reg.get(evil)->path, evil);
  EXPECT_EQ(reg.list().size(), 1u);
}

// Builds a record in memory, since the advice depends on nothing but the record's fields. The path
// and slug can be set so that quoting can be tested too.
RegisteredRepo entry(const std::string& status, bool scip_enabled, std::optional<std::string> origin,
                     const std::string& path = "/srv/demo", const std::string& slug = "demo") {
  RegisteredRepo r{.slug = slug, .path = path, .language = "python", .commit_sha = std::nullopt,
                   .last_indexed = timeutil::now(), .status = status};
  r.scip_enabled = scip_enabled;
  r.status_origin = std::move(origin);
  return r;
}

TEST(RecoveryTest, RulesInOrder) {
  const std::string fix_indexer = "fix the indexer failure, then `tavrin reindex demo` (full build retries automatically)";
  const std::string fix_scip = "fix the SCIP failure, then `tavrin index /srv/demo --scip` to retry enrichment";
  const std::string reenable =
      "`tavrin reindex demo` publishes the syntax baseline; `tavrin index /srv/demo --scip` re-enables SCIP enrichment";
  struct Case {
    std::string status;
    bool scip_enabled;
    std::optional<std::string> origin;
    std::optional<std::string> expected;
  };
  // "failed" wins over origin and switch. For "degraded", a disabled SCIP comes first, then origin
  // "fallback", then the general SCIP advice. For other statuses the origin decides, so "indexed"
  // with "signature" gives a reindex. A null or unfamiliar origin gives no advice, and "Failed"
  // does not match "failed".
  const Case cases[] = {
      {"failed", true, "manual", "tavrin index /srv/demo"},
      {"failed", false, std::nullopt, "tavrin index /srv/demo"},
      {"degraded", true, "fallback", fix_indexer},
      {"degraded", true, std::nullopt, fix_scip},
      {"degraded", true, "signature", fix_scip},
      {"degraded", true, "failed_hard", fix_scip},
      {"degraded", false, "fallback", reenable},
      {"degraded", false, std::nullopt, reenable},
      {"indexed", true, std::nullopt, std::nullopt},
      {"partial", true, std::nullopt, std::nullopt},
      {"partial", true, "failed_hard", "tavrin index /srv/demo"},
      {"indexed", true, "signature", "tavrin reindex demo"},
      {"indexed", true, "fallback", fix_indexer},
      {"indexing", true, "manual", "tavrin forget demo && tavrin index /srv/demo"},
      {"Failed", true, std::nullopt, std::nullopt},
      {"indexed", true, "someday", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recovery_for(entry(c.status, c.scip_enabled, c.origin)), c.expected)
        << c.status << " " << c.scip_enabled << " " << c.origin.value_or("<null>");
  }
}

TEST(RecoveryTest, UnusualPathsAndSlugsAreShellQuoted) {
  // The advice is meant to be pasted into a shell, so a path with a space is put in single quotes.
  EXPECT_EQ(recovery_for(entry("failed", true, std::nullopt, "/srv/my repo")), "tavrin index '/srv/my repo'");
  // A single quote cannot appear inside single quotes, so the quoted part is closed, the character
  // is added in double quotes, and a new quoted part is opened.
  EXPECT_EQ(recovery_for(entry("failed", true, std::nullopt, "/srv/it's")), "tavrin index '/srv/it'\"'\"'s'");
  EXPECT_EQ(recovery_for(entry("indexing", true, "manual", "/a b", "x;y")),
            "tavrin forget 'x;y' && tavrin index '/a b'");
  // Letters, digits and the characters / - _ . @ need no quoting, so ordinary paths stay readable.
  EXPECT_EQ(recovery_for(entry("failed", true, std::nullopt, "/srv/a-b_c.d@1")), "tavrin index /srv/a-b_c.d@1");
}

TEST(RecoveryTest, OriginOfIsTheStoredOrigin) {
  EXPECT_EQ(origin_of(entry("failed", true, "failed_hard")), "failed_hard");
  EXPECT_EQ(origin_of(entry("failed", true, std::nullopt)), std::nullopt);
  // The origin is passed through without checking it against known values, so "odd" comes back as
  // it is.
  EXPECT_EQ(origin_of(entry("failed", true, "odd")), "odd");
}

}  // namespace
}  // namespace tavrin::registry
