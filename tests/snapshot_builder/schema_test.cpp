/*
 * Runs the syntax schema script against in-memory SQLite databases and checks what it builds and
 * what it refuses. The table probe is tried first on hand-made objects, because the schema tests
 * then rely on it. The later tests start from schema_db and push single rows at the constraints,
 * expecting DatabaseError where a rule is broken. No state passes between tests, since each opens
 * its own database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrin/common/sqlite.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace sb = tavrin::snapshot_builder;
using tavrin::sqlite::Connection;

namespace {

std::shared_ptr<Connection> schema_db() {
  auto db = Connection::open_memory();
  db->exec(sb::detail::SYNTAX_SCHEMA);
  return db;
}

}  // namespace

TEST(SyntaxSchema, TableProbeAnswersForExactTablesOnly) {
  auto db = Connection::open_memory();
  db->exec("CREATE TABLE t_real (x); CREATE VIEW v_syntax AS SELECT 1; CREATE INDEX i_syntax ON t_real(x);");
  // The attached database gives the probe a table that plain SQL could reach by its bare name, so
  // a correct answer must come from the main database alone.
  db->exec("ATTACH DATABASE ':memory:' AS other; CREATE TABLE other.only_attached (x);");
  EXPECT_TRUE(sb::detail::has_table(*db, "t_real"));  // empty, still a table
  // SQLite resolves table names without regard to case, so a query on T_REAL would succeed; the
  // probe compares the exact spelling.
  EXPECT_FALSE(sb::detail::has_table(*db, "T_REAL"));
  EXPECT_FALSE(sb::detail::has_table(*db, "v_syntax"));
  EXPECT_FALSE(sb::detail::has_table(*db, "i_syntax"));
  EXPECT_FALSE(sb::detail::has_table(*db, "only_attached"));
  EXPECT_FALSE(sb::detail::has_table(*db, "syntax_files"));
}

TEST(SyntaxSchema, CreatesTablesIndexesAndRefusesASecondRun) {
  auto db = schema_db();
  for (const char* table : {"syntax_files", "syntax_symbols", "tavrin_snapshot"}) {
    EXPECT_TRUE(sb::detail::has_table(*db, table)) << table;
  }
  // The name filter leaves out the sqlite_autoindex entries that SQLite creates by itself for
  // primary keys and unique columns.
  const auto rows = db->query("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'syntax_%' ORDER BY name");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::get<std::string>(rows[0][0]), "syntax_symbols_file");
  EXPECT_EQ(std::get<std::string>(rows[1][0]), "syntax_symbols_name");
  EXPECT_EQ(std::get<std::string>(rows[2][0]), "syntax_symbols_qualified");
  EXPECT_EQ(tavrin::sqlite::table_columns(*db, "syntax_symbols").size(), 18u);
  std::string listed;
  // Joins the column names in table order, so adding, renaming or reordering a column must be
  // matched in SYNTAX_SYMBOL_COLUMNS, down to the comma and space.
  for (const auto& c : tavrin::sqlite::table_columns(*db, "syntax_symbols")) listed += (listed.empty() ? "" : ", ") + c;
  EXPECT_EQ(listed, sb::detail::SYNTAX_SYMBOL_COLUMNS);
  EXPECT_THROW(db->exec(sb::detail::SYNTAX_SCHEMA), tavrin::DatabaseError);
}

TEST(SyntaxSchema, ConstraintsHold) {
  auto db = schema_db();
  const std::string insert_file =
      "INSERT INTO syntax_files (file_path, language, file_hash, parser_identity, in_scope, state, reason) "
      "VALUES (?, NULL, NULL, NULL, ?, ?, NULL)";
  db->execute(insert_file, {std::string("a.py"), int64_t{1}, std::string("parsed")});
  // The insert leaves both columns out. A NULL default in either would make the sum NULL and
  // std::get would throw, so 0 shows that they have numeric defaults.
  EXPECT_EQ(std::get<int64_t>(db->query("SELECT scip_outline + scip_definition FROM syntax_files")[0][0]), 0);
  // Each rejected row differs from an acceptable one in one respect: an in_scope of 2, an unknown
  // state, then a path that is already present.
  EXPECT_THROW(db->execute(insert_file, {std::string("b.py"), int64_t{2}, std::string("parsed")}), tavrin::DatabaseError);
  EXPECT_THROW(db->execute(insert_file, {std::string("c.py"), int64_t{1}, std::string("legacy")}), tavrin::DatabaseError);
  EXPECT_THROW(db->execute(insert_file, {std::string("a.py"), int64_t{1}, std::string("parsed")}), tavrin::DatabaseError);

  const std::string snapshot_row =
      "INSERT OR REPLACE INTO tavrin_snapshot VALUES (?, 1, ?, 'c', 't', 'h', 'disabled', 0, 0, 0, 0, 0, '{}')";
  // OR REPLACE resolves only uniqueness conflicts, so a first column of 2 is still refused, while
  // the second row with 1 takes the place of the first.
  EXPECT_THROW(db->execute(snapshot_row, {int64_t{2}, std::string("g")}), tavrin::DatabaseError);
  db->execute(snapshot_row, {int64_t{1}, std::string("first")});
  db->execute(snapshot_row, {int64_t{1}, std::string("second")});
  const auto rows = db->query("SELECT generation FROM tavrin_snapshot");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows[0][0]), "second");
}

TEST(SyntaxSchema, ParentMayBeInsertedAfterItsChildWithinATransaction) {
  auto db = schema_db();
  db->exec("PRAGMA foreign_keys = ON");  // even with enforcement the deferred parent is accepted
  db->transaction([&] {
    db->exec("INSERT INTO syntax_files (file_path, in_scope, state) VALUES ('a.py', 1, 'parsed')");
    // The parent id does not exist yet when this row goes in. An immediate foreign key would fail
    // here; a deferred one is checked at commit, when the next insert has supplied it.
    db->exec(
        "INSERT INTO syntax_symbols VALUES ('syntax:child', 'a.py', 'm', 'C.m', 'METHOD', 'syntax:parent',"
        " 10, 20, 1, 4, 1, 14, 14, 15, 1, 8, 1, 9)");
    db->exec(
        "INSERT INTO syntax_symbols VALUES ('syntax:parent', 'a.py', 'C', 'C', 'TYPE', NULL,"
        " 0, 20, 0, 0, 1, 14, 6, 7, 0, 6, 0, 7)");
  });
  EXPECT_EQ(std::get<int64_t>(db->query("SELECT COUNT(*) FROM syntax_symbols")[0][0]), 2);
}
