// The vector store on real files: table lifecycle, grouping, exact cosine search, refused names,
// tables written by hand with missing columns, interrupted writes (a real SIGKILL) and a reader in
// another process across replacements.
#include "tavrin/semantic/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <thread>

#include "support/git_repo.h"
#include "tavrin/common/errors.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/semantic/detail.h"

namespace fs = std::filesystem;
using namespace tavrin;
using semantic::Row;
using semantic::SemanticStore;
using semantic::TableIdentity;

namespace {

// The tag goes into the ids, hashes, content and model_revision but not into the path, lines or
// vector, so two writes of the same rows stay distinguishable. A read row's model_revision tells
// which write it came from: tag "x" gives "rx".
Row make_row(const std::string& path, int64_t line, std::vector<float> vec, const std::string& tag = "") {
  Row r;
  r.chunk_id = "c" + path + std::to_string(line) + tag;
  r.content_hash = "h" + std::to_string(line) + tag;
  r.file_hash = "f" + path + tag;
  r.file_path = path;
  r.start_line = line;
  r.end_line = line + 3;
  // Odd lines get a symbol name and even lines an empty one, so comparing whole rows covers both
  // cases.
  r.symbol_name = line % 2 ? "sym" + std::to_string(line) : "";
  r.language = "python";
  r.content = "content of " + path + ":" + std::to_string(line) + tag;
  r.vector = std::move(vec);
  r.model_name = "m";
  r.model_revision = "r" + tag;
  r.query_prefix = "q: ";
  r.doc_prefix = "d: ";
  r.content_format = 2;
  return r;
}

std::vector<Row> rows_of(const std::vector<std::pair<std::string, int>>& spec, const std::string& tag = "") {
  std::vector<Row> rows;
  int i = 0;
  for (const auto& [path, line] : spec) {
    // The vector follows the position in the spec: row 0 gets {0, 0.5, 0, 1} and row 4 gets {1,
    // 4.5, 1, 1}. The constant last component means no row has a zero vector.
    rows.push_back(make_row(path, line, {float(i % 3), float(i % 5) + 0.5f, float(i) * 0.25f, 1.0f}, tag));
    ++i;
  }
  return rows;
}

// Joins the groups in the order given. The result equals the written list only if the rows of each
// path were adjacent there: a, b, a comes back as a, a, b. Tests that compare with the written
// rows therefore keep paths together.
std::vector<Row> flatten(const std::vector<semantic::PathRows>& groups) {
  std::vector<Row> out;
  for (const auto& g : groups) out.insert(out.end(), g.rows.begin(), g.rows.end());
  return out;
}

}  // namespace

