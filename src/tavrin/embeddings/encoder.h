#pragma once
// The transformer encoder of the BERT and XLM-RoBERTa families, on named weights, with pooling and
// normalisation.
//
// A batch is run packed: the tokens of all its texts are stacked into one matrix for the
// projections and the feed-forward layers (which work token by token), and attention runs per text
// and head over that text's own tokens only. That is what an attention mask over a padded batch
// computes, without the padding: a text's vector never depends on its batch neighbours.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/embeddings/embeddings.h"
#include "tavrin/embeddings/weights.h"

namespace tavrin::embeddings {

enum class Family { Bert, XlmRoberta };
enum class Pooling { Cls, Mean };

struct EncoderConfig {
  Family family = Family::Bert;
  int hidden_size = 0;
  int num_layers = 0;
  int num_heads = 0;
  int intermediate_size = 0;
  int max_position_embeddings = 0;
  int pad_token_id = 0;
  float layer_norm_eps = 1e-12f;
  Pooling pooling = Pooling::Mean;

  // First position id of a text: XLM-RoBERTa counts positions from its padding id + 1.
  int position_offset() const { return family == Family::XlmRoberta ? pad_token_id + 1 : 0; }
  // Longest token sequence the position table holds.
  std::size_t max_tokens() const;
};

class TransformerEncoder {
 public:
  // ModelLoadError when a weight is missing or has the wrong shape.
  TransformerEncoder(const EncoderConfig& config, const weights::TensorMap& tensors);
  ~TransformerEncoder();

  // One unit-length vector per token sequence (already truncated to max_tokens()).
  std::vector<Vector> run(const std::vector<std::vector<std::int32_t>>& batch) const;
  std::size_t dimension() const { return static_cast<std::size_t>(config_.hidden_size); }
  const EncoderConfig& config() const { return config_; }

 private:
  struct Weights;
  EncoderConfig config_;
  std::unique_ptr<Weights> w_;
};

}  // namespace tavrin::embeddings
