/*
 * Finds the installed test model and supplies a hash-based encoder for tests that run without it.
 * The loader from deterministic_loader() reports each call through the caller's pointers and then
 * builds a fresh encoder, whose vectors depend only on the text and the dimension.
 */
#include "support/test_model.h"

#include <cmath>
#include <cstdlib>

#include "support/tools_prefix.h"
#include "tavrin/common/hash.h"

namespace tavrin::testing {

std::optional<std::filesystem::path> test_model_dir() {
  const std::optional<std::filesystem::path> prefix = tools_prefix();
  if (!prefix) return std::nullopt;
  const std::filesystem::path dir = *prefix / "models" / "all-MiniLM-L6-v2";
  std::error_code ec;
  // Both files must exist, so a partly unpacked model counts as absent; passing ec makes a failed
  // lookup read as false rather than throw.
  if (!std::filesystem::is_regular_file(dir / "model.safetensors", ec) ||
      !std::filesystem::is_regular_file(dir / "config.json", ec)) {
    return std::nullopt;
  }
  return dir;
}

std::string test_model_missing_message() {
  return "the test embedding model is not installed (run ./setup.sh --only test-model)";
}

namespace {

class DeterministicEncoder final : public embeddings::Encoder {
 public:
  explicit DeterministicEncoder(std::size_t dimension) : dimension_(dimension) {}

  std::vector<embeddings::Vector> encode(std::span<const std::string> texts) override {
    std::vector<embeddings::Vector> out;
    for (const auto& t : texts) out.push_back(vector_of(t));
    return out;
  }

  std::vector<std::size_t> token_counts(std::span<const std::string> texts) override {
    std::vector<std::size_t> out;
    for (const auto& t : texts) {
      std::size_t words = 0;
      bool in_word = false;
      for (char c : t) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        // A word is counted at its first non-blank character, so runs of blanks add nothing: "a
        // b" gives 2 words and 4 tokens, and an empty text gives 2.
        if (!blank && !in_word) ++words;
        in_word = !blank;
      }
      out.push_back(words + 2);
    }
    return out;
  }

  std::size_t dimension() const override { return dimension_; }

 private:
  embeddings::Vector vector_of(const std::string& text) const {
    embeddings::Vector v(dimension_);
    std::string digest = hash::sha256_hex(text);
    double norm = 0;
    for (std::size_t i = 0; i < dimension_; ++i) {
      // A digest has 64 hex digits, enough for 16 components of 4 digits; each further block of 16
      // hashes the previous digest. Component 17 thus reads digits 4 to 7 of the second digest.
      if (i % 16 == 0 && i > 0) digest = hash::sha256_hex(digest);
      const int byte = std::stoi(digest.substr((i % 16) * 4, 4), nullptr, 16);
      // Maps 0..65535 onto -0.5..0.5, so components take both signs: "0000" gives -0.5 and "ffff"
      // gives 0.5 before normalisation.
      v[i] = static_cast<float>(byte) / 65535.0f - 0.5f;
      norm += static_cast<double>(v[i]) * v[i];
    }
    norm = std::sqrt(norm);
    for (auto& x : v) x = static_cast<float>(x / (norm > 0 ? norm : 1.0));
    return v;
  }

  std::size_t dimension_;
};

}  // namespace

std::unique_ptr<embeddings::Encoder> make_deterministic_encoder(std::size_t dimension) {
  return std::make_unique<DeterministicEncoder>(dimension);
}

embeddings::EncoderLoader deterministic_loader(std::size_t dimension, std::atomic<int>* loads,
                                               embeddings::ModelIdentity* asked) {
  // The pointers are captured by value, so their targets must outlive every copy of the loader
  // that is still called.
  return [dimension, loads, asked](const embeddings::ModelIdentity& identity) {
    if (loads != nullptr) ++*loads;
    if (asked != nullptr) *asked = identity;
    return make_deterministic_encoder(dimension);
  };
}

}  // namespace tavrin::testing