TEST(SemanticStore, ConstructionTouchesNothingAndTheFirstReadCreatesTheDirectory) {
  tavrin::testing::TempDir tmp;
  const fs::path dir = tmp / "a" / "b" / "lancedb";
  SemanticStore store(dir);
  // Even the topmost missing parent must not exist yet; the read on the next line is what creates
  // the whole chain.
  EXPECT_FALSE(fs::exists(tmp / "a"));
  EXPECT_EQ(store.table_identity("repo"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(store.rows_by_path("repo").empty());
  EXPECT_TRUE(store.search("repo", std::vector<float>{1, 0}, 30).empty());
  // Dropping a table that was never written is not an error, and the directory must still be empty
  // afterwards.
  EXPECT_NO_THROW(store.drop("repo"));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(SemanticStore, OverwriteReplacesTheWholeTableAndGroupsRowsByPath) {
  tavrin::testing::TempDir tmp;
  SemanticStore store(tmp / "lancedb");
  store.overwrite("repo", rows_of({{"a.py", 1}, {"b.py", 1}, {"a.py", 9}, {"c.py", 1}}));
  EXPECT_TRUE(fs::is_directory(tmp / "lancedb" / "repo.lance"));
  EXPECT_EQ(store.table_identity("repo"), (TableIdentity{"m", "r", "q: ", "d: ", 2}));

  const std::vector<Row> second = rows_of({{"z.py", 5}, {"y.py", 2}, {"z.py", 1}}, "x");
  store.overwrite("repo", second);
  const auto groups = SemanticStore(tmp / "lancedb").rows_by_path("repo");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].file_path, "z.py");
  EXPECT_EQ(groups[1].file_path, "y.py");
  ASSERT_EQ(groups[0].rows.size(), 2u);
  EXPECT_EQ(groups[0].rows[0], second[0]);  // every column, the vector bit for bit
  EXPECT_EQ(groups[0].rows[1], second[2]);
  EXPECT_EQ(groups[1].rows[0], second[1]);
  EXPECT_EQ(store.table_identity("repo")->model_revision, "rx");
  // Superseded versions are gone: one version directory and the pointer.
  size_t versions = 0;
  for (const auto& e : fs::directory_iterator(tmp / "lancedb" / "repo.lance")) {
    // The bool adds 0 or 1, so CURRENT is not counted.
    versions += semantic::detail::is_version_name(e.path().filename().string());
  }
  EXPECT_EQ(versions, 1u);

  // Overwriting with no rows removes the table directory instead of leaving an empty table, so the
  // identity is absent again.
  store.overwrite("repo", {});
  EXPECT_FALSE(fs::exists(tmp / "lancedb" / "repo.lance"));
  EXPECT_EQ(store.table_identity("repo"), std::nullopt);
  EXPECT_TRUE(fs::is_empty(tmp / "lancedb"));
}

TEST(SemanticStore, OverwriteRefusesVectorsOfDifferentLengths) {
  tavrin::testing::TempDir tmp;
  SemanticStore store(tmp / "db");
  std::vector<Row> rows = rows_of({{"a.py", 1}, {"b.py", 1}});
  store.overwrite("repo", rows);
  // Row 1 now has five components against four in row 0.
  rows[1].vector.push_back(1);
  EXPECT_THROW(store.overwrite("repo", rows), ValueError);
  EXPECT_EQ(store.rows_by_path("repo").size(), 2u);  // the old table stands
}

TEST(SemanticStore, SearchIsExactCosineNearestFirst) {
  tavrin::testing::TempDir tmp;
  SemanticStore store(tmp / "db");
  std::vector<Row> rows;
  for (int i = 0; i < 10; ++i) {
    const float angle = 0.15f * float(i);
    // The angles run from 0 to 1.35 radians, below a right angle, so the cosine to the x axis
    // falls with each step yet stays positive. That keeps every other row ahead of f3, whose
    // similarity is 0.
    rows.push_back(make_row("f" + std::to_string(i) + ".go", i, {std::cos(angle), std::sin(angle), 0}));
  }
  rows[7].vector = {50.0f, 0.0f, 0.0f};  // same direction as the query, far longer
  rows[3].vector = {0, 0, 0};             // no direction: similarity 0
  store.overwrite("repo", rows);

  // The query has length 2 and the limit exceeds the table: neither may change the outcome, so all
  // ten rows come back and f0 is still at distance 0.
  const auto hits = store.search("repo", std::vector<float>{2, 0, 0}, 30);
  ASSERT_EQ(hits.size(), 10u);
  EXPECT_EQ(hits[0].row.file_path, "f0.go");  // ties (f0 and f7, both distance 0) in table order
  EXPECT_EQ(hits[1].row.file_path, "f7.go");
  EXPECT_NEAR(hits[1].distance, 0.0f, 1e-6);
  EXPECT_EQ(hits[2].row.file_path, "f1.go");
  EXPECT_EQ(hits.back().row.file_path, "f3.go");
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
  EXPECT_EQ(hits[2].row.content, rows[1].content);
  // Hits carry the row's text columns but leave the vector empty.
  EXPECT_TRUE(hits[2].row.vector.empty());

  EXPECT_EQ(store.search("repo", std::vector<float>{1, 0, 0}, 3).size(), 3u);
  EXPECT_TRUE(store.search("repo", std::vector<float>{1, 0, 0}, 0).empty());
  // A query of two components against a table of three is refused with an error, not answered with
  // an empty result.
  EXPECT_THROW(store.search("repo", std::vector<float>{1, 0}, 3), ValueError);
}

TEST(SemanticStore, SearchOverWideVectorsMatchesAPlainComputation) {
  // Long enough for the vectorised and threaded scan, with a tail that is not a multiple of 16.
  tavrin::testing::TempDir tmp;
  SemanticStore store(tmp / "db");
  // 389 is 24 * 16 + 5, so five components are left over after the full blocks of 16.
  constexpr size_t DIM = 389, N = 6000;
  std::vector<Row> rows;
  // A fixed seed and unsigned arithmetic, which wraps modulo 2^32, give the same vectors on every
  // run.
  uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly, so the value lies in [-0.5, 0.5).
    return float(seed >> 8) / float(1u << 24) - 0.5f;
  };
  for (size_t i = 0; i < N; ++i) {
    std::vector<float> v(DIM);
    for (float& x : v) x = next();
    // Each row has its own path, so file_path alone identifies a hit in the comparison below.
    rows.push_back(make_row("p" + std::to_string(i), int64_t(i), std::move(v)));
  }
  store.overwrite("wide", rows);
  std::vector<float> q(DIM);
  for (float& x : q) x = next();
  // The reference sums in double and in plain order, independent of how the store scans.
  auto cosine = [&](const std::vector<float>& v) {
    double d = 0, a = 0, b = 0;
    for (size_t i = 0; i < DIM; ++i) d += double(v[i]) * q[i], a += double(v[i]) * v[i], b += double(q[i]) * q[i];
    return d / std::sqrt(a * b);
  };
  std::vector<size_t> expect(N);
  for (size_t i = 0; i < N; ++i) expect[i] = i;
  // Descending cosine is the same order as ascending distance, since the distance is 1 minus the
  // cosine.
  std::sort(expect.begin(), expect.end(), [&](size_t a, size_t b) { return cosine(rows[a].vector) > cosine(rows[b].vector); });
  const auto hits = store.search("wide", q, 25);
  ASSERT_EQ(hits.size(), 25u);
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].row.file_path, rows[expect[i]].file_path) << i;
    // The tolerance leaves room for float rounding in the store against the double reference.
    EXPECT_NEAR(hits[i].distance, 1.0 - cosine(rows[expect[i]].vector), 1e-4);
  }
}

