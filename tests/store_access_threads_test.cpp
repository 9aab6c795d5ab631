// The snapshot connection cache shared by many threads: hits, misses, evictions of connections
// still in use, retirement of older snapshots on republication, and close_all, all at once.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/registry_scratch.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/store_access.h"

namespace tavrin::store_access {
namespace {

namespace fs = std::filesystem;
using regtest::ScratchDir;

constexpr int THREADS = 8;
constexpr int REPOS = 10;
constexpr int GENERATIONS = 3;
constexpr int ITERATIONS = 300;

std::string repo_name(int r) { return "repo" + std::to_string(r); }
std::string db_name(int g) { return "index-c-" + std::to_string(g) + ".db"; }

// Prepares every generation of every repository before any thread starts. The threads then change
// only pointer files, never a database, so each row keeps the value it was given here.
class CacheThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int r = 0; r < REPOS; ++r) {
      const fs::path index = detail::index_dir(root(), "local", repo_name(r), "default");
      fs::create_directories(index);
      for (int g = 0; g < GENERATIONS; ++g) {
        auto conn = sqlite::Connection::open(index / db_name(g));
        conn->exec("CREATE TABLE t (v TEXT)");
        // The value joins repository and generation, such as "repo3:0", so a reader can tell
        // whether it was handed another repository's connection.
        conn->execute("INSERT INTO t VALUES (?)", {repo_name(r) + ":" + std::to_string(g)});
      }
      regtest::put_file(index / "current", db_name(0));
      // Only generation 0 gets metadata, so a lookup after a republication may rightly return
      // none.
      regtest::put_file(index / "index-c-0.metadata.json", R"({"repo": ")" + repo_name(r) + R"("})");
    }
  }
  std::string root() const { return dir.path().string(); }
  ScratchDir dir{"tavrin-cache-threads-"};
};

TEST_F(CacheThreadsTest, EightThreadsWithEvictionRepublicationAndCloseAll) {
  // Ten repositories compete for four places, which keeps evictions going while the other threads
  // are reading.
  IndexConnectionCache cache(root(), 4);
  std::atomic<int> wrong{0};
  std::atomic<int> errors{0};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // The seed depends only on the thread number, so each thread draws the same sequence in
      // every run, though their interleaving still varies.
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      std::vector<sqlite::ConnectionPtr> kept;  // connections held across evictions
      for (int i = 0; i < ITERATIONS; ++i) {
        const int r = static_cast<int>(rng() % REPOS);
        try {
          // Thread 0 empties the cache at iterations 49, 99 and so on up to 299, six times in all.
          if (t == 0 && i % 50 == 49) {
            cache.close_all();
            continue;
          }
          if (t == 1 && i % 10 == 9) {
            // Republish: move the repository's pointer to another generation.
            const fs::path index = detail::index_dir(root(), "local", repo_name(r), "default");
            const fs::path tmp = index / (".current.tmp-" + std::to_string(i));
            regtest::put_file(tmp, db_name(static_cast<int>(rng() % GENERATIONS)));
            // The rename replaces the pointer in one step within the same directory, so a reader
            // sees the old name or the new one and never a half-written file.
            fs::rename(tmp, index / "current");
            continue;
          }
          auto [conn, meta] = cache.get_connection("local", repo_name(r), "default");
          const auto rows = conn->query("SELECT v FROM t");
          const std::string value = std::get<std::string>(rows.at(0).at(0));
          // Only the repository is compared, because the generation may have moved since the
          // lookup. The colon would keep "repo1" from matching "repo10" if REPOS grew.
          if (value.rfind(repo_name(r) + ":", 0) != 0) ++wrong;
          if (meta && meta->repo != repo_name(r)) ++wrong;
          ++served;
          if (rng() % 8 == 0) kept.push_back(conn);
          // Dropping the oldest may release the last reference, so a connection can also be closed
          // here, by a reader thread and outside the cache.
          if (kept.size() > 6) kept.erase(kept.begin());
        } catch (const std::exception& e) {
          ++errors;
          ADD_FAILURE() << e.what();
        }
      }
      // Connections evicted or retired while held are still usable by their holder.
      for (const auto& conn : kept) {
        if (conn->query("SELECT count(*) FROM t").size() != 1) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(errors.load(), 0);
  // Of 2400 iterations 36 close or republish, leaving at most 2364 lookups; the bound of 1200
  // guards against a run that passes by doing almost nothing.
  EXPECT_GT(served.load(), THREADS * ITERATIONS / 2);
  EXPECT_LE(cache.size(), 4u);
  cache.close_all();
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(CacheThreadsTest, ConcurrentMissesOfOneKeyEachGetAWorkingConnection) {
  IndexConnectionCache cache(root());
  // Sized before the threads start, so each one writes its own element and the vector needs no
  // lock.
  std::vector<sqlite::ConnectionPtr> got(THREADS);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      got[static_cast<std::size_t>(t)] = cache.get_connection("local", "repo3", "default").first;
    });
  }
  // Releases the threads together after they have been created, so that their first lookups of the
  // same key overlap.
  go = true;
  for (auto& th : threads) th.join();
  for (const auto& conn : got) {
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(std::get<std::string>(conn->query("SELECT v FROM t")[0][0]), "repo3:0");
  }
  // Several threads may each have opened a connection, yet the cache keeps a single entry for the
  // key.
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace tavrin::store_access
