// The semantic stage on real git repositories, the real chunker and real vector tables, with a
// deterministic encoder that counts what it is asked to encode.
#include "tavrin/semantic/stage.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/git_repo.h"
#include "support/test_model.h"
#include "tavrin/chunker/chunker.h"
#include "tavrin/common/fileio.h"
#include "tavrin/common/hash.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/embeddings/embeddings.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"
#include "tavrin/syntax/syntax.h"

namespace fs = std::filesystem;
using namespace tavrin;
using semantic::PrepareOptions;
using semantic::Row;
using semantic::SemanticStore;

namespace {

// Counts the texts it encodes; token counting can be made to fail.
struct Counters {
  std::atomic<int> encoded{0};
  std::atomic<int> counted{0};  // texts whose tokens were counted
  std::atomic<bool> fail_token_counts{false};
};

class CountingEncoder final : public embeddings::Encoder {
 public:
  explicit CountingEncoder(Counters& c) : inner_(tavrin::testing::make_deterministic_encoder(8)), c_(c) {}
  std::vector<embeddings::Vector> encode(std::span<const std::string> texts) override {
    c_.encoded += static_cast<int>(texts.size());
    return inner_->encode(texts);
  }
  std::vector<std::size_t> token_counts(std::span<const std::string> texts) override {
    if (c_.fail_token_counts) throw RuntimeError("tokenizer broke");
    c_.counted += static_cast<int>(texts.size());
    return inner_->token_counts(texts);
  }
  std::size_t dimension() const override { return inner_->dimension(); }

 private:
  std::unique_ptr<embeddings::Encoder> inner_;
  Counters& c_;
};

struct Fixture {
  tavrin::testing::GitRepo repo;
  tavrin::testing::TempDir data;
  Counters counters;
  std::unique_ptr<embeddings::EmbeddingModel> model = make_model();

  std::unique_ptr<embeddings::EmbeddingModel> make_model(embeddings::ModelOptions o = {.model_name = "org/fake",
                                                                                       .revision = "r1",
                                                                                       .batch_size = 4,
                                                                                       .query_prefix = "q: ",
                                                                                       .doc_prefix = "d: "}) {
    return std::make_unique<embeddings::EmbeddingModel>(
        o, [this](const embeddings::ModelIdentity&) { return std::make_unique<CountingEncoder>(counters); });
  }
  PrepareOptions options(embeddings::EmbeddingModel* m = nullptr) const {
    return {.root = data.path(), .model = m ? m : model.get(), .include_prefixes = {}, .manifest = nullptr};
  }
  SemanticStore store() const { return SemanticStore(config::lancedb_dir(data.path())); }
  std::vector<Row> rows() const {
    std::vector<Row> out;
    for (auto& g : store().rows_by_path("repo")) out.insert(out.end(), g.rows.begin(), g.rows.end());
    return out;
  }
  // The figures of the model's own counts of the published table's texts.
  std::optional<semantic::TokenStats> table_figures() {
    std::vector<int64_t> counts;
    for (const Row& r : rows()) counts.push_back(static_cast<int64_t>(model->count_tokens(r.content)));
    return semantic::token_stats_of(counts);
  }
  semantic::SemanticIndexReport run(embeddings::EmbeddingModel* m = nullptr) {
    counters.encoded = 0;
    return semantic::index_semantic(repo.path(), "repo", options(m));
  }
};

std::string python_defs(int n, const std::string& tag) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "def f" + std::to_string(i) + "(x):\n";
    for (int k = 0; k < 70; ++k) s += "    x = x + " + std::to_string(i * 100 + k) + "  # " + tag + "\n";
    s += "    return x\n\n\n";
  }
  return s;
}

void write_sources(const tavrin::testing::GitRepo& repo) {
  repo.write("a.py", python_defs(3, "a"));
  repo.write("b.py", python_defs(2, "b"));
  repo.write("pkg/c.go", "package pkg\n\nfunc C() int { return 1 }\n");
  repo.write("notes.txt", "not a source file\n");
  repo.add_all();
  repo.commit();
}

