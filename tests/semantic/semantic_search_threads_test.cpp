// Hybrid searches from several threads at once, as the MCP server's workers and the dashboard run
// them: one shared configured model, one vector table, and the kept models of other table setups.
#include <gtest/gtest.h>

#include <thread>

#include "support/git_repo.h"
#include "support/test_model.h"
#include "tavrin/chunker/chunker.h"
#include "tavrin/config.h"
#include "tavrin/semantic/search.h"

namespace tavrin::semantic {
namespace {

// Takes one answer on a single thread as the reference, then has eight threads repeat that search
// on the same model and table while each also asks for the model of another setup. Workers only
// record what they saw; the checks run after they have all joined.
TEST(SemanticSearchThreads, ConcurrentSearchesGiveTheSameAnswerAndShareOneModelPerSetup) {
  testing::TempDir data("tavrin-semsearch-threads-");
  embeddings::EmbeddingModel model({.model_name = "acme/threads", .revision = "r", .query_prefix = "",
                                    .doc_prefix = ""},
                                   testing::deterministic_loader(16));
  // The 40 rows share id, hashes and content, so only path, symbol and vector tell them apart.
  std::vector<Row> rows;
  for (int i = 0; i < 40; ++i) {
    rows.push_back(Row{.chunk_id = std::string(32, 'c'), .content_hash = "h", .file_hash = "f",
                       .file_path = "m" + std::to_string(i) + ".py", .start_line = 1, .end_line = 5,
                       .symbol_name = "f" + std::to_string(i), .language = "python", .content = "x",
                       .vector = model.embed_query("topic " + std::to_string(i)), .model_name = "acme/threads",
                       .model_revision = "r", .query_prefix = "", .doc_prefix = "",
                       .content_format = chunker::CONTENT_FORMAT});
  }
  SemanticStore(config::lancedb_dir(data.path())).overwrite("demo", rows);
  const json::Json expected = semantic_search("demo", "topic 7", 5, {.root = data.path(), .model = &model});

  // First requested inside the workers, so they compete to create its kept model.
  const TableIdentity other{"nobody/threads-model", "r", "", "", 2};
  constexpr int THREADS = 8;
  // Sized up front: each thread writes only its own slot, so no lock is needed and nothing
  // reallocates.
  std::vector<std::shared_ptr<embeddings::EmbeddingModel>> kept(THREADS);
  std::vector<int> mismatches(THREADS, 0);
  {
    // Leaving this block joins the jthreads, which must happen before the slots are read below.
    std::vector<std::jthread> workers;
    for (int t = 0; t < THREADS; ++t) {
      workers.emplace_back([&, t] {
        kept[static_cast<size_t>(t)] = query_model_for(other);
        for (int i = 0; i < 25; ++i) {
          if (semantic_search("demo", "topic 7", 5, {.root = data.path(), .model = &model}) != expected)
            ++mismatches[static_cast<size_t>(t)];
        }
      });
    }
  }
  for (int t = 0; t < THREADS; ++t) {
    EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << t;
    EXPECT_EQ(kept[static_cast<size_t>(t)], kept[0]) << t;
  }
  // Guards against answers that agree but are wrong: row 7 embeds the query's exact text, so it
  // must rank first.
  EXPECT_EQ(expected["results"][0]["filePath"], "m7.py");
}

}  // namespace
}  // namespace tavrin::semantic
