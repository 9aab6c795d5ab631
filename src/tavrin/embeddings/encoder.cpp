#if TAVRIN_SEMANTIC
#include "tavrin/embeddings/encoder.h"

#include <cblas.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <unsupported/Eigen/SpecialFunctions>

namespace tavrin::embeddings {

namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRowMap = Eigen::Map<const RowMatrix>;
using RowVectorMap = Eigen::Map<const Eigen::RowVectorXf>;
// A column band of a row-major matrix (one head of a projection): rows with the full row stride.
using Band = Eigen::Map<RowMatrix, 0, Eigen::OuterStride<>>;
using ConstBand = Eigen::Map<const RowMatrix, 0, Eigen::OuterStride<>>;

// Below this many floats of work a step runs on the calling thread alone: waking a thread team
// costs more than it saves, and much more on a machine whose cores are busy.
constexpr Eigen::Index PARALLEL_MIN_WORK = 1 << 17;

bool worth_parallel(Eigen::Index work) { return work >= PARALLEL_MIN_WORK; }

struct Linear {
  std::shared_ptr<const float> weight;  // [out, in], row-major as stored
  std::shared_ptr<const float> bias;    // [out]
  int out = 0;
  int in = 0;
};

struct Norm {
  std::shared_ptr<const float> gamma;
  std::shared_ptr<const float> beta;
};

struct Layer {
  Linear query, key, value, attention_out;
  Norm attention_norm;
  Linear intermediate, output;
  Norm output_norm;
};

// Y[rows, out] = X[rows, in] * W^T + b
void project(const float* x, int rows, const Linear& l, float* y) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, l.out, l.in, 1.0f, x, l.in, l.weight.get(), l.in, 0.0f, y,
              l.out);
  const RowVectorMap bias(l.bias.get(), l.out);
  Eigen::Map<RowMatrix> ym(y, rows, l.out);
#pragma omp parallel for schedule(static) if (worth_parallel(ym.size()))
  for (int r = 0; r < rows; ++r) ym.row(r) += bias;
}

// x = LayerNorm(x + residual), row by row.
void add_and_norm(RowMatrix& x, const RowMatrix& residual, const Norm& n, float eps) {
  const int h = static_cast<int>(x.cols());
  const RowVectorMap gamma(n.gamma.get(), h), beta(n.beta.get(), h);
#pragma omp parallel for schedule(static) if (worth_parallel(x.size()))
  for (Eigen::Index r = 0; r < x.rows(); ++r) {
    auto row = x.row(r);
    row += residual.row(r);
    const float mean = row.mean();
    row.array() -= mean;
    const float var = row.squaredNorm() / static_cast<float>(h);
    row *= 1.0f / std::sqrt(var + eps);
    row.array() = row.array() * gamma.array() + beta.array();
  }
}

void layer_norm(RowMatrix& x, const Norm& n, float eps) {
  const int h = static_cast<int>(x.cols());
  const RowVectorMap gamma(n.gamma.get(), h), beta(n.beta.get(), h);
#pragma omp parallel for schedule(static) if (worth_parallel(x.size()))
  for (Eigen::Index r = 0; r < x.rows(); ++r) {
    auto row = x.row(r);
    const float mean = row.mean();
    row.array() -= mean;
    const float var = row.squaredNorm() / static_cast<float>(h);
    row *= 1.0f / std::sqrt(var + eps);
    row.array() = row.array() * gamma.array() + beta.array();
  }
}

// The exact (erf) GELU.
void gelu(RowMatrix& x) {
#pragma omp parallel for schedule(static) if (worth_parallel(x.size()))
  for (Eigen::Index r = 0; r < x.rows(); ++r) {
    auto a = x.row(r).array();
    a = 0.5f * a * (1.0f + (a * static_cast<float>(M_SQRT1_2)).erf());
  }
}

}  // namespace

std::size_t EncoderConfig::max_tokens() const {
  const int positions = max_position_embeddings - position_offset();
  return positions > 0 ? static_cast<std::size_t>(positions) : 0;
}

