// The shared embedding model and the first load under concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/test_model.h"
#include "tavrin/embeddings/embeddings.h"

namespace tavrin::embeddings {
namespace {

// Races eight threads into the first use of a model, once through default_model() and once through
// a model with a counting loader. A latch holds the threads until all have started, so their first
// calls overlap as far as possible. Results are checked after the joins, which make the threads'
// writes visible.
TEST(EmbeddingModelThreadsTest, ConcurrentFirstCallsOfDefaultModelShareOneInstance) {
  testing::ScopedEnv batch_size("TAVRIN_EMBEDDING_BATCH_SIZE", std::nullopt);  // before the threads start
  constexpr int THREADS = 8;
  std::latch start(THREADS);
  // Each thread writes only its own slot, so no lock is needed.
  std::vector<EmbeddingModel*> seen(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &default_model();
    });
  }
  for (auto& t : threads) t.join();
  for (auto* model : seen) EXPECT_EQ(model, seen[0]);
  EXPECT_EQ(&default_model(), seen[0]);
  EXPECT_FALSE(seen[0]->loaded());
}

TEST(EmbeddingModelThreadsTest, ConcurrentFirstEmbedsLoadTheModelOnceAndAllGetVectors) {
  std::atomic<int> loads = 0;
  EmbeddingModel model({.model_name = "acme/e5", .batch_size = 2}, testing::deterministic_loader(8, &loads));
  constexpr int THREADS = 8;
  std::latch start(THREADS);
  std::vector<std::size_t> sizes(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const std::vector<std::string> texts = {"a", "b", "c"};
      // Even threads get one vector for each of three texts, odd ones a single vector of 8 values.
      sizes[i] = i % 2 == 0 ? model.embed_texts(texts).size() : model.embed_query("q").size();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads, 1);
  for (int i = 0; i < THREADS; ++i) EXPECT_EQ(sizes[i], i % 2 == 0 ? 3u : 8u);
}

}  // namespace
}  // namespace tavrin::embeddings