TEST(SemanticStore, NamesThatCouldLeaveTheDirectoryNeverReachTheFileSystem) {
  tavrin::testing::TempDir tmp;
  const fs::path db = tmp / "store" / "lancedb";
  SemanticStore store(db);
  // A table one level up that "..", "../x" or "/x" could reach if names were used as paths.
  SemanticStore outside(tmp / "store");
  outside.overwrite("x", rows_of({{"a.py", 1}}));
  // The last name needs its explicit length: without it the literal would end at the NUL and
  // become "x", which is a valid name.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../x", "a/b", "/x", std::string("x\0y", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(semantic::valid_table_name(name));
    // Reads treat a refused name as a table that does not exist, while overwrite and drop throw.
    EXPECT_EQ(store.table_identity(name), std::nullopt);
    EXPECT_TRUE(store.rows_by_path(name).empty());
    EXPECT_TRUE(store.search(name, std::vector<float>{1, 0, 0, 0}, 5).empty());
    EXPECT_THROW(store.overwrite(name, rows_of({{"a.py", 1}})), ValueError);
    EXPECT_THROW(store.drop(name), ValueError);
  }
  // is_empty throws on a missing path, so this also requires that the directory exists by now.
  EXPECT_TRUE(fs::is_empty(db));
  EXPECT_EQ(outside.rows_by_path("x").size(), 1u);
  // Dots, dashes and underscores inside a name are allowed; it is not the dot itself that is
  // refused.
  EXPECT_TRUE(semantic::valid_table_name("my.repo-1_x"));
}

TEST(SemanticStore, IdentityOfATableWrittenWithoutThePrefixAndFormatColumns) {
  tavrin::testing::TempDir tmp;
  SemanticStore store(tmp / "db");
  store.overwrite("old", rows_of({{"a.py", 1}, {"b.py", 2}}));
  const fs::path table = tmp / "db" / "old.lance";
  // CURRENT holds the name of the version directory that reads open.
  const fs::path version = table / tavrin::testing::read_file(table / "CURRENT");
  // Edits the stored rows behind the store's back. The cache is cleared afterwards so that the
  // next read opens the edited file and not a version kept from before.
  auto rewrite = [&](const char* sql) {
    sqlite::Connection::open(version / "rows.db")->exec(sql);
    semantic::detail::clear_version_cache();
  };
  // Missing prefixes read as empty strings and a missing format as 0.
  rewrite("UPDATE rows SET query_prefix = NULL, doc_prefix = NULL, content_format = NULL");
  EXPECT_EQ(store.table_identity("old"), (TableIdentity{"m", "r", "", "", 0}));
  // model_revision has no such fallback: a NULL in the first row makes the identity an error.
  rewrite("UPDATE rows SET model_revision = NULL WHERE pos = 0");
  EXPECT_THROW(store.table_identity("old"), RuntimeError);
}

