// One graph store shared by several threads (as the server and the dashboard share it): queries
// run while another thread repopulates the graph, and every answer is a whole one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/converter_db.h"
#include "support/git_repo.h"
#include "tavrin/graph.h"

namespace tavrin::graph {
namespace {

// Writes an index in which `own` is defined and `deps` are only referenced. The numeric role 1
// marks the definition; the references leave the role at its default.
void write_db(const testing::TempDir& dir, const std::string& file, const std::string& own,
              const std::vector<std::string>& deps) {
  testing::DocumentSpec doc{.relative_path = "a.ts"};
  int32_t line = 0;
  doc.occurrences.push_back(
      {.range = {line++, 0, 1}, .symbol = "scip-typescript npm " + own + " 1.0.0 `a.ts`/f().", .symbol_roles = 1});
  for (const auto& d : deps) {
    doc.occurrences.push_back({.range = {line++, 0, 1}, .symbol = "scip-typescript npm " + d + " 1.0.0 `a.ts`/g()."});
  }
  testing::write_converter_db(dir / file, testing::IndexSpec{.documents = {doc}});
}

TEST(GraphThreads, QueriesDuringRepopulationSeeWholeAnswers) {
  testing::TempDir dir;
  write_db(dir, "core.db", "core", {});
  write_db(dir, "a.db", "a", {"core"});
  write_db(dir, "b.db", "b", {"core"});
  GraphStore store(dir / "registry.db");
  auto core = sqlite::Connection::open(dir / "core.db");
  auto a = sqlite::Connection::open(dir / "a.db");
  auto b = sqlite::Connection::open(dir / "b.db");
  populate_graph_for_repo(store, "core", *core);
  populate_graph_for_repo(store, "a", *a);
  populate_graph_for_repo(store, "b", *b);

  // The two answers a reader may see: both dependents, or a alone in the moment between clearing
  // b's edges and storing them again.
  const std::vector<Dependent> both = {{"a", "npm:a", 1}, {"b", "npm:b", 1}};
  const std::vector<Dependent> only_a = {{"a", "npm:a", 1}};
  std::atomic<bool> stop = false;
  std::atomic<int> odd = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto deps = blast_radius(store, "core", "npm:core").dependents;
        // Any other answer, such as an empty list or b without a, would be a half-made one.
        // Readers only count; the test checks the count after joining them.
        if (deps != both && deps != only_a) ++odd;
      }
    });
  }
  // The main thread is the only writer, and it touches only b, so a must be present in each
  // answer.
  for (int i = 0; i < 15; ++i) {
    clear_graph_edges_for_repo(store, "b");
    populate_graph_for_repo(store, "b", *b);
  }
  // Must come before the joins, because the readers loop until they see it.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(odd, 0);
  // The last round ended with a populate, so the final state is the full one.
  EXPECT_EQ(blast_radius(store, "core", "npm:core").dependents, both);
}

}  // namespace
}  // namespace tavrin::graph
