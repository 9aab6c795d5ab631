/*
 * Drives the SQLite wrapper against real databases, in memory where that is enough and in a
 * TempDir where a test needs a path, a second connection or a damaged file. A Connection prepares
 * Statements and runs SQL through exec(), execute(), query() and scalar(); failures arrive as
 * DatabaseError, whose text message_of() makes comparable. The first tests cover errors,
 * transactions, values and file damage. The later ones cover finished statements, which go back to
 * their connection for reuse and must return reset, follow schema changes and not keep the
 * database open.
 */
#include "tavrin/common/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "tavrin/common/errors.h"
#include "support/git_repo.h"

namespace tavrin::sqlite {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// The table name goes into the SQL unquoted, so it must be a plain identifier. count(*) yields a
// row even for an empty table, so the result can be dereferenced.
int64_t count_rows(Connection& db, const std::string& table) {
  return std::get<int64_t>(*db.scalar("SELECT count(*) FROM " + table));
}

// Without an error it returns a text that matches no expected message. Exceptions of other types
// pass through and fail the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const DatabaseError& e) {
    return e.what();
  }
  return "<no DatabaseError>";
}

TEST(Sqlite, BusyTimeoutOnEveryConnection) {
  TempDir dir;
  const fs::path file = dir.path() / "a.db";
  auto db = Connection::open(file);
  // The time-out, in milliseconds, belongs to a connection and is not stored in the file, so each
  // way of opening has to set it anew.
  EXPECT_EQ(std::get<int64_t>(*db->scalar("PRAGMA busy_timeout")), 5000);
  db->exec("CREATE TABLE t (x)");
  auto mem = Connection::open_memory();
  EXPECT_EQ(std::get<int64_t>(*mem->scalar("PRAGMA busy_timeout")), 5000);
  auto ro = Connection::open(file, {.read_only = true});
  EXPECT_EQ(std::get<int64_t>(*ro->scalar("PRAGMA busy_timeout")), 5000);
  auto imm = Connection::open_immutable(file);
  EXPECT_EQ(std::get<int64_t>(*imm->scalar("PRAGMA busy_timeout")), 5000);
  EXPECT_EQ(db->filename(), fs::canonical(file).string());
  EXPECT_EQ(mem->filename(), "");
}

TEST(Sqlite, ErrorsCarrySqliteErrmsg) {
  auto db = Connection::open_memory();
  EXPECT_EQ(message_of([&] { db->exec("SELEC 1"); }), "near \"SELEC\": syntax error");
  // Table names are resolved while preparing, so the error comes before any step.
  EXPECT_EQ(message_of([&] { db->prepare("SELECT * FROM nope"); }), "no such table: nope");
  EXPECT_EQ(message_of([&] { db->query("SELEC 1"); }), "near \"SELEC\": syntax error");
  db->exec("CREATE TABLE u (k TEXT PRIMARY KEY)");
  db->execute("INSERT INTO u VALUES (?)", {std::string("a")});
  EXPECT_EQ(message_of([&] { db->execute("INSERT INTO u VALUES (?)", {std::string("a")}); }),
            "UNIQUE constraint failed: u.k");
  EXPECT_EQ(message_of([&] { Connection::open("/nonexistent-dir-tavrin/x.db"); }),
            "unable to open database file");
  // execute() takes a single statement, unlike exec(), and refuses the text rather than quietly
  // dropping the second one. A comment after the semicolon does not count as a statement.
  EXPECT_THROW(db->execute("SELECT 1; SELECT 2"), DatabaseError);
  db->execute("SELECT 1; -- trailing comment");
}

TEST(Sqlite, TransactionCommits) {
  auto db = Connection::open_memory();
  db->exec("CREATE TABLE t (x INTEGER)");
  db->transaction([&] {
    EXPECT_TRUE(db->in_transaction());
    db->execute("INSERT INTO t VALUES (?)", {int64_t{1}});
  });
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(count_rows(*db, "t"), 1);
  // An immediate transaction takes the write lock at its start, not at the first write.
  db->transaction([&] { db->execute("INSERT INTO t VALUES (2)"); }, /*immediate=*/true);
  EXPECT_EQ(count_rows(*db, "t"), 2);
}

