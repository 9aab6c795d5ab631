#if TAVRIN_SEMANTIC
#include "tavrin/embeddings/encoder.h"

#include <cblas.h>
#include <dlfcn.h>
#include <immintrin.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <unsupported/Eigen/SpecialFunctions>

#include "tavrin/embeddings/embeddings.h"
#include "tavrin/embeddings/parallel.h"

namespace tavrin::embeddings {

namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRowMap = Eigen::Map<const RowMatrix>;
using RowVectorMap = Eigen::Map<const Eigen::RowVectorXf>;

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

// Most rows of token vectors that one worker carries through the token-wise steps of a layer.
// Every projection call packs its whole weight matrix, so larger chunks spend less on packing;
// the chunk count is a multiple of the thread count so that no worker idles for long.
constexpr int MAX_CHUNK_ROWS = 256;

int chunk_rows_for(int total, std::size_t threads) {
  const auto t = static_cast<int>(std::max<std::size_t>(1, threads));
  const int rounds = std::max(1, (total + t * MAX_CHUNK_ROWS - 1) / (t * MAX_CHUNK_ROWS));
  return std::max(1, (total + t * rounds - 1) / (t * rounds));
}

// OpenBLAS is loaded with the first encoder, not with the program: its threaded build starts a
// pool of worker threads as it loads, and they spin for about a tenth of a second in every process
// (the MCP server and each command alike), although only an embedding model calls it.
struct Blas {
  decltype(&cblas_sgemm) sgemm = nullptr;
};

const Blas& blas() {
  static const Blas loaded = [] {
    void* library = ::dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      throw ModelLoadError(std::string("the OpenBLAS library could not be loaded: ") + ::dlerror());
    }
    Blas found;
    found.sgemm = reinterpret_cast<decltype(&cblas_sgemm)>(::dlsym(library, "cblas_sgemm"));
    const auto set_threads =
        reinterpret_cast<decltype(&openblas_set_num_threads)>(::dlsym(library, "openblas_set_num_threads"));
    if (found.sgemm == nullptr || set_threads == nullptr) {
      throw ModelLoadError("the OpenBLAS library lacks cblas_sgemm or openblas_set_num_threads");
    }
    // The encoder runs its own threads over single-threaded calls.
    set_threads(1);
    return found;
  }();
  return loaded;
}

// y[rows, out] = x[rows, in] * W^T + b, on the calling thread (BLAS runs single-threaded: the
// parallelism is over row chunks and attention heads).
void project(const float* x, int rows, const Linear& l, float* y) {
  // y starts as the bias rows and the product is added to it (beta 1: no separate pass over y).
  Eigen::Map<RowMatrix>(y, rows, l.out).rowwise() = RowVectorMap(l.bias.get(), l.out);
  blas().sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, l.out, l.in, 1.0f, x, l.in, l.weight.get(), l.in, 1.0f, y,
              l.out);
}

// x = LayerNorm(x + residual) over `rows` rows of width h.
void add_and_norm(float* x, const float* residual, int rows, int h, const Norm& n, float eps) {
  Eigen::Map<RowMatrix> xm(x, rows, h);
  if (residual != nullptr) xm += ConstRowMap(residual, rows, h);
  const RowVectorMap gamma(n.gamma.get(), h), beta(n.beta.get(), h);
  for (int r = 0; r < rows; ++r) {
    auto row = xm.row(r);
    const float mean = row.mean();
    row.array() -= mean;
    const float var = row.squaredNorm() / static_cast<float>(h);
    row *= 1.0f / std::sqrt(var + eps);
    row.array() = row.array() * gamma.array() + beta.array();
  }
}

// The exact (erf) GELU, in place.
void gelu(float* x, Eigen::Index size) {
  auto a = Eigen::Map<Eigen::ArrayXf>(x, size);
  a = 0.5f * a * (1.0f + (a * static_cast<float>(M_SQRT1_2)).erf());
}

// Softmax of one row in place. The exponentials dominate attention outside the matrix products, so
// CPUs with AVX2 and FMA take an 8-lane path (a Cephes-style exp polynomial, relative error about
// 1e-7); others take Eigen's generic code.
__attribute__((target("avx2,fma"))) void softmax_row_avx2(float* s, int n) {
  float m = s[0];
  for (int i = 1; i < n; ++i) m = std::max(m, s[i]);
  const __m256 vmax = _mm256_set1_ps(m);
  const __m256 lowest = _mm256_set1_ps(-88.3762626647949f);
  const __m256 log2e = _mm256_set1_ps(1.44269504088896341f);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 c1 = _mm256_set1_ps(0.693359375f);
  const __m256 c2 = _mm256_set1_ps(-2.12194440e-4f);
  __m256 vsum = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 x = _mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(s + i), vmax), lowest);
    const __m256 fx = _mm256_floor_ps(_mm256_fmadd_ps(x, log2e, half));
    x = _mm256_fnmadd_ps(fx, c1, x);
    x = _mm256_fnmadd_ps(fx, c2, x);
    __m256 y = _mm256_set1_ps(1.9875691500e-4f);
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, x, half);
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, one));
    const __m256i exponent = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(fx), _mm256_set1_epi32(127)), 23);
    y = _mm256_mul_ps(y, _mm256_castsi256_ps(exponent));
    _mm256_storeu_ps(s + i, y);
    vsum = _mm256_add_ps(vsum, y);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, vsum);
  float sum = 0;
  for (float lane : lanes) sum += lane;
  for (; i < n; ++i) {
    s[i] = std::exp(s[i] - m);
    sum += s[i];
  }
  const float inv = 1.0f / sum;
  for (int j = 0; j < n; ++j) s[j] *= inv;
}

