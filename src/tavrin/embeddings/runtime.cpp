// Loading a sentence-transformers model directory into the native runtime: config.json picks the
// architecture, modules.json and the pooling module's config.json the pooling, the tokenizer files
// the tokenizer; the weights come from model.safetensors or pytorch_model.bin.
#include <nlohmann/json.hpp>

#include "tavrin/common/fileio.h"
#include "tavrin/common/text.h"
#include "tavrin/embeddings/detail.h"
#include "tavrin/embeddings/encoder.h"
#include "tavrin/embeddings/tokenizer.h"

namespace tavrin::embeddings::detail {

namespace fs = std::filesystem;

#if TAVRIN_SEMANTIC

namespace {

using Json = nlohmann::json;

// An absent file is a normal result, returned as an empty optional so that each caller picks its
// own default or error. Text that is not JSON raises ModelLoadError instead, so a damaged file is
// not mistaken for a missing one.
std::optional<Json> read_json(const fs::path& path) {
  std::error_code ec;
  // The error_code overload returns false rather than throwing when the path cannot be examined; a
  // directory of that name also counts as absent.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    return Json::parse(fileio::read_file(path));
  } catch (const Json::exception& e) {
    throw ModelLoadError("cannot read " + path.string() + ": " + e.what());
  }
}

// Reads one optional setting. A missing key and an explicit null both give the fallback, but a
// value of the wrong type is refused rather than replaced: with T = bool, true is accepted and the
// number 1 raises ModelLoadError.
template <class T>
T field(const Json& doc, const char* key, T fallback) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const Json::exception&) {
    throw ModelLoadError(std::string("the model setting ") + key + " has an unexpected type");
  }
}

// A module type of modules.json by its class name ("sentence_transformers.models.Pooling" and the
// newer "sentence_transformers.<...>.pooling.Pooling" name the same module).
std::string module_kind(const std::string& type) {
  const auto dot = type.rfind('.');
  // Only class names inside the sentence_transformers package are shortened. A type such as
  // "custom.Pooling" is returned whole, so it does not match "Pooling" in read_pooling and the
  // model is refused.
  if (!text::startswith(type, "sentence_transformers.") || dot == std::string::npos) return type;
  return type.substr(dot + 1);
}

// Accepts two ways of writing the setting. A string pooling_mode decides alone and the boolean
// flags are then not read; without one, the pooling_mode_* flags are combined.
Pooling read_pooling_config(const Json& config) {
  if (const auto it = config.find("pooling_mode"); it != config.end() && it->is_string()) {
    const std::string mode = it->get<std::string>();
    if (mode == "cls") return Pooling::Cls;
    if (mode == "mean") return Pooling::Mean;
    throw ModelLoadError("the model's pooling mode " + text::quote_literal(mode) +
                         " is not implemented by the embedding runtime (cls and mean are)");
  }
  const bool cls = field<bool>(config, "pooling_mode_cls_token", false);
  const bool mean = field<bool>(config, "pooling_mode_mean_tokens", false);
  const bool other = field<bool>(config, "pooling_mode_max_tokens", false) ||
                     field<bool>(config, "pooling_mode_mean_sqrt_len_tokens", false) ||
                     field<bool>(config, "pooling_mode_weightedmean_tokens", false) ||
                     field<bool>(config, "pooling_mode_lasttoken", false);
  // Exactly one of the two supported flags must be set. cls == mean catches both the case where
  // neither is set and the case where both are, and any other active mode is refused even next to
  // a valid one, since combined pooling would give different vectors.
  if (cls == mean || other) {
    throw ModelLoadError("the model's pooling is neither CLS nor mean pooling alone, which the embedding runtime "
                         "does not implement");
  }
  return cls ? Pooling::Cls : Pooling::Mean;
}

