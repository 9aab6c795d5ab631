// OpenBLAS comes into a process with its first encoder: the threaded library starts a pool of
// spinning threads as it loads, so a process that never embeds (the MCP server answering
// navigation calls, any command) must not load it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_model.h"
#include "tavrin/common/fileio.h"
#include "tavrin/embeddings/detail.h"

namespace tavrin::embeddings {
namespace {

bool openblas_mapped() {
  return fileio::read_file("/proc/self/maps").find("libopenblas") != std::string::npos;
}

TEST(BlasLoading, OpenBlasIsLoadedWithTheFirstEncoderOnly) {
  if (!TAVRIN_SEMANTIC) GTEST_SKIP() << "this build has no embedding runtime (TAVRIN_SEMANTIC is off)";
  EXPECT_FALSE(openblas_mapped());
  TAVRIN_REQUIRE_TEST_MODEL(model_dir);
  auto encoder = detail::load_native_encoder(model_dir);
  EXPECT_TRUE(openblas_mapped());
  const std::vector<std::string> texts = {"def area(self): return self.w * self.h"};
  const std::vector<Vector> vectors = encoder->encode(texts);
  ASSERT_EQ(vectors.size(), 1u);
  double norm = 0;
  for (const float v : vectors[0]) norm += static_cast<double>(v) * v;
  EXPECT_NEAR(norm, 1.0, 1e-3);
}

}  // namespace
}  // namespace tavrin::embeddings
