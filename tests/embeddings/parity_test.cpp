// Our runtime against the reference library: vectors and token counts of the committed reference
// fixtures (made by tests/embeddings/reference/), for the real all-MiniLM-L6-v2 model and for a
// tiny XLM-RoBERTa model loaded from both weight formats. Each text is encoded alone and inside
// one batch with texts of very different lengths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/git_repo.h"
#include "support/test_model.h"
#include "tavrin/common/fileio.h"
#include "tavrin/embeddings/detail.h"
#include "tavrin/embeddings/embeddings.h"

namespace tavrin::embeddings {
namespace {

#define TAVRIN_REQUIRE_RUNTIME() \
  if (!TAVRIN_SEMANTIC) GTEST_SKIP() << "this build has no embedding runtime (TAVRIN_SEMANTIC is off)"

namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path FIXTURES = fs::path(TAVRIN_SOURCE_DIR) / "tests" / "embeddings" / "fixtures";

struct Reference {
  std::vector<std::string> texts;
  std::vector<std::size_t> token_counts;
  std::vector<Vector> vectors;
  Json doc;
};

Reference read_reference(const std::string& name) {
  Reference r;
  r.doc = Json::parse(fileio::read_file(FIXTURES / name));
  r.texts = r.doc.at("texts").get<std::vector<std::string>>();
  r.token_counts = r.doc.at("token_counts").get<std::vector<std::size_t>>();
  r.vectors = r.doc.at("vectors").get<std::vector<Vector>>();
  return r;
}

double cosine(const Vector& a, const Vector& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

void expect_parity(const fs::path& model_dir, const Reference& ref) {
  auto encoder = detail::load_native_encoder(model_dir);
  ASSERT_EQ(encoder->dimension(), ref.vectors.at(0).size());
  EXPECT_EQ(encoder->token_counts(ref.texts), ref.token_counts);

  const auto batched = encoder->encode(ref.texts);
  ASSERT_EQ(batched.size(), ref.texts.size());
  for (std::size_t i = 0; i < ref.texts.size(); ++i) {
    SCOPED_TRACE("text " + std::to_string(i));
    const auto alone = encoder->encode(std::span(&ref.texts[i], 1));
    EXPECT_GE(cosine(alone.at(0), ref.vectors[i]), 0.9999);
    EXPECT_GE(cosine(batched[i], ref.vectors[i]), 0.9999);
    double norm = 0;
    for (float x : batched[i]) norm += static_cast<double>(x) * x;
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
}

TEST(ParityTest, MiniLmVectorsMatchTheReferenceAloneAndInABatch) {
  TAVRIN_REQUIRE_RUNTIME();
  TAVRIN_REQUIRE_TEST_MODEL(model_dir);
  expect_parity(model_dir, read_reference("minilm_reference.json"));
}

// A copy of the tiny XLM-RoBERTa model holding only one of its two weight files.
fs::path tiny_xlmr_with(const testing::TempDir& tmp, const std::string& weights_file) {
  const fs::path dir = tmp / "tiny-xlmr";
  fs::copy(FIXTURES / "tiny-xlmr", dir, fs::copy_options::recursive);
  for (const char* f : {"model.safetensors", "pytorch_model.bin"}) {
    if (f != weights_file) fs::remove(dir / f);
  }
  return dir;
}

TEST(ParityTest, TinyXlmRobertaMatchesTheReferenceFromSafetensorsAndFromAZipCheckpoint) {
  TAVRIN_REQUIRE_RUNTIME();
  const Reference ref = read_reference("tiny_xlmr_reference.json");
  for (const std::string weights_file : {"model.safetensors", "pytorch_model.bin"}) {
    SCOPED_TRACE(weights_file);
    testing::TempDir tmp;
    expect_parity(tiny_xlmr_with(tmp, weights_file), ref);
  }
}

// `n` blank-separated copies of one word: one WordPiece token each.
std::string words(int n, const std::string& word = "alpha") {
  std::string s;
  for (int i = 0; i < n; ++i) s += word + " ";
  return s;
}

// all-MiniLM-L6-v2 holds 512 positions: encoding keeps 512 ids (the two special ones included) and
// the oversize count counts exactly the texts that lose their tail. Texts of 513 ids that differ
// only after the cut encode alike; texts of 512 ids that differ in their last word do not.
TEST(ParityTest, OversizedTextsAreThoseEncodingCutsForMiniLm) {
  TAVRIN_REQUIRE_RUNTIME();
  TAVRIN_REQUIRE_TEST_MODEL(model_dir);
  EmbeddingModel model({.model_name = model_dir.string(), .query_prefix = "", .doc_prefix = ""});
  const std::vector<std::string> whole = {words(509) + "omega", words(509) + "zeta"};  // 512 ids
  const std::vector<std::string> cut = {words(510) + "omega", words(510) + "zeta"};    // 513 ids
  const std::vector<std::string> texts = {whole[0], cut[0], words(700), "short", whole[1], cut[1]};
  EXPECT_EQ(model.count_oversized(texts), 3u);
  EXPECT_EQ(model.token_limit(), 512u);
  const auto whole_vectors = model.embed_texts(whole);
  const auto cut_vectors = model.embed_texts(cut);
  EXPECT_LT(cosine(whole_vectors[0], whole_vectors[1]), 0.99999);
  EXPECT_EQ(cut_vectors[0], cut_vectors[1]);
}

// The tiny model holds 130 positions (128 ids): the limit is the model's, and the document
// prefix's own ids count towards it.
TEST(ParityTest, OversizedTextsAreCountedAgainstTheModelsLimitWithTheDocumentPrefix) {
  TAVRIN_REQUIRE_RUNTIME();
  testing::TempDir tmp;
  const fs::path dir = tiny_xlmr_with(tmp, "model.safetensors");
  EmbeddingModel plain({.model_name = dir.string(), .doc_prefix = ""});
  ASSERT_EQ(plain.token_limit(), 128u);
  auto encoder = detail::load_native_encoder(dir);
  std::string at_limit;
  for (int n = 1; n < 200 && at_limit.empty(); ++n) {
    const std::string text = words(n, "a");
    if (encoder->token_counts(std::span(&text, 1)).at(0) == 128) at_limit = text;
  }
  ASSERT_FALSE(at_limit.empty()) << "no text of exactly 128 ids";
  const std::string over_limit = at_limit + "a";
  const std::vector<std::string> texts = {at_limit, over_limit, "short", at_limit};
  EXPECT_EQ(plain.count_oversized(texts), 1u);
  // With the prefix, the text of exactly 128 ids is over the limit too.
  EmbeddingModel prefixed({.model_name = dir.string(), .doc_prefix = "data flow "});
  EXPECT_EQ(prefixed.count_oversized(texts), 3u);
  // Encoding truncates instead of failing.
  EXPECT_EQ(prefixed.embed_texts(texts).size(), 4u);
}

TEST(ParityTest, ModelsTheRuntimeDoesNotImplementFailToLoadSayingWhat) {
  TAVRIN_REQUIRE_RUNTIME();
  const struct {
    std::string file;
    std::string from, to;
    std::string message;
  } cases[] = {
      {"config.json", "\"xlm-roberta\"", "\"gpt2\"", "model type 'gpt2' is not supported by the embedding runtime"},
      {"config.json", "\"gelu\"", "\"relu\"", "activation 'relu' is not supported"},
      {"1_Pooling/config.json", "\"pooling_mode_max_tokens\": false", "\"pooling_mode_max_tokens\": true",
       "neither CLS nor mean pooling alone"},
      {"modules.json", "sentence_transformers.models.Normalize", "sentence_transformers.models.Dense",
       "uses a sentence_transformers.models.Dense module"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testing::TempDir tmp;
    const fs::path dir = tiny_xlmr_with(tmp, "model.safetensors");
    std::string content = fileio::read_file(dir / c.file);
    const auto at = content.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    content.replace(at, c.from.size(), c.to);
    testing::write_file(dir / c.file, content);
    try {
      detail::load_native_encoder(dir);
      ADD_FAILURE() << "loaded";
    } catch (const ModelLoadError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace tavrin::embeddings
