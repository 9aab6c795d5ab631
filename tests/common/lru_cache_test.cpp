/*
 * Pins down which entries a small cache keeps and in what order. keys() lists them from the least
 * to the most recently used, so each ElementsAre checks both the survivors and their recency.
 */
#include "tavrin/common/lru_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

using ::testing::ElementsAre;

TEST(LruCache, EvictsTheLeastRecentlyUsedAndGetRefreshesRecency) {
  LruCache<std::string, int> cache(3);
  cache.put("a", 1);
  cache.put("b", 2);
  cache.put("c", 3);
  EXPECT_EQ(cache.get("a"), 1);  // "b" is now the oldest
  cache.put("d", 4);
  EXPECT_THAT(cache.keys(), ElementsAre("c", "a", "d"));
  EXPECT_EQ(cache.get("b"), std::nullopt);
  EXPECT_EQ(cache.get("missing"), std::nullopt);
  EXPECT_THAT(cache.keys(), ElementsAre("c", "a", "d"));  // misses change nothing

  // From "c", "a", "d", adding "e" pushes out "c" and adding "f" pushes out "a": a refresh buys
  // one more round, not a lasting place.
  cache.put("e", 5);
  cache.put("f", 6);
  EXPECT_THAT(cache.keys(), ElementsAre("d", "e", "f"));
  cache.clear();
  EXPECT_TRUE(cache.keys().empty());
  EXPECT_EQ(cache.get("f"), std::nullopt);
}

TEST(LruCache, PutReplacesWhileEmplaceKeepsTheFirstValue) {
  LruCache<std::string, int> cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  cache.put("a", 10);  // replaced and refreshed
  EXPECT_THAT(cache.keys(), ElementsAre("b", "a"));
  EXPECT_EQ(cache.get("a"), 10);

  // "b" was the oldest, so without this refresh "c" would push it out instead of "a".
  EXPECT_EQ(cache.emplace("b", 20), 2);  // kept and refreshed
  EXPECT_THAT(cache.keys(), ElementsAre("a", "b"));
  EXPECT_EQ(cache.emplace("c", 3), 3);
  EXPECT_THAT(cache.keys(), ElementsAre("b", "c"));
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace tavrin