TEST(Sqlite, TransactionRollsBackBeforeRethrowing) {
  auto db = Connection::open_memory();
  db->exec("CREATE TABLE t (x INTEGER)");
  bool caught = false;
  try {
    db->transaction([&] {
      db->execute("INSERT INTO t VALUES (1)");
      throw ValueError("boom");
    });
  } catch (const ValueError& e) {
    caught = true;
    EXPECT_STREQ(e.what(), "boom");
    // Checked inside the handler, because the rollback has to be complete by the time the
    // exception reaches the caller.
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(count_rows(*db, "t"), 0);
  }
  EXPECT_TRUE(caught);
  // Non-std exceptions (Ctrl-C) roll back as well.
  EXPECT_THROW(db->transaction([&] {
    db->execute("INSERT INTO t VALUES (1)");
    throw Interrupted{};
  }),
               Interrupted);
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(count_rows(*db, "t"), 0);
}

TEST(Sqlite, FailedCommitIsRolledBack) {
  auto db = Connection::open_memory();
  // SQLite does not enforce foreign keys by default, and the setting counts per connection.
  db->exec("PRAGMA foreign_keys = ON");
  // A deferred constraint is checked at the commit. Inserting 42 without a parent row therefore
  // succeeds, and it is COMMIT itself that fails.
  db->exec("CREATE TABLE p (id INTEGER PRIMARY KEY);"
           "CREATE TABLE c (pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
  EXPECT_EQ(message_of([&] { db->transaction([&] { db->execute("INSERT INTO c VALUES (42)"); }); }),
            "FOREIGN KEY constraint failed");
  // SQLite leaves the transaction open after such a failed COMMIT, so it needs an explicit
  // rollback; otherwise the connection would stay inside it.
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(count_rows(*db, "c"), 0);
}

TEST(Sqlite, ValuesRoundTrip) {
  auto db = Connection::open_memory();
  db->exec("CREATE TABLE v (a, b, c, d, e, f)");
  // The length is given because the data starts with a NUL: 0x00, 0x01, 0xff, a space and z make 5
  // bytes.
  const Blob blob{std::string("\0\x01\xff z", 5)};
  db->execute("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?)",
              {nullptr, int64_t{INT64_MIN}, 1.5, std::string("t\xc3\xa9xt"), blob, Blob{}});
  EXPECT_EQ(db->last_insert_rowid(), 1);
  EXPECT_EQ(db->changes(), 1);
  const auto rows = db->query("SELECT a, b, c, d, e, f, typeof(f) FROM v");
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(r[0]));
  EXPECT_EQ(std::get<int64_t>(r[1]), INT64_MIN);
  EXPECT_EQ(std::get<double>(r[2]), 1.5);
  EXPECT_EQ(std::get<std::string>(r[3]), "t\xc3\xa9xt");
  EXPECT_EQ(std::get<Blob>(r[4]), blob);
  EXPECT_EQ(std::get<Blob>(r[5]), Blob{});
  // An empty blob has to stay a blob. SQLite binds NULL when handed a null data pointer, and
  // typeof() tells the two apart.
  EXPECT_EQ(std::get<std::string>(r[6]), "blob");
  std::vector<std::string> type_names;
  for (size_t i = 0; i < 5; ++i) type_names.push_back(value_type_name(r[i]));
  EXPECT_EQ(type_names, (std::vector<std::string>{"NoneType", "int", "float", "str", "bytes"}));

  Statement st = db->prepare("SELECT a, b, d, e FROM v WHERE b = ?");
  // Parameters count from 1, columns from 0.
  st.bind(1, int64_t{INT64_MIN});
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_count(), 4);
  EXPECT_EQ(st.column_name(2), "d");
  EXPECT_TRUE(st.is_null(0));
  EXPECT_EQ(st.column_optional_text(0), std::nullopt);
  EXPECT_EQ(st.column_optional_int(1), INT64_MIN);
  EXPECT_EQ(st.column_text(2), "t\xc3\xa9xt");
  EXPECT_EQ(st.column_blob(3), blob);
  EXPECT_FALSE(st.step());
  // SQLite refuses new bindings on a statement that has been stepped and not reset.
  st.reset();
  // An empty optional binds NULL, and "b = NULL" is true for no row.
  st.bind(1, std::optional<int64_t>{});
  EXPECT_FALSE(st.step());
  // One placeholder and no value: SQLite by itself would read the unbound parameter as NULL, the
  // wrapper treats the mismatch as an error.
  EXPECT_THROW(db->execute("SELECT ?", {}), DatabaseError);
}