TEST(SemanticStore, APointerThatIsNotAVersionNameMeansNoTable) {
  tavrin::testing::TempDir tmp;
  SemanticStore store(tmp / "db");
  store.overwrite("repo", rows_of({{"a.py", 1}}));
  // The version directory itself stays intact throughout; only the pointer changes. "v-" has the
  // prefix with nothing after it, and "rows.db" is a file inside a version, not a version.
  for (const std::string& bad : std::vector<std::string>{"", "../../x", "v-", "v-0123/../..", "rows.db"}) {
    tavrin::testing::write_file(tmp / "db" / "repo.lance" / "CURRENT", bad);
    EXPECT_EQ(store.table_identity("repo"), std::nullopt) << bad;
  }
  // The next write takes over the directory again.
  store.overwrite("repo", rows_of({{"b.py", 1}}));
  EXPECT_EQ(store.rows_by_path("repo").at(0).file_path, "b.py");
}

TEST(SemanticStore, ATableThatCannotBeReadIsReportedWithItsRecovery) {
  tavrin::testing::TempDir tmp;
  SemanticStore store(tmp / "db");
  const std::vector<Row> rows = rows_of({{"a.py", 1}, {"a.py", 9}, {"b.py", 2}});
  store.overwrite("repo", rows);
  const fs::path table = tmp / "db" / "repo.lance";
  const fs::path version = table / tavrin::testing::read_file(table / "CURRENT");
  // A search opens and keeps the version; its matrix is then cut short under that mapping.
  ASSERT_EQ(store.search("repo", rows[2].vector, 1).at(0).row.chunk_id, rows[2].chunk_id);
  fs::resize_file(version / "vectors.f32", 70);
  // The text is compared whole: table directory, damaged file, reason and the command to run. The
  // three hex escapes are the UTF-8 bytes of a dash.
  const std::string expected = "the vector table " + table.string() + " is damaged (" +
                               (version / "vectors.f32").string() +
                               " does not hold a vector matrix) \xE2\x80\x94 the next index run rebuilds it: "
                               "tavrin reindex repo";
  // Returns a marker when nothing is thrown, so a missing error shows up as a readable mismatch.
  // Exceptions of other types pass through and fail the test.
  const auto message_of = [](const std::function<void()>& read) {
    try {
      read();
    } catch (const semantic::DamagedTableError& e) {
      return std::string(e.what());
    }
    return std::string("<no DamagedTableError>");
  };
  // The cache is not cleared after the cut, so each read has to notice the damage in a version
  // that was already open. That includes table_identity, which returns nothing from the matrix.
  EXPECT_EQ(message_of([&] { store.search("repo", rows[2].vector, 1); }), expected);
  EXPECT_EQ(message_of([&] { store.table_identity("repo"); }), expected);
  EXPECT_EQ(message_of([&] { store.rows_by_path("repo"); }), expected);

  // A rewrite takes the table over again.
  store.overwrite("repo", rows);
  EXPECT_EQ(flatten(store.rows_by_path("repo")), rows);
}

TEST(SemanticStore, AWriteKilledAtAnyMomentLeavesTheOldTableWhole) {
  tavrin::testing::TempDir tmp;
  const fs::path db = tmp / "db";
  const std::vector<Row> old_rows = rows_of({{"a.py", 1}, {"b.py", 1}});
  SemanticStore(db).overwrite("repo", old_rows);
  std::vector<Row> big;
  // The vectors alone take 20000 * 256 * 4 bytes, about 20 MB, so the write lasts long enough to
  // be hit midway.
  for (int i = 0; i < 20000; ++i) big.push_back(make_row("n" + std::to_string(i % 700), i, std::vector<float>(256, 0.5f), "new"));

  int saw_old = 0, saw_new = 0;
  for (int delay_ms : {0, 2, 5, 10, 20, 40, 80, 160}) {
    // Every round starts from the old table, whatever the previous round left in place.
    SemanticStore(db).overwrite("repo", old_rows);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on both paths, so it never runs the parent's destructors,
    // such as TempDir's, or continues with the tests.
    if (child == 0) {
      try {
        SemanticStore(db).overwrite("repo", big);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child, SIGKILL);
    // Waiting ensures the child is gone before the table is read. The status is not checked,
    // because with a long delay the child may have finished before the signal.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Forces the check to read what is on disk, not a version this process opened earlier.
    semantic::detail::clear_version_cache();
    SemanticStore store(db);
    const std::vector<Row> now = flatten(store.rows_by_path("repo"));
    if (now == old_rows) {
      ++saw_old;
    } else {
      // Only the count is compared: the 700 paths repeat through the list, so grouping returns the
      // rows in another order than big. An empty table fails here too, which keeps now.front()
      // below valid.
      ASSERT_EQ(now.size(), big.size()) << "torn table after a kill at " << delay_ms << " ms";
      ++saw_new;
    }
    // The query takes its length from the table found: 4 for the old rows, 256 for the new.
    EXPECT_FALSE(store.search("repo", std::vector<float>(now.front().vector.size(), 1.0f), 3).empty());
  }
  // saw_new is not required, since a slow machine may complete no write within 160 ms.
  EXPECT_GT(saw_old, 0);
  // The next write clears what killed writes left behind.
  SemanticStore(db).overwrite("repo", old_rows);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(db / "repo.lance")) (void)e, ++entries;
  EXPECT_EQ(entries, 2u);  // CURRENT and one version
}

