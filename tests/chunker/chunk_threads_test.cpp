// Chunking and admission keep no state: threads that each chunk with their own parser pool (and
// one shared parse tree, only read) get the answers of a single thread.
#include <gtest/gtest.h>

#include <thread>

#include "support/git_repo.h"
#include "tavrin/chunker/chunker.h"

namespace tavrin::chunker {
namespace {

// Three classes of 30 short methods each make 90 methods and a main, long enough for the chunker
// to return more than the three chunks asserted below.
std::string python_source() {
  std::string source = "import os\n\n";
  for (int c = 0; c < 3; ++c) {
    source += "class Service" + std::to_string(c) + ":\n";
    for (int m = 0; m < 30; ++m) {
      source += "    def handle_" + std::to_string(m) + "(self, request):\n";
      source += "        return self.process(request, " + std::to_string(m) + ")\n\n";
    }
  }
  source += "def main():\n    return 0\n";
  return source;
}

TEST(ChunkThreads, ConcurrentCallsAgreeWithOneThread) {
  const std::string source = python_source();
  const std::string go = "package main\n\nfunc main() {\n}\n";
  syntax::ParserPool main_pool;
  // Parsed once here and then only read by the threads; the tree must outlive them, which the
  // joins ensure.
  const syntax::TreePtr shared_tree = main_pool.parse("python", source);
  const std::vector<Chunk> expected = chunk_file("svc.py", source, "fh", "python", {.pool = &main_pool});
  const std::vector<Chunk> expected_go = chunk_file("main.go", go, "fh", "go");
  ASSERT_GT(expected.size(), 3u);

  testing::GitRepo repo;
  repo.write(".gitignore", "gen/\n");
  repo.write("a.py", source);
  repo.write("gen/b.py", source);
  const std::vector<SourceFile> expected_files = iter_source_files(repo.path());

  std::vector<std::thread> threads;
  // One slot per thread, so counting needs no lock; the totals are read only after the joins.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads run.
    threads.emplace_back([&, t] {
      syntax::ParserPool pool;
      for (int round = 0; round < 10; ++round) {
        if (chunk_file("svc.py", source, "fh", "python", {.pool = &pool}) != expected) ++mismatches[t];
        // The shared tree is passed together with the source it was parsed from, alongside the
        // thread's own pool.
        const ChunkOptions shared{.tree = shared_tree.get(), .tree_source = source, .pool = &pool};
        if (chunk_file("svc.py", source, "fh", "python", shared) != expected) ++mismatches[t];
        if (chunk_file("main.go", go, "fh", "go") != expected_go) ++mismatches[t];
        if (skip_reason("a.py", source) != std::nullopt) ++mismatches[t];
      }
      if (iter_source_files(repo.path()) != expected_files) ++mismatches[t];
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  // gen/b.py is excluded by the .gitignore rule, which leaves a.py alone.
  EXPECT_EQ(expected_files.size(), 1u);
}

}  // namespace
}  // namespace tavrin::chunker