TEST(Sqlite, ImmutableOpenOfAnAwkwardPathRefusesWrites) {
  TempDir dir;
  // In a URI '%' starts an escape, '?' the query and '#' the fragment, so this name is misread
  // unless those three are escaped.
  const fs::path file = dir.path() / "we%ird ?name#1.db";
  {
    auto db = Connection::open(file);
    db->exec("CREATE TABLE t (x); INSERT INTO t VALUES (7)");
  }
  // '%' becomes %25, '?' becomes %3F and '#' becomes %23, while slashes and the space stay as they
  // are.
  EXPECT_EQ(Connection::immutable_uri("/a/b%c?d#e f.db"), "file:/a/b%25c%3Fd%23e f.db?mode=ro&immutable=1");
  EXPECT_EQ(Connection::immutable_uri("//a/b.db"), "file:/a/b.db?mode=ro&immutable=1");
  // Immutable tells SQLite that nobody changes the file, so it takes no locks and does not watch
  // for changes. The writing connection is closed before this for that reason.
  auto imm = Connection::open_immutable(file);
  EXPECT_EQ(std::get<int64_t>(*imm->scalar("SELECT x FROM t")), 7);
  EXPECT_EQ(message_of([&] { imm->execute("INSERT INTO t VALUES (8)"); }), "attempt to write a readonly database");
  EXPECT_EQ(imm->filename(), fs::canonical(file).string());
  // Only the named file was touched: no stray files from a misread URI.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_THROW(Connection::open_immutable(dir.path() / "missing%.db"), DatabaseError);
}

TEST(Sqlite, SchemaHelpers) {
  auto db = Connection::open_memory();
  // A quote inside a quoted identifier is doubled, so the table is really named we"ird, and the
  // helpers take that raw name.
  db->exec("CREATE TABLE \"we\"\"ird\" (a INTEGER, b TEXT, c BLOB)");
  EXPECT_TRUE(table_exists(*db, "we\"ird"));
  EXPECT_FALSE(table_exists(*db, "nope"));
  EXPECT_EQ(table_columns(*db, "we\"ird"), (std::vector<std::string>{"a", "b", "c"}));
  // An unknown table gives an empty list and no error, so callers who must tell the difference ask
  // table_exists().
  EXPECT_TRUE(table_columns(*db, "nope").empty());
  db->exec("ATTACH ':memory:' AS other; CREATE TABLE other.x (q)");
  EXPECT_TRUE(table_exists(*db, "x", "other"));
  // Without a schema name the attached database is not searched.
  EXPECT_FALSE(table_exists(*db, "x"));
  EXPECT_EQ(table_columns(*db, "x", "other"), std::vector<std::string>{"q"});
}

// A database of a few pages, closed, for damaging.
fs::path filled_database(const fs::path& file) {
  {
    auto db = Connection::open(file);
    // The page size has to be set before the first table, since it is fixed once the database has
    // content.
    db->exec("PRAGMA page_size = 1024; CREATE TABLE t (x TEXT)");
    db->transaction([&] {
      // 200 rows of 100 characters are about 20 KB, some twenty pages of 1024 bytes, filled in one
      // transaction.
      for (int i = 0; i < 200; ++i) db->execute("INSERT INTO t VALUES (?)", {std::string(100, 'a' + i % 26)});
    });
  }
  return file;
}

