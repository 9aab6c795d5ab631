// Searches from several threads of one process while the table is replaced: the shared cache of
// opened versions hands every search one whole version.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/git_repo.h"
#include "tavrin/semantic/store.h"

namespace fs = std::filesystem;
using namespace tavrin;
using semantic::Row;
using semantic::SemanticStore;

namespace {

// Every row carries g in model_revision, which the readers use to spot a mix of two tables.
std::vector<Row> generation(int g, int rows, int dim) {
  std::vector<Row> out;
  for (int i = 0; i < rows; ++i) {
    Row r;
    r.chunk_id = std::to_string(g) + "-" + std::to_string(i);
    r.file_path = "f" + std::to_string(i % 9) + ".py";
    r.start_line = i + 1;
    r.end_line = i + 2;
    r.content = "gen " + std::to_string(g);
    r.vector.assign(size_t(dim), 0.1f);
    // The raised component moves with row and generation: g = 3, i = 30 and dim = 32 give index 1.
    r.vector[size_t((g + i) % dim)] = 1.0f;
    r.model_name = "m";
    r.model_revision = std::to_string(g);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

TEST(SemanticStoreThreads, ConcurrentSearchesSeeOneWholeTableEach) {
  tavrin::testing::TempDir tmp;
  const fs::path db = tmp / "db";
  constexpr int ROWS = 200, DIM = 32;
  // Written before any reader starts, so no search can meet a missing table.
  SemanticStore(db).overwrite("repo", generation(0, ROWS, DIM));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, searches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it; the rest is shared by reference and outlives the
    // joins below.
    readers.emplace_back([&, t] {
      std::vector<float> q(DIM, 0.0f);
      q[size_t(t)] = 1.0f;
      while (!stop) {
        try {
          SemanticStore store(db);
          // The limit equals the row count, so a whole table returns every row.
          const auto hits = store.search("repo", q, ROWS);
          bool whole = hits.size() == size_t(ROWS);
          for (const auto& h : hits) whole = whole && h.row.model_revision == hits[0].row.model_revision;
          if (!whole) ++failures;
          ++searches;
        } catch (...) {
          // An exception leaving a thread would end the process, so it is counted instead.
          ++failures;
        }
      }
    });
  }
  for (int g = 1; g <= 20; ++g) SemanticStore(db).overwrite("repo", generation(g, ROWS, DIM));
  // Must come before the joins, or the readers would never finish.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  // Without a completed search, zero failures would prove nothing.
  EXPECT_GT(searches.load(), 0);
}
