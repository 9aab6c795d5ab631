// Concurrent first use of the name-map cache. Run under ThreadSanitizer in CI.
#include <stdlib.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/converter_db.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/symbols.h"

namespace tavrin::symbols {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Writes a database with one method "run" in each of `symbols` distinct types, plus one parameter
// row under Type0's run. With symbols = 3 the bare name run has three matches, not four: both
// tests count matches, so the (arg) row shows that a parameter does not add to them.
void write_index(const fs::path& path, int symbols) {
  auto db = sqlite::Connection::open(path);
  db->exec("PRAGMA synchronous=OFF");
  // One transaction covers the schema and the rows, so the hundreds of inserts of the first test
  // share a single commit.
  db->transaction([&] {
    testing::create_converter_schema(*db);
    testing::ConverterRows rows(*db);
    for (int i = 0; i < symbols; ++i) {
      rows.symbol({.symbol = "s m pkg 1 mod" + std::to_string(i) + "/Type" + std::to_string(i) + "#run()."});
    }
    rows.symbol({.symbol = "s m pkg 1 mod0/Type0#run().(arg)"});
  });
}

constexpr int THREADS = 8;

TEST(NameMapCacheThreads, ConcurrentFirstUseOfOneFile) {
  detail::clear_name_map_cache();
  TempDir dir;
  const fs::path path = dir.path() / "index.db";
  write_index(path, 500);

  // Sized before any thread starts and indexed by t, so each thread writes its own slots without a
  // lock; the joins below make those writes visible to the checks.
  std::vector<NameMapPtr> maps(THREADS);
  std::vector<std::string> resolved(THREADS);
  std::vector<std::string> errors(THREADS);
  std::barrier start(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // An exception that left the thread function would call std::terminate, so failures are kept
      // as text and checked after the join.
      try {
        auto conn = sqlite::Connection::open_immutable(path);  // each thread its own connection
        start.arrive_and_wait();
        maps[t] = name_map(*conn);
        resolved[t] = resolve(*conn, "Type" + std::to_string(t) + ".run");
        try {
          // The bare name matches all 500 methods, so the lookup is ambiguous; the (arg) row must
          // stay out of the total.
          resolve(*conn, "run");
        } catch (const AmbiguousSymbolError& e) {
          if (e.total() != 500) errors[t] = "wrong total";
        }
      } catch (const std::exception& e) {
        errors[t] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();

  for (int t = 0; t < THREADS; ++t) {
    EXPECT_EQ(errors[t], "") << t;
    ASSERT_NE(maps[t], nullptr);
    EXPECT_EQ(*maps[t], *maps[0]);  // concurrent builds of one file give equal maps
    EXPECT_EQ(resolved[t], "s m pkg 1 mod" + std::to_string(t) + "/Type" + std::to_string(t) + "#run().");
  }
  EXPECT_EQ(maps[0]->find("run")->size(), 500u);
  // One entry for the file, however many threads built it.
  EXPECT_EQ(detail::name_map_cache_paths().size(), 1u);
  auto conn = sqlite::Connection::open_immutable(path);
  const NameMapPtr after = name_map(*conn);
  bool shared = false;
  // Compares pointers, not content: the map left in the cache must be one that some thread was
  // given, even if several were built.
  for (const auto& m : maps) shared = shared || m.get() == after.get();
  EXPECT_TRUE(shared);
  detail::clear_name_map_cache();
}

TEST(NameMapCacheThreads, EvictionWhileOtherThreadsHoldMaps) {
  detail::clear_name_map_cache();
  TempDir dir;
  constexpr int FILES = 80;  // more than the cache holds, so threads evict each other's maps
  std::vector<fs::path> paths;
  for (int i = 0; i < FILES; ++i) {
    // One repository per database: snapshots of one repository would retire each other's maps.
    fs::create_directories(dir.path() / ("repo" + std::to_string(i)));
    paths.push_back(dir.path() / ("repo" + std::to_string(i)) / "index.db");
    write_index(paths.back(), 3);
  }
  std::vector<std::string> errors(THREADS);
  std::barrier start(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      try {
        // Keeps the pointers of both rounds, 160 per thread, so maps are still in use long after
        // the cache has evicted them.
        std::vector<NameMapPtr> held;
        start.arrive_and_wait();
        for (int round = 0; round < 2; ++round) {
          for (int i = 0; i < FILES; ++i) {
            // 7 and 80 share no factor, so i from 0 to 79 reaches each file once per round, and t
            // * 13 staggers the threads. Thread 0 opens 0, 7, 14 and so on, thread 1 opens 13, 20,
            // 27.
            const auto& path = paths[(i * 7 + t * 13) % FILES];
            auto conn = sqlite::Connection::open_immutable(path);
            held.push_back(name_map(*conn));
            if (resolve(*conn, "Type1.run") != "s m pkg 1 mod1/Type1#run().") errors[t] = "wrong symbol";
          }
        }
        for (const auto& m : held) {
          if (m->find("run") == nullptr || m->find("run")->size() != 3) errors[t] = "map changed under its holder";
        }
      } catch (const std::exception& e) {
        errors[t] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(errors[t], "") << t;
  // 80 distinct files went through, so the cache must end exactly full, neither over its limit nor
  // short of it.
  EXPECT_EQ(detail::name_map_cache_paths().size(), detail::NAME_MAP_CACHE_MAX_SIZE);
  detail::clear_name_map_cache();
}

}  // namespace
}  // namespace tavrin::symbols