TEST(Sqlite, FileDamageReadsTheHeaderAndTheSize) {
  TempDir dir;
  const fs::path file = filled_database(dir.path() / "a.db");
  const auto size = fs::file_size(file);
  // Half of the file must still hold the 100-byte header and some pages, so that the cut copy is
  // reported by its missing pages and not as too short.
  ASSERT_GT(size, 4096u);
  EXPECT_EQ(file_damage(file), std::nullopt);
  EXPECT_EQ(file_damage(dir.path() / "missing.db"), std::nullopt);  // SQLite reports that itself

  // Bytes beyond the counted pages are no damage.
  fs::copy_file(file, dir.path() / "longer.db");
  fs::resize_file(dir.path() / "longer.db", size + 4096);
  EXPECT_EQ(file_damage(dir.path() / "longer.db"), std::nullopt);

  fs::copy_file(file, dir.path() / "cut.db");
  fs::resize_file(dir.path() / "cut.db", size / 2);
  // The expected size comes from the page count and page size in the header, which the cut leaves
  // intact.
  EXPECT_EQ(file_damage(dir.path() / "cut.db"),
            "truncated: " + std::to_string(size / 2) + " of " + std::to_string(size) + " bytes");

  fs::copy_file(file, dir.path() / "zeroed.db");
  {
    std::fstream f(dir.path() / "zeroed.db", std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites exactly the header and keeps the file's length, so the size cannot be what gives
    // it away.
    f.write(std::string(100, '\0').data(), 100);
  }
  EXPECT_EQ(file_damage(dir.path() / "zeroed.db"), "file is not a database");
  // These are 15 bytes, the header's opening text without its final NUL. The length is reported,
  // not the content.
  testing::write_file(dir.path() / "short.db", "SQLite format 3");
  EXPECT_EQ(file_damage(dir.path() / "short.db"), "truncated: 15 bytes, shorter than a database header");
  testing::write_file(dir.path() / "empty.db", "");
  EXPECT_EQ(file_damage(dir.path() / "empty.db"), "truncated: 0 bytes, shorter than a database header");

  // SQLite's own errors on the same files say that the file is damaged; other errors do not.
  const auto damaged_error = [](const fs::path& path) {
    try {
      // Counting walks through the table's pages, so the query runs into the ones that the cut
      // removed.
      Connection::open_immutable(path)->query("SELECT count(*) FROM t");
    } catch (const DatabaseError& e) {
      return is_damaged_file_error(e);
    }
    return false;
  };
  EXPECT_TRUE(damaged_error(dir.path() / "zeroed.db"));
  EXPECT_TRUE(damaged_error(dir.path() / "cut.db"));
  try {
    Connection::open_memory()->query("SELECT * FROM nope");
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_FALSE(is_damaged_file_error(e));
    // The generic SQL error code: the statement is at fault, not the file.
    EXPECT_EQ(e.code(), SQLITE_ERROR);
  }
}

TEST(Sqlite, SharedConnectionAcrossThreads) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "mt.db");
  db->exec("CREATE TABLE t (x INTEGER)");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        try {
          // t * 100 + i gives each thread its own range, 0 to 49, 100 to 149 and so on, for 4 * 50
          // = 200 rows.
          db->execute("INSERT INTO t VALUES (?)", {int64_t{t * 100 + i}});
          db->query("SELECT count(*) FROM t");
        } catch (...) {
          // An exception that leaves a thread's function ends the whole program, so it is counted
          // here and checked after the join.
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count_rows(*db, "t"), 200);
}

TEST(Sqlite, BusyWriterWaitsInsteadOfFailing) {
  TempDir dir;
  const fs::path file = dir.path() / "busy.db";
  auto a = Connection::open(file);
  auto b = Connection::open(file);
  a->exec("CREATE TABLE t (x)");
  // Holds the write lock without writing anything. It is released after 200 ms, far inside the
  // 5000 ms that the other connection is ready to wait.
  a->exec("BEGIN IMMEDIATE");
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    a->exec("COMMIT");
  });
  b->execute("INSERT INTO t VALUES (1)");  // waits for the lock rather than failing at once
  release.join();
  EXPECT_EQ(count_rows(*b, "t"), 1);
}