TEST(SemanticStore, AReaderInAnotherProcessNeverSeesATornTable) {
  tavrin::testing::TempDir tmp;
  const fs::path db = tmp / "db";
  constexpr int ROWS = 300, DIM = 64, REPLACEMENTS = 20;
  auto generation = [&](int g) {
    std::vector<Row> rows;
    for (int i = 0; i < ROWS; ++i) {
      std::vector<float> v(DIM, 0.01f);
      // Generation g raises component g % 64, to between 1 and 7 depending on the row. The tag
      // gives every row of generation 3 the revision "rg3", which is what the reader checks.
      v[size_t(g % DIM)] = 1.0f + float(i % 7);
      rows.push_back(make_row("f" + std::to_string(i % 40) + ".py", i, std::move(v), "g" + std::to_string(g)));
    }
    return rows;
  };
  SemanticStore(db).overwrite("repo", generation(0));

  // The pipe is only a stop signal; no byte is ever sent. The child must close its copy of the
  // write end, or it would never see end of file when the parent closes the other.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // Searches until the parent closes the pipe; exit status 0 only if every answer was whole.
    ::close(pipefd[1]);
    ::fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    int searches = 0;
    try {
      for (;;) {
        char c;
        // read returns 0 only once the write end is closed. While it is open and empty, the
        // non-blocking read returns -1 and the loop goes on.
        if (::read(pipefd[0], &c, 1) == 0) break;
        SemanticStore store(db);
        const auto identity = store.table_identity("repo");
        std::vector<float> q(DIM, 0.0f);
        q[0] = 1;
        const auto hits = store.search("repo", q, 50);
        // The table may be replaced between these three calls, so each answer is checked on its
        // own and the revisions of hits and groups are not compared with each other.
        const auto groups = store.rows_by_path("repo");
        if (!identity || hits.size() != 50 || flatten(groups).size() != size_t(ROWS)) ::_exit(2);
        const std::string gen = hits[0].row.model_revision;
        for (const auto& h : hits) {
          if (h.row.model_revision != gen) ::_exit(3);
        }
        for (const auto& g : groups) {
          for (const auto& r : g.rows) {
            if (r.model_revision != groups[0].rows[0].model_revision || r.vector.size() != size_t(DIM)) ::_exit(4);
          }
        }
        ++searches;
      }
    } catch (...) {
      ::_exit(5);
    }
    ::_exit(searches > 0 ? 0 : 6);
  }
  ::close(pipefd[0]);
  for (int g = 1; g <= REPLACEMENTS; ++g) {
    SemanticStore(db).overwrite("repo", generation(g));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(pipefd[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  // A reader ended by a signal, for instance through a bad mapping, fails here, before its exit
  // status is used.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: missing rows, 3/4: rows of two tables, 5: an error, 6: no search ran";
  EXPECT_EQ(SemanticStore(db).table_identity("repo")->model_revision, "rg" + std::to_string(REPLACEMENTS));
}

TEST(NoSemanticIndexError, NamesTheRepositoryAndTheRecovery) {
  const semantic::NoSemanticIndexError e("my-repo");
  // The space after the last hex escape ends it; a hex digit there would be read as part of the
  // escape.
  EXPECT_STREQ(e.what(), "no semantic index for my-repo \xE2\x80\x94 run tavrin reindex my-repo");
  EXPECT_STREQ(e.type_name(), "NoSemanticIndexError");
}