// The pooling a sentence-transformers directory asks for; a plain model directory means mean
// pooling, as its reference library builds one.
Pooling read_pooling(const fs::path& dir) {
  const auto modules = read_json(dir / "modules.json");
  if (!modules) return Pooling::Mean;
  if (!modules->is_array()) throw ModelLoadError("modules.json of " + dir.string() + " is not a list");
  // Stays empty until a Pooling module is met. If the list names several, the last one read
  // decides.
  std::optional<Pooling> pooling;
  for (const auto& module : *modules) {
    const std::string type = field<std::string>(module, "type", "");
    const std::string path = field<std::string>(module, "path", "");
    const std::string kind = module_kind(type);
    if (kind == "Transformer") {
      // read_config, read_tokenizer and the weight reader all look in the model's top directory,
      // so a transformer stored elsewhere would not be found there.
      if (!path.empty()) throw ModelLoadError("models whose transformer lives in a sub-directory are not supported");
      continue;
    }
    // Accepted without any effect on the pooling chosen here.
    if (kind == "Normalize") continue;
    if (kind != "Pooling") {
      throw ModelLoadError("the model uses a " + type + " module, which the embedding runtime does not implement");
    }
    // The path comes from the model's own JSON. Joining an absolute path with operator/ would
    // discard dir, and ".." could climb out of it, so both are refused before the file is opened.
    if (path.find("..") != std::string::npos || text::startswith(path, "/")) {
      throw ModelLoadError("modules.json names a pooling directory outside the model");
    }
    const auto config = read_json(dir / path / "config.json");
    if (!config) {
      throw ModelLoadError("the model's pooling configuration " + (dir / path / "config.json").string() +
                           " is missing");
    }
    pooling = read_pooling_config(*config);
  }
  return pooling.value_or(Pooling::Mean);
}

// Turns config.json into an EncoderConfig and refuses each architecture variant it recognises as
// unsupported, because weights run with another activation or position scheme would load but give
// wrong vectors. Settings that are absent take the defaults passed to field.
EncoderConfig read_config(const fs::path& dir) {
  const auto doc = read_json(dir / "config.json");
  if (!doc) throw SemanticExtraMissingError();
  EncoderConfig c;
  const std::string type = field<std::string>(*doc, "model_type", "");
  if (type == "bert") {
    c.family = Family::Bert;
  } else if (type == "xlm-roberta") {
    c.family = Family::XlmRoberta;
  } else {
    throw ModelLoadError("model type " + text::quote_literal(type) +
                         " is not supported by the embedding runtime (supported: bert, xlm-roberta)");
  }
  const std::string act = field<std::string>(*doc, "hidden_act", "gelu");
  if (act != "gelu") throw ModelLoadError("activation " + text::quote_literal(act) + " is not supported");
  const std::string positions = field<std::string>(*doc, "position_embedding_type", "absolute");
  if (positions != "absolute") {
    throw ModelLoadError("position embedding type " + text::quote_literal(positions) + " is not supported");
  }
  c.hidden_size = field<int>(*doc, "hidden_size", 0);
  c.num_layers = field<int>(*doc, "num_hidden_layers", 0);
  c.num_heads = field<int>(*doc, "num_attention_heads", 0);
  c.intermediate_size = field<int>(*doc, "intermediate_size", 0);
  c.max_position_embeddings = field<int>(*doc, "max_position_embeddings", 0);
  // The default depends on the family, so c.family must be set first. The 1 for XLM-RoBERTa agrees
  // with PAD_ID in the SentencePiece tokenizer.
  c.pad_token_id = field<int>(*doc, "pad_token_id", c.family == Family::XlmRoberta ? 1 : 0);
  c.layer_norm_eps = static_cast<float>(field<double>(*doc, "layer_norm_eps", 1e-12));
  c.pooling = read_pooling(dir);
  return c;
}

// The family decides which vocabulary file is required; the tokenizer settings are read for
// WordPiece only, and without tokenizer_config.json the defaults of WordPieceSettings stand.
std::unique_ptr<Tokenizer> read_tokenizer(const fs::path& dir, Family family) {
  std::error_code ec;
  if (family == Family::XlmRoberta) {
    const fs::path model = dir / "sentencepiece.bpe.model";
    if (!fs::is_regular_file(model, ec)) {
      throw ModelLoadError("the model has no SentencePiece tokenizer (sentencepiece.bpe.model)");
    }
    return make_xlmr_sentencepiece(model);
  }
  const fs::path vocab = dir / "vocab.txt";
  if (!fs::is_regular_file(vocab, ec)) throw ModelLoadError("the model has no WordPiece vocabulary (vocab.txt)");
  WordPieceSettings s;
  if (const auto config = read_json(dir / "tokenizer_config.json")) {
    s.lowercase = field<bool>(*config, "do_lower_case", true);
    // Assigned only when the key holds a real value. Absent or null leaves the optional empty,
    // which means that accent stripping follows lowercase.
    if (config->contains("strip_accents") && !(*config)["strip_accents"].is_null()) {
      s.strip_accents = field<bool>(*config, "strip_accents", true);
    }
    s.tokenize_chinese_chars = field<bool>(*config, "tokenize_chinese_chars", true);
    // Each pair ties a JSON key to the field it overwrites. A value that is not a string is passed
    // over, and the default token such as "[UNK]" stays.
    for (auto [key, target] : {std::pair{"unk_token", &s.unk_token}, std::pair{"cls_token", &s.cls_token},
                               std::pair{"sep_token", &s.sep_token}, std::pair{"pad_token", &s.pad_token}}) {
      if (config->contains(key) && (*config)[key].is_string()) *target = (*config)[key].get<std::string>();
    }
  }
  return make_wordpiece(vocab, s);
}