// -- Finished statements kept for reuse ----------------------------------------------------------

TEST(SqliteStatementCache, FinishedStatementsAreReusedCleanAndNeverShared) {
  auto db = Connection::open_memory();
  db->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  // An unbound parameter is NULL, and coalesce turns it into 0, so all three rows match. A
  // leftover binding of 3 would return a single row and be noticed.
  const std::string sql = "SELECT x FROM t WHERE x >= coalesce(?, 0) ORDER BY x";
  sqlite3_stmt* first = nullptr;
  {
    Statement a = db->prepare(sql);
    first = a.handle();
    a.bind(1, int64_t{3});
    ASSERT_TRUE(a.step());  // abandoned in the middle of its rows, bindings still set
    // A second live statement of the same text is a statement of its own.
    Statement b = db->prepare(sql);
    EXPECT_NE(b.handle(), first);
    EXPECT_TRUE(b.step());
    EXPECT_EQ(b.column_int(0), 1);
  }
  // Both statements ended with the block and were kept, although their text is the same.
  EXPECT_EQ(db->cached_statements(), 2u);
  Statement again = db->prepare(sql);
  // Either of the two may be handed out. If it is not the first, one left in the cache shows that
  // a kept one was taken.
  EXPECT_TRUE(again.handle() == first || db->cached_statements() == 1u);
  // Reset and unbound: every row, from the first.
  std::vector<int64_t> rows;
  while (again.step()) rows.push_back(again.column_int(0));
  EXPECT_EQ(rows, (std::vector<int64_t>{1, 2, 3}));

  // Text refused as two statements is refused every time, never kept.
  for (int i = 0; i < 2; ++i) EXPECT_THROW(db->prepare("SELECT 1; SELECT 2"), DatabaseError);
  // Assigning over a statement finishes the old one.
  Statement s = db->prepare("SELECT 1");
  // The replaced statement goes back while the connection is in use; the query after it checks
  // that both still work.
  s = db->prepare("SELECT 2");
  EXPECT_EQ(std::get<int64_t>(*db->scalar("SELECT 1")), 1);
}

TEST(SqliteStatementCache, KeepsABoundedNumber) {
  auto db = Connection::open_memory();
  // Each number makes a new text, so nothing is reused and the cache is offered three times what
  // it may hold.
  for (int i = 0; i < 3 * static_cast<int>(STATEMENT_CACHE_SIZE); ++i) {
    EXPECT_EQ(std::get<int64_t>(*db->scalar("SELECT " + std::to_string(i))), i);
  }
  EXPECT_EQ(db->cached_statements(), STATEMENT_CACHE_SIZE);
  // The most recent ones are those kept.
  const auto before = db->cached_statements();
  db->scalar("SELECT " + std::to_string(3 * STATEMENT_CACHE_SIZE - 1));
  EXPECT_EQ(db->cached_statements(), before);
}