struct TransformerEncoder::Weights {
  std::shared_ptr<const float> word, position, token_type;
  int vocab = 0;
  Norm embedding_norm;
  std::vector<Layer> layers;
};

namespace {

class Binder {
 public:
  Binder(const weights::TensorMap& tensors) : tensors_(tensors) {
    for (const char* p : {"", "bert.", "roberta.", "model.", "0.auto_model."}) {
      if (tensors.contains(std::string(p) + "embeddings.word_embeddings.weight")) {
        prefix_ = p;
        return;
      }
    }
    throw ModelLoadError("the model's weights hold no encoder (embeddings.word_embeddings.weight not found)");
  }

  std::shared_ptr<const float> get(const std::string& name, std::vector<std::int64_t> shape,
                                   const std::string& alternative = {}) const {
    auto it = tensors_.find(prefix_ + name);
    if (it == tensors_.end() && !alternative.empty()) it = tensors_.find(prefix_ + alternative);
    if (it == tensors_.end()) throw ModelLoadError("the model's weights lack " + prefix_ + name);
    if (it->second.shape != shape) {
      throw ModelLoadError("weight " + prefix_ + name + " has an unexpected shape");
    }
    return it->second.as_f32();
  }

  // Rows of an embedding table, whose row count the config may not state exactly.
  std::shared_ptr<const float> table(const std::string& name, std::int64_t width, int& rows) const {
    const auto it = tensors_.find(prefix_ + name);
    if (it == tensors_.end()) throw ModelLoadError("the model's weights lack " + prefix_ + name);
    if (it->second.shape.size() != 2 || it->second.shape[1] != width) {
      throw ModelLoadError("weight " + prefix_ + name + " has an unexpected shape");
    }
    rows = static_cast<int>(it->second.shape[0]);
    return it->second.as_f32();
  }

  Linear linear(const std::string& name, int out, int in) const {
    return {get(name + ".weight", {out, in}), get(name + ".bias", {out}), out, in};
  }

  Norm norm(const std::string& name, int width) const {
    return {get(name + ".weight", {width}, name + ".gamma"), get(name + ".bias", {width}, name + ".beta")};
  }

 private:
  const weights::TensorMap& tensors_;
  std::string prefix_;
};

}  // namespace

TransformerEncoder::TransformerEncoder(const EncoderConfig& config, const weights::TensorMap& tensors)
    : config_(config), w_(std::make_unique<Weights>()) {
  const int h = config.hidden_size;
  if (h <= 0 || config.num_heads <= 0 || h % config.num_heads != 0 || config.num_layers <= 0 ||
      config.intermediate_size <= 0) {
    throw ModelLoadError("the model's config.json gives sizes the encoder cannot use");
  }
  const Binder bind(tensors);
  w_->word = bind.table("embeddings.word_embeddings.weight", h, w_->vocab);
  int positions = 0, types = 0;
  w_->position = bind.table("embeddings.position_embeddings.weight", h, positions);
  w_->token_type = bind.table("embeddings.token_type_embeddings.weight", h, types);
  if (positions < config.max_position_embeddings || types < 1) {
    throw ModelLoadError("the model's position or token type table is smaller than its config states");
  }
  w_->embedding_norm = bind.norm("embeddings.LayerNorm", h);
  for (int i = 0; i < config.num_layers; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    Layer l;
    l.query = bind.linear(p + "attention.self.query", h, h);
    l.key = bind.linear(p + "attention.self.key", h, h);
    l.value = bind.linear(p + "attention.self.value", h, h);
    l.attention_out = bind.linear(p + "attention.output.dense", h, h);
    l.attention_norm = bind.norm(p + "attention.output.LayerNorm", h);
    l.intermediate = bind.linear(p + "intermediate.dense", config.intermediate_size, h);
    l.output = bind.linear(p + "output.dense", h, config.intermediate_size);
    l.output_norm = bind.norm(p + "output.LayerNorm", h);
    w_->layers.push_back(std::move(l));
  }
}

TransformerEncoder::~TransformerEncoder() = default;