void softmax_row(float* s, int n) {
  static const bool vector_path = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (vector_path) return softmax_row_avx2(s, n);
  auto a = Eigen::Map<Eigen::ArrayXf>(s, n);
  a = (a - a.maxCoeff()).exp();
  a /= a.sum();
}

// A per-thread scratch buffer of at least `size` floats, reused across calls.
float* scratch(std::vector<float>& buffer, std::size_t size) {
  if (buffer.size() < size) buffer.resize(size);
  return buffer.data();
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
  blas();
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
  const int inner_size = config_.intermediate_size;
  const float eps = config_.layer_norm_eps;
  std::vector<int> starts;
  int total = 0;
  for (const auto& ids : batch) {
    if (ids.empty() || ids.size() > config_.max_tokens()) {
      throw RuntimeError("a token sequence is empty or longer than the model's position table");
    }
    for (const std::int32_t id : ids) {
      if (id < 0 || id >= w_->vocab) throw RuntimeError("a token id lies outside the model's vocabulary");
    }
    starts.push_back(total);
    total += static_cast<int>(ids.size());
  }
  std::vector<Vector> out;
  if (batch.empty()) return out;

  // Which text and position each row of the packed batch holds.
  std::vector<std::int32_t> row_ids(total), row_positions(total);
  for (std::size_t b = 0; b < batch.size(); ++b) {
    for (std::size_t t = 0; t < batch[b].size(); ++t) {
      row_ids[starts[b] + t] = batch[b][t];
      row_positions[starts[b] + t] = static_cast<std::int32_t>(t) + config_.position_offset();
    }
  }
  const int CHUNK_ROWS = chunk_rows_for(total, parallel::threads());
  const std::size_t chunks = (static_cast<std::size_t>(total) + CHUNK_ROWS - 1) / CHUNK_ROWS;
  auto chunk_rows = [&](std::size_t c) { return std::min<int>(CHUNK_ROWS, total - static_cast<int>(c) * CHUNK_ROWS); };

  RowMatrix x(total, h), q(total, h), k(total, h), v(total, h), context(total, h);
  const ConstRowMap word(w_->word.get(), w_->vocab, h);
  const ConstRowMap position(w_->position.get(), config_.max_position_embeddings, h);
  const RowVectorMap token_type(w_->token_type.get(), h);
  parallel::run(chunks, [&](std::size_t c) {
    const int r0 = static_cast<int>(c) * CHUNK_ROWS;
    const int rows = chunk_rows(c);
    for (int r = r0; r < r0 + rows; ++r) x.row(r) = word.row(row_ids[r]) + position.row(row_positions[r]) + token_type;
    add_and_norm(x.data() + static_cast<Eigen::Index>(r0) * h, nullptr, rows, h, w_->embedding_norm, eps);
  });

  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  for (const Layer& layer : w_->layers) {
    parallel::run(chunks, [&](std::size_t c) {
      const Eigen::Index at = static_cast<Eigen::Index>(c) * CHUNK_ROWS * h;
      const int rows = chunk_rows(c);
      project(x.data() + at, rows, layer.query, q.data() + at);
      project(x.data() + at, rows, layer.key, k.data() + at);
      project(x.data() + at, rows, layer.value, v.data() + at);
    });
    // Attention of one text and head over that text's own tokens.
    parallel::run(batch.size() * heads, [&](std::size_t job) {
      thread_local std::vector<float> score_buffer;
      const std::size_t b = job / heads;
      const int head = static_cast<int>(job % heads);
      const int len = static_cast<int>(batch[b].size());
      const Eigen::Index at = static_cast<Eigen::Index>(starts[b]) * h + head * d;
      float* scores_data = scratch(score_buffer, static_cast<std::size_t>(len) * len);
      // scores = scale * Q_h K_h^T; the head's columns are read in place with the full row stride.
      blas().sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, len, len, d, scale, q.data() + at, h, k.data() + at, h,
                  0.0f, scores_data, len);
      for (int r = 0; r < len; ++r) softmax_row(scores_data + static_cast<std::ptrdiff_t>(r) * len, len);
      // context_h = softmax(scores) V_h
      blas().sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, len, d, len, 1.0f, scores_data, len, v.data() + at, h,
                  0.0f, context.data() + at, h);
    });
    // Everything after attention works token by token: one chunk goes through it all while its
    // rows are in cache.
    parallel::run(chunks, [&](std::size_t c) {
      thread_local std::vector<float> attended_buffer, inner_buffer;
      const Eigen::Index at = static_cast<Eigen::Index>(c) * CHUNK_ROWS * h;
      const int rows = chunk_rows(c);
      float* attended = scratch(attended_buffer, static_cast<std::size_t>(rows) * h);
      float* inner = scratch(inner_buffer, static_cast<std::size_t>(rows) * inner_size);
      project(context.data() + at, rows, layer.attention_out, attended);
      add_and_norm(x.data() + at, attended, rows, h, layer.attention_norm, eps);
      project(x.data() + at, rows, layer.intermediate, inner);
      gelu(inner, static_cast<Eigen::Index>(rows) * inner_size);
      project(inner, rows, layer.output, attended);
      add_and_norm(x.data() + at, attended, rows, h, layer.output_norm, eps);
    });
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