std::map<std::string, Row> by_content_hash(const std::vector<Row>& rows) {
  std::map<std::string, Row> out;
  for (const Row& r : rows) out[r.content_hash] = r;
  return out;
}

}  // namespace

TEST(SemanticStage, FirstRunUnchangedRunAndAnEditedFile) {
  Fixture f;
  write_sources(f.repo);
  const auto first = f.run();
  const std::vector<Row> built = f.rows();
  EXPECT_EQ(first.files, 3);
  EXPECT_EQ(first.rows, static_cast<int64_t>(built.size()));
  EXPECT_EQ(first.encoded, first.rows);
  EXPECT_EQ(first.truncated, 0);
  ASSERT_TRUE(first.token_stats.has_value());
  EXPECT_GT(first.token_stats->max, 0);
  ASSERT_GE(built.size(), 3u);
  for (const Row& r : built) {
    EXPECT_EQ(r.identity(), (semantic::TableIdentity{"org/fake", "r1", "q: ", "d: ", chunker::CONTENT_FORMAT}));
    EXPECT_EQ(r.vector.size(), 8u);
    EXPECT_EQ(r.content_hash, hash::sha256_hex(r.content));
    EXPECT_EQ(r.chunk_id.size(), 32u);
  }

  // Nothing changed: every row is carried with its id and vector, nothing is encoded, the model
  // still loads, and the token figures still describe the whole table.
  const auto again = f.run();
  EXPECT_EQ(again.encoded, 0);
  EXPECT_EQ(again.rows, first.rows);
  EXPECT_EQ(again.token_stats, first.token_stats);
  EXPECT_EQ(again.truncated, 0);
  EXPECT_EQ(f.rows(), built);

  // One definition of a.py changes: only its text is encoded; b.py's rows are carried unchanged;
  // a.py's unchanged chunks get new rows with their stored vectors.
  std::string a = python_defs(3, "a");
  a.replace(a.find("# a"), 3, "# A");
  f.repo.write("a.py", a);
  const auto edited = f.run();
  EXPECT_EQ(edited.encoded, 1);
  EXPECT_EQ(f.counters.encoded.load(), 1);
  const std::vector<Row> after = f.rows();
  const auto old = by_content_hash(built);
  int reused_in_a = 0;
  for (const Row& r : after) {
    const auto it = old.find(r.content_hash);
    if (r.file_path == "b.py") {
      EXPECT_EQ(r, it->second);
    }
    if (r.file_path == "a.py" && it != old.end()) {
      ++reused_in_a;
      EXPECT_EQ(r.vector, it->second.vector);
      EXPECT_NE(r.chunk_id, it->second.chunk_id);
    }
  }
  EXPECT_GE(reused_in_a, 1);
  EXPECT_EQ(after.front().file_path, "b.py");  // carried rows first, then the new ones
}

