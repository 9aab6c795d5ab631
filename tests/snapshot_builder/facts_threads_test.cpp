// The legacy facts cache under concurrent readers (also run under ThreadSanitizer).
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/converter_db.h"
#include "support/git_repo.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace sb = tavrin::snapshot_builder;
namespace fs = std::filesystem;
using tavrin::sqlite::Connection;

// Eight threads make 40 reads each over three files. Thread t starts at file t % 3, so several
// threads ask for the same underived file at once, and later rounds find it cached.
TEST(LegacyFactsThreads, ConcurrentReadersAgree) {
  sb::detail::clear_legacy_facts_cache();
  tavrin::testing::TempDir dir;
  std::vector<fs::path> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(dir.path() / ("legacy-" + std::to_string(i) + ".db"));
    tavrin::testing::IndexSpec index;
    // Only file 0 holds a definition; files 1 and 2 hold a reference. Facts handed out for the
    // wrong file therefore show up as a mismatch.
    index.documents.push_back({.relative_path = "f" + std::to_string(i) + ".py",
                               .occurrences = {{.range = {0, 0, 1}, .symbol = "scip-python python p 1 f().",
                                                .symbol_roles = i == 0 ? 1 : 8}},
                               .symbols = {{.symbol = "scip-python python p 1 f()."}}});
    tavrin::testing::write_converter_db(files.back(), index);
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        const int i = (t + round) % 3;
        auto db = Connection::open_immutable(files[i]);
        const sb::SnapshotFacts facts = sb::read_snapshot_facts(*db);
        const bool ok = facts.scip_state == "legacy" && facts.scip_references && facts.scip_definitions == (i == 0);
        // Workers only count failures; the assertion runs on the main thread after the joins.
        if (!ok) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // 320 reads must leave one entry per file, however the first derivations overlapped.
  EXPECT_EQ(sb::detail::legacy_facts_cache_size(), 3u);
  sb::detail::clear_legacy_facts_cache();
}