// Joins a tokenizer and a transformer behind the Encoder interface. limit_ is computed from
// encoder_, so encoder_ must stay declared before it: members are initialised in declaration
// order.
class NativeEncoder final : public Encoder {
 public:
  NativeEncoder(std::unique_ptr<Tokenizer> tokenizer, std::unique_ptr<TransformerEncoder> encoder, bool lowercase_input)
      : tokenizer_(std::move(tokenizer)),
        encoder_(std::move(encoder)),
        lowercase_input_(lowercase_input),
        limit_(std::min<std::size_t>(MAX_SEQ_LENGTH, encoder_->config().max_tokens())) {}

  // Each text is cut to limit_ ids, special tokens included, before the whole batch goes through
  // the transformer in one run.
  std::vector<Vector> encode(std::span<const std::string> texts) override {
    std::vector<std::vector<std::int32_t>> batch;
    batch.reserve(texts.size());
    for (const auto& t : texts) batch.push_back(tokenizer_->encode(prepare(t), limit_));
    return encoder_->run(batch);
  }

  // Counts use the untruncated encode, so a result can exceed token_limit(). That is how a caller
  // can tell that encode would shorten a text.
  std::vector<std::size_t> token_counts(std::span<const std::string> texts) override {
    std::vector<std::size_t> counts;
    counts.reserve(texts.size());
    for (const auto& t : texts) counts.push_back(tokenizer_->encode(prepare(t)).size());
    return counts;
  }

  std::size_t dimension() const override { return encoder_->dimension(); }
  std::size_t token_limit() const override { return limit_; }

 private:
  // What the model's input module does to a text before tokenising it.
  std::string prepare(const std::string& text) const {
    // Both encode and token_counts go through this step, which keeps the counts in line with what
    // is actually encoded.
    std::string s = text::strip(text);
    return lowercase_input_ ? text::lower(s) : s;
  }

  std::unique_ptr<Tokenizer> tokenizer_;
  std::unique_ptr<TransformerEncoder> encoder_;
  bool lowercase_input_;
  std::size_t limit_;
};

}  // namespace

// Checks run from cheap to costly: file presence, configuration, tokenizer, then weights. The
// configuration must come before the tokenizer because its family selects the kind.
std::unique_ptr<Encoder> load_native_encoder(const fs::path& dir) {
  if (!has_model_files(dir)) {
    throw SemanticExtraMissingError(std::make_exception_ptr(
        RuntimeError("no embedding model files (config.json and model.safetensors or pytorch_model.bin) in " +
                     dir.string())));
  }
  const EncoderConfig config = read_config(dir);
  auto tokenizer = read_tokenizer(dir, config.family);
  bool lowercase_input = false;
  // This do_lower_case is separate from the one in tokenizer_config.json: it lowercases the text
  // in prepare, before either kind of tokenizer sees it.
  if (const auto st = read_json(dir / "sentence_bert_config.json")) {
    lowercase_input = field<bool>(*st, "do_lower_case", false);
  }
  // The map is local to this function, but each tensor shares ownership of the mapped file, and so
  // do the pointers as_f32 returns without copying.
  const weights::TensorMap tensors = weights::read_model_weights(dir);
  auto encoder = std::make_unique<TransformerEncoder>(config, tensors);
  return std::make_unique<NativeEncoder>(std::move(tokenizer), std::move(encoder), lowercase_input);
}

#else

// Keeps the same signature in builds without the runtime, so callers link unchanged and get the
// error when they try to load a model.
std::unique_ptr<Encoder> load_native_encoder(const fs::path&) {
  throw SemanticExtraMissingError(
      std::make_exception_ptr(RuntimeError("this build of tavrin has no embedding runtime (TAVRIN_SEMANTIC is off)")));
}

#endif

}  // namespace tavrin::embeddings::detail
