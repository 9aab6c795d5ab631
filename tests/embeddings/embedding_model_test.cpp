// The embedding model's settings (arguments, environment, defaults), its batching, the oversize
// count and its loading rules, with an injected deterministic encoder: no model files are needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/test_model.h"
#include "tavrin/common/text.h"
#include "tavrin/embeddings/embeddings.h"

namespace tavrin::embeddings {
namespace {

using ::testing::HasSubstr;

// Checks how EmbeddingModel settles its settings when it is constructed and when it then calls its
// loader. Each test fixes the environment first, because the constructor reads it, and most then
// pass in a loader that yields a deterministic encoder. From there the path is the same: the first
// call that needs an encoder runs the loader, texts get their prefix, and batches of at most
// batch_size go to the encoder. Load counters and loaded() show when that first call happened.
const char* const ENV_NAMES[] = {"TAVRIN_EMBEDDING_MODEL", "TAVRIN_EMBEDDING_BATCH_SIZE",
                                 "TAVRIN_EMBEDDING_QUERY_PREFIX", "TAVRIN_EMBEDDING_DOC_PREFIX"};

// Sets the four variables for one case (absent ones are unset) and restores them afterwards.
class EmbeddingEnv {
 public:
  explicit EmbeddingEnv(const std::map<std::string, std::string>& values) {
    // Walks all four names, not just those in the map, so a variable set in the developer's shell
    // cannot change a case.
    for (const char* name : ENV_NAMES) {
      const auto it = values.find(name);
      // An empty string is set as such and not turned into an unset variable; several cases depend
      // on that difference.
      env_.set(name, it != values.end() ? std::optional<std::string>(it->second) : std::nullopt);
    }
  }

