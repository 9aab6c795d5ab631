// Concurrent natural-language symbol searches: threads that miss the lowered-map cache at once and
// threads that hit it all get the same answers, and the cache stays within its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/converter_db.h"
#include "support/git_repo.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/name_finder.h"

namespace tavrin::name_finder {
namespace {

namespace fs = std::filesystem;

const std::string P = "scip-python python mypkg 1.0 ";

// Writes one class per module, `m0/UserService#` up to `m39/UserService#` for 40 symbols, so each
// of them matches the query equally well by name. The count must be at least SYMBOL_TOP_K, or the
// size assertion in the test fails.
sqlite::ConnectionPtr snapshot(const fs::path& file, int symbols) {
  auto db = sqlite::Connection::open(file);
  db->exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY");
  testing::create_converter_schema(*db);
  db->transaction([&] {
    testing::ConverterRows rows(*db);
    const int64_t doc = rows.document("src/app.py");
    for (int i = 0; i < symbols; ++i) {
      const int64_t id = rows.symbol_id(P + "m" + std::to_string(i) + "/UserService#");
      rows.enclosing_range(doc, id, i, 0, i + 1, 1);
    }
  });
  return db;
}

TEST(NameFinderThreads, ConcurrentSearchesAgreeAndShareTheCache) {
  detail::clear_lower_map_cache();
  testing::TempDir dir;
  std::vector<sqlite::ConnectionPtr> dbs;
  // Three repositories, one snapshot each.
  for (int i = 0; i < 3; ++i) {
    std::filesystem::create_directories(dir / ("repo" + std::to_string(i)));
    dbs.push_back(snapshot(dir / ("repo" + std::to_string(i)) / "s.db", 40));
  }
  const auto expected = search_symbols(dbs[0].get(), "user service");
  ASSERT_EQ(expected.size(), SYMBOL_TOP_K);
  // Computing `expected` filled the cache; without this second clear the threads would not start
  // on misses for the first repository.
  detail::clear_lower_map_cache();

  std::atomic<int> agreed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 25; ++k) {
        // Threads 0, 3 and 6 start on repository 0, so several threads miss the same entry
        // together. The databases hold the same symbols, which lets one `expected` serve for all
        // three.
        const auto& db = dbs[static_cast<size_t>((t + k) % 3)];
        if (search_symbols(db.get(), "where is the user service?") == expected) ++agreed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(agreed.load(), 8 * 25);
  // One entry per database file: simultaneous misses must not leave duplicates.
  EXPECT_EQ(detail::lower_map_cache_paths().size(), 3u);
}

}  // namespace
}  // namespace tavrin::name_finder