std::vector<Vector> TransformerEncoder::run(const std::vector<std::vector<std::int32_t>>& batch) const {
  const int h = config_.hidden_size;
  const int heads = config_.num_heads;
  const int d = h / heads;
  const float eps = config_.layer_norm_eps;
  std::vector<int> starts;
  int total = 0;
  for (const auto& ids : batch) {
    if (ids.empty() || ids.size() > config_.max_tokens()) {
      throw RuntimeError("a token sequence is empty or longer than the model's position table");
    }
    starts.push_back(total);
    total += static_cast<int>(ids.size());
  }
  std::vector<Vector> out;
  if (batch.empty()) return out;

  RowMatrix x(total, h);
  const ConstRowMap word(w_->word.get(), w_->vocab, h);
  const ConstRowMap position(w_->position.get(), config_.max_position_embeddings, h);
  const RowVectorMap token_type(w_->token_type.get(), h);
  for (std::size_t b = 0; b < batch.size(); ++b) {
    for (std::size_t t = 0; t < batch[b].size(); ++t) {
      const std::int32_t id = batch[b][t];
      if (id < 0 || id >= w_->vocab) throw RuntimeError("a token id lies outside the model's vocabulary");
      x.row(starts[b] + static_cast<int>(t)) =
          word.row(id) + position.row(static_cast<int>(t) + config_.position_offset()) + token_type;
    }
  }
  layer_norm(x, w_->embedding_norm, eps);

  RowMatrix q(total, h), k(total, h), v(total, h), context(total, h), attended(total, h);
  RowMatrix inner(total, config_.intermediate_size);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const int jobs = static_cast<int>(batch.size()) * heads;
  Eigen::Index attention_work = 0;
  for (const auto& ids : batch) attention_work += static_cast<Eigen::Index>(ids.size() * ids.size()) * h;
  for (const Layer& layer : w_->layers) {
    project(x.data(), total, layer.query, q.data());
    project(x.data(), total, layer.key, k.data());
    project(x.data(), total, layer.value, v.data());
#pragma omp parallel if (worth_parallel(attention_work))
    {
      RowMatrix scores;
#pragma omp for schedule(dynamic)
      for (int job = 0; job < jobs; ++job) {
        const int b = job / heads;
        const int head = job % heads;
        const int len = static_cast<int>(batch[b].size());
        const int row = starts[b];
        const ConstBand qh(q.data() + row * h + head * d, len, d, Eigen::OuterStride<>(h));
        const ConstBand kh(k.data() + row * h + head * d, len, d, Eigen::OuterStride<>(h));
        const ConstBand vh(v.data() + row * h + head * d, len, d, Eigen::OuterStride<>(h));
        Band ch(context.data() + row * h + head * d, len, d, Eigen::OuterStride<>(h));
        scores.resize(len, len);
        scores.noalias() = (qh * scale) * kh.transpose();
        for (int r = 0; r < len; ++r) {
          auto s = scores.row(r).array();
          s = (s - s.maxCoeff()).exp();
          s /= s.sum();
        }
        ch.noalias() = scores * vh;
      }
    }
    project(context.data(), total, layer.attention_out, attended.data());
    add_and_norm(x, attended, layer.attention_norm, eps);
    project(x.data(), total, layer.intermediate, inner.data());
    gelu(inner);
    project(inner.data(), total, layer.output, attended.data());
    add_and_norm(x, attended, layer.output_norm, eps);
  }

  out.reserve(batch.size());
  for (std::size_t b = 0; b < batch.size(); ++b) {
    const int len = static_cast<int>(batch[b].size());
    Eigen::RowVectorXf pooled = config_.pooling == Pooling::Cls
                                    ? Eigen::RowVectorXf(x.row(starts[b]))
                                    : Eigen::RowVectorXf(x.middleRows(starts[b], len).colwise().mean());
    const float norm = pooled.norm();
    pooled /= std::max(norm, 1e-12f);
    out.emplace_back(pooled.data(), pooled.data() + h);
  }
  return out;
}

}  // namespace tavrin::embeddings
#endif