 private:
  testing::ScopedEnv env_;
};

// Begins with a blank because it follows the model name directly, as in "embedding model
// acme/coder is not in the known-prefix map".
const std::string WARNING_TAIL =
    " is not in the known-prefix map; no query/document prefix will be applied. If this model needs one, set "
    "TAVRIN_EMBEDDING_QUERY_PREFIX and TAVRIN_EMBEDDING_DOC_PREFIX.";

// `options` and `env` are the input of a case; the fields after them are what the model must
// report.
struct SettingsCase {
  std::string label;
  ModelOptions options;
  std::map<std::string, std::string> env;
  std::string model_name;
  std::string revision;
  int batch_size;
  Prefixes prefixes;
  bool warns;
};

// Each setting is resolved by itself: with an empty query prefix given as an argument and both
// prefix variables set, the result is {"", "D: "}, the argument for one and the variable for the
// other.
TEST(EmbeddingModelTest, SettingsComeFromArgumentsThenEnvironmentThenDefaults) {
  // Empty values differ by source: an empty model argument means not given, but an empty model
  // variable is taken as the name. The prefix lookup ignores case while the pinned revision needs
  // the exact default name, so "baai/BGE-M3" gives no warning yet is unpinned. Setting one prefix
  // variable, even to nothing, is enough to silence the warning.
  const std::vector<SettingsCase> cases = {
      {"defaults", {}, {}, DEFAULT_MODEL, DEFAULT_REVISION, 8, {"", ""}, false},
      {"e5 in any case through the environment", {}, {{"TAVRIN_EMBEDDING_MODEL", "intfloat/Multilingual-E5-small"}},
       "intfloat/Multilingual-E5-small", "unpinned", 8, {"query: ", "passage: "}, false},
      {"default model in another case is unpinned", {.model_name = "baai/BGE-M3"}, {}, "baai/BGE-M3", "unpinned", 8,
       {"", ""}, false},
      {"nomic-embed is tried before e5", {.model_name = "nomic-ai/nomic-embed-text-v1.5-e5"}, {},
       "nomic-ai/nomic-embed-text-v1.5-e5", "unpinned", 8, {"search_query: ", "search_document: "}, false},
      {"unlisted model warns", {.model_name = "acme/coder"}, {}, "acme/coder", "unpinned", 8, {"", ""}, true},
      {"an empty query prefix variable counts as a setting", {.model_name = "acme/coder"},
       {{"TAVRIN_EMBEDDING_QUERY_PREFIX", ""}}, "acme/coder", "unpinned", 8, {"", ""}, false},
      {"a given empty prefix wins over the variable", {.model_name = "intfloat/e5-base", .query_prefix = ""},
       {{"TAVRIN_EMBEDDING_QUERY_PREFIX", "Q: "}, {"TAVRIN_EMBEDDING_DOC_PREFIX", "D: "}}, "intfloat/e5-base",
       "unpinned", 8, {"", "D: "}, false},
      {"an empty model argument leaves the choice to the variable", {.model_name = ""},
       {{"TAVRIN_EMBEDDING_MODEL", "acme/e5-x"}}, "acme/e5-x", "unpinned", 8, {"query: ", "passage: "}, false},
      {"an empty model variable is the empty name", {}, {{"TAVRIN_EMBEDDING_MODEL", ""}}, "", "unpinned", 8, {"", ""},
       true},
      {"a given revision stands", {.model_name = "acme/e5", .revision = "v2"}, {}, "acme/e5", "v2", 8,
       {"query: ", "passage: "}, false},
      {"an explicit unpinned revision of the default model", {.revision = "unpinned"}, {}, DEFAULT_MODEL, "unpinned",
       8, {"", ""}, false},
      {"batch size 0 leaves the choice to the variable", {.batch_size = 0},
       {{"TAVRIN_EMBEDDING_BATCH_SIZE", " 16 "}}, DEFAULT_MODEL, DEFAULT_REVISION, 16, {"", ""}, false},
      {"a given batch size wins", {.batch_size = 3}, {{"TAVRIN_EMBEDDING_BATCH_SIZE", "16"}}, DEFAULT_MODEL,
       DEFAULT_REVISION, 3, {"", ""}, false},
      {"a signed batch size variable", {}, {{"TAVRIN_EMBEDDING_BATCH_SIZE", "+4"}}, DEFAULT_MODEL, DEFAULT_REVISION,
       4, {"", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EmbeddingEnv env(c.env);
    EmbeddingModel model(c.options, testing::deterministic_loader());
    EXPECT_EQ(model.identity(), (ModelIdentity{c.model_name, c.revision}));
    EXPECT_EQ(model.batch_size(), c.batch_size);
    EXPECT_EQ(model.prefixes(), c.prefixes);
    if (c.warns) {
      EXPECT_EQ(model.prefix_warning(), "embedding model " + c.model_name + WARNING_TAIL);
    } else {
      EXPECT_EQ(model.prefix_warning(), std::nullopt);
    }
    // Construction only settles the settings; the loader has not run.
    EXPECT_FALSE(model.loaded());
  }
}

TEST(EmbeddingModelTest, ABatchSizeThatIsNotAPositiveIntegerIsRefusedAtConstruction) {
  // Text that is no integer and an integer below 1 fail with different messages. An argument of 0
  // is absent here because it means not given.
  const struct {
    ModelOptions options;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{}, {{"TAVRIN_EMBEDDING_BATCH_SIZE", ""}}, "invalid literal for int() with base 10: ''"},
      {{}, {{"TAVRIN_EMBEDDING_BATCH_SIZE", "eight"}}, "invalid literal for int() with base 10: 'eight'"},
      {{}, {{"TAVRIN_EMBEDDING_BATCH_SIZE", "-2"}}, "embedding batch size must be at least 1, got -2"},
      {{.batch_size = -1}, {}, "embedding batch size must be at least 1, got -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EmbeddingEnv env(c.env);
    try {
      EmbeddingModel model(c.options);
      ADD_FAILURE() << "constructed";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(EmbeddingModelTest, TextsAreEncodedInBatchesWithTheirPrefixInInputOrder) {
  EmbeddingEnv env({});
  // A recording encoder: the batches it sees, and the vectors the plain deterministic encoder gives.
  struct Recorder final : Encoder {
    // Points at the test's own list, since the model owns the recorder; the list is declared
    // before the model and so outlives it.
    std::vector<std::vector<std::string>>* batches;
    std::unique_ptr<Encoder> inner = testing::make_deterministic_encoder(8);
    std::vector<Vector> encode(std::span<const std::string> texts) override {
      // The span is copied because it is only a view of the caller's texts.
      batches->emplace_back(texts.begin(), texts.end());
      return inner->encode(texts);
    }
    std::vector<std::size_t> token_counts(std::span<const std::string> texts) override {
      // Counting calls land in the same list, so an unexpected one during embedding would upset
      // the batch count below.
      batches->emplace_back(texts.begin(), texts.end());
      return inner->token_counts(texts);
    }
    std::size_t dimension() const override { return 8; }
  };
  std::vector<std::vector<std::string>> batches;
  int loads = 0;
  // The e5 name supplies the prefixes "query: " and "passage: " that the checks below look for.
  EmbeddingModel model({.model_name = "intfloat/e5-small", .batch_size = 8}, [&](const ModelIdentity&) {
    ++loads;
    auto r = std::make_unique<Recorder>();
    r->batches = &batches;
    return r;
  });
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back("text " + std::to_string(i));

  // 20 texts at batch size 8 make batches of 8, 8 and 4.
  const auto vectors = model.embed_texts(texts);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 8u);
  EXPECT_EQ(batches[1].size(), 8u);
  EXPECT_EQ(batches[2].size(), 4u);
  EXPECT_EQ(batches[2].back(), "passage: text 19");
  const auto reference = testing::make_deterministic_encoder(8);
  ASSERT_EQ(vectors.size(), 20u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Encoding each text alone with a fresh encoder gives the expected vector, so a swapped or
    // misplaced result would show up at its index.
    const std::string prefixed[] = {"passage: " + texts[i]};
    EXPECT_EQ(vectors[i], reference->encode(prefixed)[0]) << i;
  }

  batches.clear();
  const Vector query = model.embed_query("find me");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], std::vector<std::string>{"query: find me"});
  EXPECT_EQ(query.size(), 8u);
  // The query reused the encoder that embed_texts had loaded.
  EXPECT_EQ(loads, 1);
}

TEST(EmbeddingModelTest, OversizeCountingLoadsOnlyForTextsAndCountsThePrefix) {
  EmbeddingEnv env({});
  std::atomic<int> loads = 0;
  EmbeddingModel model({.model_name = "acme/e5", .batch_size = 2}, testing::deterministic_loader(8, &loads));
  // With no texts the answer is 0 without an encoder, unlike embed_texts, which loads even for an
  // empty list.
  EXPECT_EQ(model.count_oversized({}), 0u);
  EXPECT_EQ(loads, 0);
  EXPECT_FALSE(model.loaded());

  // The deterministic encoder counts words plus two specials; the prefix "passage: " is one word.
  auto words = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "w ";
    return s;
  };
  // The limit here is 1024: 1021 words plus one for the prefix and two specials make 1024 and fit,
  // while 1022 words make 1025 and do not. Together with the text of 2000 words that gives 2;
  // without the prefix, 1022 words would fit and the count would be 1.
  const std::vector<std::string> texts = {words(1021), words(1022), "short", words(2000), words(1021)};
  EXPECT_EQ(model.count_oversized(texts), 2u);
  EXPECT_EQ(loads, 1);
}

TEST(EmbeddingModelTest, EmbeddingNoTextsStillLoadsAndAMissingModelIsReportedWithTheInstallHint) {
  EmbeddingEnv env({});
  testing::TempDir data;
  // An empty data directory keeps models installed on the machine out of the test.
  testing::ScopedEnv data_dir("TAVRIN_DATA_DIR", data.path().string());
  // A hub model that is not installed: the hint says how to install it.
  EmbeddingModel hub({.model_name = "nobody/absent-model"});
  try {
    hub.embed_texts({});
    FAIL() << "loaded a model that is not installed";
  } catch (const SemanticExtraMissingError& e) {
    EXPECT_EQ(std::string(e.what()), INSTALL_HINT);
    EXPECT_THAT(e.what(), HasSubstr("set TAVRIN_EMBEDDING_MODEL to a local model directory"));
    // The cause tells where the files were looked for.
    try {
      // The cause is an exception pointer, so it has to be rethrown before its type and message
      // can be examined.
      std::rethrow_exception(e.cause());
    } catch (const RuntimeError& cause) {
      EXPECT_THAT(cause.what(), HasSubstr((data.path() / "models").string()));
    }
  }
  // A model directory cannot be downloaded: it is named with what is wrong with it.
  const std::filesystem::path empty = data.path() / "empty-model";
  std::filesystem::create_directories(empty);
  for (const auto& [dir, problem] :
       {std::pair{empty, std::string("holds no embedding model (config.json with model.safetensors or pytorch_model.bin)")},
        std::pair{data.path() / "no-such-model", std::string("does not exist")}}) {
    EmbeddingModel local({.model_name = dir.string()});
    try {
      local.embed_texts({});
      FAIL() << "loaded a model from " << dir;
    } catch (const SemanticExtraMissingError& e) {
      EXPECT_EQ(std::string(e.what()), "semantic search requires the embedding model \xE2\x80\x94 the model directory " +
                                           text::quote_literal(dir.string()) + " " + problem);
    }
    // The same wording is available without attempting a load.
    EXPECT_EQ(local_model_problem(local.identity()), problem);
  }
  EXPECT_EQ(local_model_problem(hub.identity()), std::nullopt);

  EmbeddingModel model({.model_name = empty.string()});
  EXPECT_THROW(model.embed_texts({}), SemanticExtraMissingError);
  // After the failed load the model still counts as unloaded: counting no texts returns 0, while a
  // query tries to load again and throws.
  EXPECT_FALSE(model.loaded());
  EXPECT_EQ(model.count_oversized({}), 0u);
  EXPECT_THROW(model.embed_query("q"), SemanticExtraMissingError);

  std::atomic<int> loads = 0;
  EmbeddingModel injected({}, testing::deterministic_loader(8, &loads));
  // The empty call loads and keeps the encoder, so the query after it adds no second load.
  EXPECT_TRUE(injected.embed_texts({}).empty());
  EXPECT_TRUE(injected.loaded());
  injected.embed_query("again");
  EXPECT_EQ(loads, 1);
}

TEST(EmbeddingModelTest, AFailedLoadLeavesTheModelUnloadedAndTheNextCallTriesAgain) {
  EmbeddingEnv env({});
  int attempts = 0;
  EmbeddingModel model({}, [&](const ModelIdentity& identity) -> std::unique_ptr<Encoder> {
    if (++attempts == 1) throw ModelLoadError("first load fails");
    // With no options and the variables unset, the loader must receive the default name together
    // with its pinned revision.
    EXPECT_EQ(identity, (ModelIdentity{DEFAULT_MODEL, DEFAULT_REVISION}));
    return testing::make_deterministic_encoder(4);
  });
  EXPECT_THROW(model.embed_query("x"), ModelLoadError);
  EXPECT_FALSE(model.loaded());
  // The second attempt succeeds on the same object, and the size 4 is that of the encoder it
  // returned.
  EXPECT_EQ(model.embed_query("x").size(), 4u);
  EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace tavrin::embeddings