TEST(SemanticStage, AnyIdentityChangeReencodesEverything) {
  struct Case {
    const char* what;
    embeddings::ModelOptions options;
  } cases[] = {
      {"model", {.model_name = "org/other", .revision = "r1", .batch_size = 4, .query_prefix = "q: ", .doc_prefix = "d: "}},
      {"revision", {.model_name = "org/fake", .revision = "r2", .batch_size = 4, .query_prefix = "q: ", .doc_prefix = "d: "}},
      {"query prefix", {.model_name = "org/fake", .revision = "r1", .batch_size = 4, .query_prefix = "", .doc_prefix = "d: "}},
      {"doc prefix", {.model_name = "org/fake", .revision = "r1", .batch_size = 4, .query_prefix = "q: ", .doc_prefix = "p: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    write_sources(f.repo);
    const auto first = f.run();
    auto other = f.make_model(c.options);
    const auto second = f.run(other.get());
    EXPECT_EQ(second.encoded, first.rows);
    const semantic::TableIdentity expected{other->model_name(), other->revision(), other->prefixes().query_prefix,
                                           other->prefixes().doc_prefix, chunker::CONTENT_FORMAT};
    for (const Row& r : f.rows()) EXPECT_EQ(r.identity(), expected);
  }
  // A table of another content format (rows rewritten under format 1) is not reused either.
  Fixture f;
  write_sources(f.repo);
  f.run();
  std::vector<Row> rows = f.rows();
  for (Row& r : rows) r.content_format = 1;
  f.store().overwrite("repo", rows);
  const auto after = f.run();
  EXPECT_EQ(after.encoded, static_cast<int64_t>(rows.size()));
}

TEST(SemanticStage, NoAdmissibleFileLeavesNoTable) {
  Fixture f;
  write_sources(f.repo);
  f.run();
  ASSERT_TRUE(f.store().table_identity("repo").has_value());
  f.repo.remove("a.py");
  f.repo.remove("b.py");
  f.repo.remove("pkg");
  f.repo.write("gen.py", "# Code generated by hand. DO NOT EDIT.\nx = 1\n");
  const auto report = f.run();
  EXPECT_EQ(report.rows, 0);
  EXPECT_EQ(report.files, 0);
  EXPECT_EQ(report.truncated, 0);
  EXPECT_EQ(report.token_stats, std::nullopt);
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_EQ(report.skipped[0], (semantic::SkippedFile{"gen.py", "banner:code generated by"}));
  EXPECT_EQ(f.store().table_identity("repo"), std::nullopt);
  EXPECT_FALSE(fs::exists(config::lancedb_dir(f.data.path()) / "repo.lance"));
}

TEST(SemanticStage, AdmissionBySizeAndIncludePrefixes) {
  Fixture f;
  const std::string line = "x = 1\n";
  auto sized = [&](size_t n) {
    std::string s;
    while (s.size() + line.size() <= n) s += line;
    s.append(n - s.size(), '#');
    return s;
  };
  f.repo.write("fits.py", sized(1048576));
  f.repo.write("big.py", sized(1048577));
  f.repo.write("forced/big.py", sized(1048577));
  f.repo.write("forced/gen.py", "# @generated\nx = 1\n");
  f.repo.write(".gitignore", "ignored/\n");
  f.repo.write("ignored/kept.py", "def kept():\n    return 1\n");
  f.repo.write("ignored/other/x.py", "y = 2\n");
  f.repo.add({".gitignore", "fits.py", "big.py"});
  f.repo.commit();
  PrepareOptions o = f.options();
  o.include_prefixes = {"forced/", "ignored/kept.py"};
  const semantic::SemanticWork work = semantic::prepare_semantic(f.repo.path(), "repo", o);
  EXPECT_EQ(work.skipped, (std::vector<semantic::SkippedFile>{{"big.py", "too-large:1048577"}}));
  std::vector<std::string> inputs;
  for (const auto& in : work.inputs) inputs.push_back(in.file_path);
  EXPECT_EQ(inputs, (std::vector<std::string>{"fits.py", "forced/big.py", "forced/gen.py", "ignored/kept.py"}));
  EXPECT_EQ(work.admitted, 4);
  EXPECT_EQ(semantic::semantic_parse_paths(work),
            (std::set<std::string, std::less<>>{"fits.py", "forced/big.py", "forced/gen.py", "ignored/kept.py"}));
}

TEST(SemanticStage, CapturedCopiesAreReadAndTheirHashesTrusted) {
  Fixture f;
  f.repo.write("a.py", "def a():\n    return 1\n");
  f.repo.write("b.go", "package b\n");
  f.repo.write("c.py", "def c():\n    return 3\n");
  f.repo.add_all();
  f.repo.commit();
  tavrin::testing::TempDir scratch;
  const auto manifest = snapshot_builder::capture_sources(f.repo.path(), scratch.path());
  // A captured copy that differs from the working tree wins; an entry without a copy is read from
  // the working tree.
  snapshot_builder::SourceManifest m = manifest;
  for (auto& file : m.files) {
    if (file.file_path == "a.py") tavrin::testing::write_file(*file.source_path, "def a():\n    return 2\n");
    if (file.file_path == "c.py") file.source_path.reset();
  }
  PrepareOptions o = f.options();
  o.manifest = &m;
  const semantic::SemanticWork work = semantic::prepare_semantic(f.repo.path(), "repo", o);
  ASSERT_EQ(work.inputs.size(), 3u);
  const auto& a = work.inputs[0];
  EXPECT_EQ(a.source_path.parent_path(), m.files[0].source_path->parent_path());
  EXPECT_EQ(a.file_hash, *m.files[0].file_hash);  // taken from the manifest, not recomputed
  EXPECT_EQ(work.inputs[1].language, "go");
  EXPECT_EQ(work.inputs[2].source_path, f.repo.path() / "c.py");
  EXPECT_EQ(work.inputs[2].file_hash, hash::sha256_hex("def c():\n    return 3\n"));
  EXPECT_EQ(semantic::semantic_parse_paths(work), (std::set<std::string, std::less<>>{"a.py", "c.py"}));
}

TEST(SemanticStage, PreparedChunksAreUsedOnlyWhileTheyMatchTheFile) {
  Fixture f;
  f.repo.write("a.py", python_defs(1, "a"));
  f.repo.write("b.py", python_defs(1, "b"));
  f.repo.write("c.py", python_defs(1, "c"));
  f.repo.add_all();
  f.repo.commit();
  semantic::SemanticWork work = semantic::prepare_semantic(f.repo.path(), "repo", f.options());
  ASSERT_EQ(work.inputs.size(), 3u);
  semantic::PreparedChunks prepared;
  // a.py: a matching list is used as it is (its marker text shows in the table).
  chunker::Chunk marker = chunker::chunk_file("a.py", "def a():\n    pass\n", work.inputs[0].file_hash, "python").at(0);
  prepared["a.py"] = {marker};
  // b.py: one chunk of other bytes sinks the whole list; the file is chunked again.
  prepared["b.py"] = chunker::chunk_file("b.py", "def stale():\n    pass\n", "0000", "python");
  // c.py: an empty list gives the file no chunk.
  prepared["c.py"] = {};
  EXPECT_FALSE(semantic::prepared_chunks_stale(prepared["a.py"], work.inputs[0]));
  EXPECT_TRUE(semantic::prepared_chunks_stale(prepared["b.py"], work.inputs[1]));
  EXPECT_FALSE(semantic::prepared_chunks_stale({}, work.inputs[2]));
  syntax::ParserPool pool;
  semantic::finish_semantic(work, prepared, pool);
  std::map<std::string, std::vector<std::string>> contents;
  for (const Row& r : f.rows()) contents[r.file_path].push_back(r.content);
  EXPECT_EQ(contents["a.py"], std::vector<std::string>{marker.content});
  ASSERT_FALSE(contents["b.py"].empty());
  EXPECT_NE(contents["b.py"][0].find("# b"), std::string::npos);
  EXPECT_FALSE(contents.contains("c.py"));
}

TEST(SemanticStage, EqualTextsAreEncodedOnceAndAFailingCountIsAbsorbed) {
  Fixture f;
  const std::string same = python_defs(1, "same");
  f.repo.write("x/a.py", same);
  f.repo.write("x/b.py", same);  // other path, so other header: different texts
  f.repo.write("y.go", "package y\n");
  f.repo.write("z.go", "package y\n");
  f.repo.add_all();
  f.repo.commit();
  semantic::SemanticWork work = semantic::prepare_semantic(f.repo.path(), "repo", f.options());
  semantic::PreparedChunks prepared;
  // Two inputs handed the very same chunk text: one encoding, two rows, one vector.
  const auto shared = chunker::chunk_file("x/a.py", same, work.inputs[0].file_hash, "python");
  prepared["x/a.py"] = shared;
  std::vector<chunker::Chunk> copy = shared;
  for (auto& c : copy) c.file_hash = work.inputs[1].file_hash;
  prepared["x/b.py"] = copy;
  f.counters.fail_token_counts = true;
  syntax::ParserPool pool;
  const auto report = semantic::finish_semantic(work, prepared, pool);
  EXPECT_EQ(report.truncated, std::nullopt);
  const std::vector<Row> rows = f.rows();
  EXPECT_EQ(report.rows, static_cast<int64_t>(rows.size()));
  // y.go and z.go have different headers (their paths) as well: 2 + shared.size() distinct texts.
  EXPECT_EQ(f.counters.encoded.load(), static_cast<int>(shared.size()) + 2);
  ASSERT_EQ(rows.size(), 2 * shared.size() + 2);
  EXPECT_EQ(rows[0].vector, rows[shared.size()].vector);
  EXPECT_NE(rows[0].chunk_id, rows[shared.size()].chunk_id);
}

// The figures are the model's own counts (here one per word plus two), not the estimate of four
// characters a token, over every row of the published table, carried ones included.
TEST(SemanticStage, TokenFiguresAreTheModelsCountsOfTheWholeTable) {
  Fixture f;
  write_sources(f.repo);
  const auto first = f.run();
  ASSERT_TRUE(first.token_stats.has_value());
  EXPECT_EQ(first.token_stats, f.table_figures());
  std::vector<int64_t> estimates;
  for (const Row& r : f.rows()) estimates.push_back(static_cast<int64_t>(r.content.size()) / 4);
  EXPECT_NE(first.token_stats, semantic::token_stats_of(estimates));

  // Only b.py is cut again: the figures still cover a.py's and the Go file's carried rows.
  f.repo.write("b.py", python_defs(1, "b"));
  const auto edited = f.run();
  EXPECT_LT(edited.encoded, edited.rows);
  EXPECT_EQ(edited.token_stats, f.table_figures());
}

// Each row keeps the count it was given, so that a run counts only the texts it chunked; a table
// written before counts were kept is counted once, by the next run.
TEST(SemanticStage, ACarriedRowKeepsItsTokenCount) {
  Fixture f;
  write_sources(f.repo);
  const auto first = f.run();
  for (const Row& r : f.rows()) EXPECT_EQ(r.tokens, static_cast<int64_t>(f.model->count_tokens(r.content)));

  f.counters.counted = 0;
  const auto unchanged = f.run();
  EXPECT_EQ(unchanged.encoded, 0);
  EXPECT_EQ(f.counters.counted.load(), 0);
  EXPECT_EQ(unchanged.token_stats, first.token_stats);

  // The table as an earlier version wrote it: no count column.
  const fs::path table = f.store().table_dir("repo");
  const fs::path rows_db = table / text::strip(tavrin::fileio::read_file(table / "CURRENT")) / "rows.db";
  sqlite::Connection::open(rows_db)->exec("ALTER TABLE rows DROP COLUMN tokens");
  for (const Row& r : f.rows()) EXPECT_EQ(r.tokens, std::nullopt);
  f.counters.counted = 0;
  const auto counted_again = f.run();
  EXPECT_GT(f.counters.counted.load(), 0);
  const auto table_figures = f.table_figures();  // counts with the model too
  EXPECT_EQ(counted_again.token_stats, table_figures);
  f.counters.counted = 0;
  EXPECT_EQ(f.run().token_stats, table_figures);
  EXPECT_EQ(f.counters.counted.load(), 0);
}

TEST(SemanticStage, TokenFigures) {
  struct Case {
    int n;
    int64_t p50, p90;
  } cases[] = {{1, 0, 0}, {2, 1, 1}, {3, 1, 2}, {10, 5, 9}, {11, 5, 9}, {20, 10, 18}, {21, 10, 18}};
  for (const Case& c : cases) {
    std::vector<int64_t> values;
    for (int i = c.n - 1; i >= 0; --i) values.push_back(i);  // index = value once sorted
    const auto stats = semantic::token_stats_of(values);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->p50, c.p50) << c.n;
    EXPECT_EQ(stats->p90, c.p90) << c.n;
    EXPECT_EQ(stats->max, c.n - 1);
  }
  EXPECT_EQ(semantic::token_stats_of({}), std::nullopt);
}
