// Many threads sharing one cache, each checking every value it gets back; also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "tavrin/common/lru_cache.h"

namespace tavrin {
namespace {

TEST(LruCacheThreads, SharedUseKeepsEntriesConsistentAndBounded) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 2000;
  constexpr int KEYS = 40;
  LruCache<int, std::shared_ptr<const int>> cache(16);
  std::atomic<int> wrong{0};
  std::atomic<int> hits{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        // Each key is asked for twice in a row, so a thread hits its own entries however the
        // threads are scheduled; across threads the keys overlap and push each other out.
        const int pair = i / 2;
        const int key = (pair * 7 + t * 13) % KEYS;
        std::shared_ptr<const int> value;
        if (auto cached = cache.get(key)) {
          value = *cached;
          hits.fetch_add(1, std::memory_order_relaxed);
        } else if (pair % 2 == 0) {
          value = cache.emplace(key, std::make_shared<const int>(key));
        } else {
          value = std::make_shared<const int>(key);
          cache.put(key, value);
        }
        if (!value || *value != key) wrong.fetch_add(1, std::memory_order_relaxed);
        if (i % 100 == 0) {
          const std::vector<int> keys = cache.keys();
          if (keys.size() > cache.capacity() || std::set<int>(keys.begin(), keys.end()).size() != keys.size()) {
            wrong.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hits.load(), 0);
  EXPECT_LE(cache.size(), 16u);
  for (const int key : cache.keys()) EXPECT_EQ(**cache.get(key), key);
}

}  // namespace
}  // namespace tavrin
