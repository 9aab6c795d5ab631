// Statement reuse on one connection shared by several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/git_repo.h"
#include "tavrin/common/sqlite.h"

namespace tavrin::sqlite {
namespace {

TEST(SqliteThreads, OneTextPreparedAtOnceFromManyThreadsGetsStatementsOfItsOwn) {
  testing::TempDir dir;
  auto db = Connection::open(dir.path() / "shared.db");
  db->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
  db->transaction([&] {
    for (int k = 0; k < 200; ++k) db->execute("INSERT INTO t VALUES (?, ?)", {int64_t{k}, "v" + std::to_string(k)});
  });
  const std::string sql = "SELECT v FROM t WHERE k >= ? ORDER BY k LIMIT 3";

  std::mutex live_mutex;
  std::set<const void*> live;  // statements currently held by some thread
  std::atomic<int> shared{0};
  std::atomic<int> wrong{0};
  constexpr int THREADS = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const int k = (t * 31 + i) % 190;
        Statement st = db->prepare(sql);
        {
          std::lock_guard lock(live_mutex);
          if (!live.insert(st.handle()).second) ++shared;
        }
        st.bind(1, int64_t{k});
        // Some abandon their rows half way; the next holder must still start from the first.
        const int wanted = i % 3 == 0 ? 1 : 3;
        for (int row = 0; row < wanted; ++row) {
          if (!st.step() || st.column_text(0) != "v" + std::to_string(k + row)) ++wrong;
        }
        {
          std::lock_guard lock(live_mutex);
          live.erase(st.handle());
        }
        // Other texts churn the cache meanwhile.
        if (i % 50 == 0) db->scalar("SELECT " + std::to_string(t * 1000 + i));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(db->cached_statements(), STATEMENT_CACHE_SIZE);
}

TEST(SqliteThreads, SchemaChangesWhileOtherThreadsReuseStatements) {
  testing::TempDir dir;
  auto db = Connection::open(dir.path() / "ddl.db");
  db->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        try {
          if (std::get<int64_t>(*db->scalar("SELECT count(*) FROM t")) != 1) ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  // Every CREATE retires what the cache keeps while the readers keep taking and returning statements.
  // (A DROP would mostly meet SQLite's own "database table is locked" while a reader is reading.)
  std::string unexpected;
  for (int i = 0; i < 200 && unexpected.empty(); ++i) {
    try {
      if (i % 2 == 0)
        db->exec("CREATE TABLE side" + std::to_string(i) + " (y)");
      else
        db->execute("CREATE INDEX side_index" + std::to_string(i) + " ON side" + std::to_string(i - 1) + " (y)");
    } catch (const std::exception& e) {
      unexpected = e.what();
    }
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(unexpected, "");
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tavrin::sqlite