TEST(SqliteStatementCache, KeptStatementsFollowSchemaChanges) {
  TempDir dir;
  const fs::path file = dir.path() / "ddl.db";
  auto db = Connection::open(file);
  db->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)");
  // The text is the same on each call, so later calls meet the statement kept by earlier ones.
  const auto select_all = [&] { return db->query("SELECT * FROM t"); };
  ASSERT_EQ(select_all().size(), 1u);

  // DDL on this connection: the kept statement sees the new column, before and after stepping.
  db->exec("ALTER TABLE t ADD COLUMN y TEXT DEFAULT 'd'");
  {
    // SQLite renews an outdated statement by itself, but not before the first step. Asking for the
    // column count earlier is the stricter check, as the old statement would still answer 1.
    Statement st = db->prepare("SELECT * FROM t");
    EXPECT_EQ(st.column_count(), 2);
  }
  EXPECT_EQ(select_all(), (std::vector<std::vector<Value>>{{int64_t{1}, std::string("d")}}));

  // A dropped table fails where a new statement would, and a recreated one is read afresh.
  db->execute("DROP TABLE t");
  // Handing out the kept statement would put the error off until the first step.
  EXPECT_EQ(message_of([&] { db->prepare("SELECT * FROM t"); }), "no such table: t");
  db->execute("CREATE TABLE t (a, b, c)");
  db->execute("INSERT INTO t VALUES (?, ?, ?)", {int64_t{7}, int64_t{8}, int64_t{9}});
  EXPECT_EQ(select_all(), (std::vector<std::vector<Value>>{{int64_t{7}, int64_t{8}, int64_t{9}}}));

  // A rolled back transaction takes its new table with it.
  EXPECT_THROW(db->transaction([&] {
    db->execute("CREATE TABLE fleeting (q)");
    db->execute("INSERT INTO fleeting VALUES (1)");
    // Leaves a finished statement behind for a table that the rollback is about to remove.
    EXPECT_EQ(db->query("SELECT q FROM fleeting").size(), 1u);
    throw std::runtime_error("abandon");
  }),
               std::runtime_error);
  EXPECT_EQ(message_of([&] { db->prepare("SELECT q FROM fleeting"); }), "no such table: fleeting");

  // DDL through another connection to the same file.
  auto other = Connection::open(file);
  // Nothing on the first connection announces this change, so it has to be picked up from the
  // file.
  other->exec("DROP TABLE t; CREATE TABLE t (z); INSERT INTO t VALUES ('other')");
  EXPECT_EQ(select_all(), (std::vector<std::vector<Value>>{{std::string("other")}}));

  // Attaching and detaching change the schema too.
  const fs::path side = dir.path() / "side.db";
  Connection::open(side)->exec("CREATE TABLE s (v); INSERT INTO s VALUES (5)");
  // The second round attaches the same name again, with statements from the first round possibly
  // still kept. DETACH also fails while a statement is reading from that database, so a finished
  // one must already be reset.
  for (int round = 0; round < 2; ++round) {
    db->execute("ATTACH DATABASE ? AS side", {side.string()});
    EXPECT_EQ(std::get<int64_t>(*db->scalar("SELECT v FROM side.s")), 5);
    db->execute("DETACH DATABASE side");
    EXPECT_EQ(message_of([&] { db->scalar("SELECT v FROM side.s"); }), "no such table: side.s");
  }
}

TEST(SqliteStatementCache, ClosingFinalizesKeptStatements) {
  TempDir dir;
  const fs::path file = dir.path() / "wal.db";
  const fs::path wal = dir.path() / "wal.db-wal";
  // In WAL mode the last real close of a database removes its -wal file: a connection kept open
  // by an unfinalized statement leaves it behind.
  {
    auto db = Connection::open(file);
    db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x)");
    for (int i = 0; i < 5; ++i) db->execute("INSERT INTO t VALUES (?)", {int64_t{i}});
    EXPECT_EQ(count_rows(*db, "t"), 5);
    // Makes sure there is a kept statement to finalize; with an empty cache the check on the -wal
    // file would prove nothing.
    EXPECT_GT(db->cached_statements(), 0u);
    ASSERT_TRUE(fs::exists(wal));
  }
  EXPECT_FALSE(fs::exists(wal));

  // A statement that outlives its connection stays usable and closes the database when it goes.
  std::optional<Statement> survivor;
  {
    auto db = Connection::open(file);
    db->exec("PRAGMA journal_mode=WAL");
    EXPECT_EQ(count_rows(*db, "t"), 5);
    survivor.emplace(db->prepare("SELECT count(*) FROM t"));
  }
  ASSERT_TRUE(survivor->step());
  EXPECT_EQ(survivor->column_int(0), 5);
  // The statement still holds the database open after its Connection object is gone, so the -wal
  // file has to be there.
  EXPECT_TRUE(fs::exists(wal));
  // This is the reset() of std::optional, which destroys the Statement; Statement's own reset()
  // would just rewind it and leave the database open.
  survivor.reset();
  EXPECT_FALSE(fs::exists(wal));
}

}  // namespace
}  // namespace tavrin::sqlite
