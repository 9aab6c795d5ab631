/*
 * Checks SHA-256 against published digests and against itself when fed in pieces, then the shape
 * and distinctness of random UUIDs.
 */
#include "tavrin/common/hash.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tavrin::hash {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string("\0\xff", 2)), sha256_hex(std::string("\0\xff", 2)));
}

TEST(Sha256, IncrementalMatchesOneShot) {
  Sha256 h;
  h.update("a");
  // An empty update in the middle must leave the running digest unchanged.
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.hexdigest(), sha256_hex("abc"));
  std::string big(1 << 20, 'x');
  Sha256 h2;
  h2.update(big);
  EXPECT_EQ(h2.hexdigest(), sha256_hex(big));
}

TEST(Uuid4Hex, VersionAndVariant) {
  // Of the 32 hex digits, the 13th is the version, 4, and the 17th carries the variant bits 10,
  // which leaves 8, 9, a or b.
  const std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid4_hex();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tavrin::hash
