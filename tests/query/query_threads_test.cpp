// One query service shared by many threads while its connection cache keeps evicting and a
// repository is republished underneath.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "query/shapes_fixture.h"
#include "query/snapshot_fixture.h"
#include "support/git_repo.h"
#include "tavrin/query/query.h"
#include "tavrin/store_access.h"

namespace q = tavrin::query;
using namespace tavrin::querytest::shapes;
using tavrin::querytest::publish_repo;
using tavrin::testing::GitRepo;
using tavrin::testing::TempDir;

namespace {

// Eight workers of 200 calls each make 1600 queries, so a worker goes round the six operations
// about 33 times.
constexpr int THREADS = 8;
constexpr int CALLS = 200;

// What each call must give, whatever snapshot of the repository it reads.
struct Expected {
  std::vector<tavrin::models::DocumentSymbolEntry> outline;
  q::DefinitionAnswer run;
  q::ReferencesAnswer square;
  q::CallHierarchyAnswer helper_calls;
  q::TypeHierarchyAnswer shape_types;
};

// Takes the answer by value and resets freshness on that copy, so that == compares only the rest
// of the answer.
template <class T>
T without_freshness(T answer) {
  answer.freshness = {};
  return answer;
}

}  // namespace

TEST(QueryThreads, MixedCallsWhileTheCacheEvicts) {
  GitRepo repo;
  repo.write("lib/shapes.py", SHAPES_PY);
  repo.write("main.py", MAIN_PY);
  repo.add_all();
  repo.commit();
  TempDir data;
  const std::vector<std::string> slugs = {"one", "two", "three", "four"};
  // All four slugs hold the same repository and the same SCIP data, which is why answers computed
  // from "one" can be compared with answers from the others.
  for (const std::string& slug : slugs) publish_repo(repo, data.path(), slug, {.scip = shapes_index(true)});

  // Two entries for four repositories: almost every call evicts a connection another thread uses.
  auto cache = std::make_shared<tavrin::store_access::IndexConnectionCache>(data.path().string(), 2);
  const q::QueryService service(cache);

  // Computed on this thread before the others start, then only read by the workers.
  const Expected expected{
      .outline = *service.get_document_symbols("one", "lib/shapes.py").entries,
      .run = without_freshness(service.resolve_definition("one", "run")),
      .square = without_freshness(service.find_references("one", "Square")),
      .helper_calls = without_freshness(service.call_hierarchy("one", "helper")),
      .shape_types = without_freshness(service.type_hierarchy("one", SHAPE)),
  };
  // Fixed sizes keep the comparison meaningful: if the expected answers were empty, workers that
  // found nothing would match them.
  ASSERT_EQ(expected.outline.size(), 5u);
  ASSERT_EQ(expected.helper_calls.incomingCalls.size(), 4u);
  ASSERT_EQ(expected.shape_types.subtypes.size(), 1u);

  const std::string head = repo.head();
  std::atomic<int> mismatches{0};
  std::atomic<int> errors{0};
  std::atomic<bool> stop{false};
  // A publisher moves one repository on to new snapshots while the readers run.
  std::jthread publisher([&] {
    // The flag is looked at only between publishes, so a publish already under way finishes before
    // the loop ends.
    for (int i = 0; i < 5 && !stop; ++i) publish_repo(repo, data.path(), "four", {.scip = shapes_index(true)});
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < CALLS; ++i) {
        const std::string& slug = slugs[static_cast<size_t>(t + i) % slugs.size()];
        // An exception that leaves a std::thread function ends the whole process, so it is caught
        // here and counted.
        try {
          bool same = true;
          // Worker 3 at call 2 gets (21 + 2) % 6 = 5, the index status, on slug (3 + 2) % 4 = 1,
          // "two".
          switch ((t * 7 + i) % 6) {
            case 0: {
              const q::DocumentSymbolsResult r = service.get_document_symbols(slug, "lib/shapes.py");
              // Compares an optional with a plain vector, so a missing outline counts as a
              // mismatch and is never dereferenced.
              same = r.entries == expected.outline && r.freshness.commit == head;
              break;
            }
            case 1: same = without_freshness(service.resolve_definition(slug, "run")) == expected.run; break;
            case 2: same = without_freshness(service.find_references(slug, "Square")) == expected.square; break;
            case 3: same = without_freshness(service.call_hierarchy(slug, "helper")) == expected.helper_calls; break;
            case 4: same = without_freshness(service.type_hierarchy(slug, SHAPE)) == expected.shape_types; break;
            case 5: same = service.get_index_status(slug).indexed; break;
          }
          if (!same) ++mismatches;
        } catch (const std::exception& e) {
          ++errors;
          ADD_FAILURE() << slug << ": " << e.what();
        }
      }
    });
  }
  // The workers are joined first, so the publisher can overlap them until it runs out of rounds.
  // Once it is joined too, no thread uses the cache and its size can be checked at rest.
  for (std::thread& w : workers) w.join();
  stop = true;
  publisher.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_LE(cache->size(), 2u);
}
