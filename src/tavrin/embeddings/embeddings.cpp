/*
 * Settles a model's name, revision, batch size and prefixes at construction, then turns texts into
 * vectors through an encoder that is loaded on first use. Public calls add the document or query
 * prefix, obtain the encoder from load() and pass it the texts, in slices of at most batch_size_
 * where there may be many. The settings do not change after construction; the shared mutable part
 * is State, where a mutex serialises loading and an atomic pointer lets later calls skip the lock.
 */
#include "tavrin/embeddings/embeddings.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <cstdlib>
#include <mutex>

#include "tavrin/common/text.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/embeddings/detail.h"

namespace tavrin::embeddings {

// INSTALL_ROUTE is a compile-time constant, so this initialiser does not depend on the order in
// which source files are initialised.
const std::string INSTALL_HINT =
    "semantic search requires the embedding model \xe2\x80\x94 " + std::string(INSTALL_ROUTE);

namespace {

// A variable that is set but empty yields an empty string, not nullopt, so an empty prefix
// variable still counts as a setting.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The known family of a model name: keys tried longest first, equal lengths in table order.
const ModelPrefixEntry* match_prefix_entry(const std::string& model_name) {
  std::vector<const ModelPrefixEntry*> order;
  for (const auto& entry : MODEL_PREFIXES) order.push_back(&entry);
  // Longer keys are more specific: a name containing both bge-m3 and e5 gets the bge-m3 entry. The
  // sort is stable so that keys of equal length keep their table order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->key.size() > b->key.size(); });
  const std::string lowered = text::lower(model_name);
  for (const auto* entry : order) {
    if (lowered.find(entry->key) != std::string::npos) return entry;
  }
  return nullptr;
}

// A given 0 means "not given" and falls through to the environment, but a 0 read from the
// environment is kept and rejected below.
int resolve_batch_size(const std::optional<long long>& given) {
  long long value = DEFAULT_BATCH_SIZE;
  if (given && *given != 0) {
    value = *given;
  } else if (const auto configured = env_value("TAVRIN_EMBEDDING_BATCH_SIZE")) {
    const auto parsed = timeutil::parse_int(*configured);
    if (!parsed) {
      throw ValueError("invalid literal for int() with base 10: " + text::quote_literal(*configured));
    }
    value = *parsed;
  }
  // A step below 1 would slice no batches and return no vectors for non-empty input.
  if (value < 1) throw ValueError("embedding batch size must be at least 1, got " + std::to_string(value));
  if (value > std::numeric_limits<int>::max()) {
    throw ValueError("embedding batch size is too large, got " + std::to_string(value));
  }
  return static_cast<int>(value);
}

// The default loader. Only the missing-files error is reworded, and only for a local directory;
// for a hub id the original is rethrown, and other load errors pass straight through.
std::unique_ptr<Encoder> load_installed_model(const ModelIdentity& identity) {
  const std::filesystem::path dir = model_dir(identity);
  try {
    return detail::load_native_encoder(dir);
  } catch (const SemanticExtraMissingError& e) {
    // The install hint offers a download, which cannot bring a local directory into being.
    if (const auto problem = local_model_problem(identity)) {
      throw SemanticExtraMissingError("semantic search requires the embedding model \xe2\x80\x94 the model directory " +
                                          text::quote_literal(dir.string()) + " " + *problem,
                                      std::current_exception());
    }
    throw;
  }
}

}  // namespace

struct EmbeddingModel::State {
  EncoderLoader loader;
  std::mutex load_mutex;
  // Set once under load_mutex and never replaced, so readers after a successful load need no lock.
  std::unique_ptr<Encoder> encoder;
  // Mirrors encoder.get() once loading has succeeded. Threads without the lock test this pointer,
  // because encoder itself may be in the middle of being assigned.
  std::atomic<Encoder*> ready{nullptr};
};

EmbeddingModel::EmbeddingModel(ModelOptions options, EncoderLoader loader) : state_(std::make_unique<State>()) {
  if (options.model_name && !options.model_name->empty()) {
    model_name_ = *options.model_name;
  } else if (auto configured = env_value("TAVRIN_EMBEDDING_MODEL")) {
    model_name_ = std::move(*configured);
  } else {
    model_name_ = DEFAULT_MODEL;
  }
  if (options.revision) {
    revision_ = *options.revision;
  } else {
    // The comparison is by value, so naming the default model explicitly also selects its pinned
    // revision; other names are left unpinned.
    revision_ = model_name_ == DEFAULT_MODEL ? DEFAULT_REVISION : UNPINNED;
  }
  batch_size_ = resolve_batch_size(options.batch_size);

  const auto env_query = env_value("TAVRIN_EMBEDDING_QUERY_PREFIX");
  const auto env_doc = env_value("TAVRIN_EMBEDDING_DOC_PREFIX");
  const ModelPrefixEntry* entry = match_prefix_entry(model_name_);
  const std::string base_query = entry ? std::string(entry->query_prefix) : std::string();
  const std::string base_doc = entry ? std::string(entry->doc_prefix) : std::string();
  // Each prefix is resolved separately: option, then environment, then the family table. An e5
  // model with only the query variable set to "q: " uses "q: " for queries and still "passage: "
  // for documents.
  query_prefix_ = options.query_prefix ? *options.query_prefix : env_query ? *env_query : base_query;
  doc_prefix_ = options.doc_prefix ? *options.doc_prefix : env_doc ? *env_doc : base_doc;
  // One explicit prefix setting, even an empty one, is enough to silence the warning.
  unlisted_ = entry == nullptr && !options.query_prefix && !options.doc_prefix && !env_query && !env_doc;

  state_->loader = loader ? std::move(loader) : EncoderLoader(load_installed_model);
}

// Defined here because destroying state_ needs the complete State type, which the header only
// declares.
EmbeddingModel::~EmbeddingModel() = default;

std::optional<std::string> EmbeddingModel::prefix_warning() const {
  if (!unlisted_) return std::nullopt;
  return "embedding model " + model_name_ +
         " is not in the known-prefix map; no query/document prefix will be applied. If this model "
         "needs one, set TAVRIN_EMBEDDING_QUERY_PREFIX and TAVRIN_EMBEDDING_DOC_PREFIX.";
}

bool EmbeddingModel::loaded() const { return state_->ready.load(std::memory_order_acquire) != nullptr; }

Encoder& EmbeddingModel::load() {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the fully built encoder.
  if (Encoder* ready = state_->ready.load(std::memory_order_acquire)) return *ready;
  std::lock_guard lock(state_->load_mutex);
  // Checked again under the lock, since another thread may have finished loading while this one
  // waited.
  if (!state_->encoder) {
    // If the loader throws, encoder stays null and the lock is released, so the next call starts a
    // new attempt.
    state_->encoder = state_->loader(identity());
    if (!state_->encoder) throw ModelLoadError("the embedding model loader returned no model");
    state_->ready.store(state_->encoder.get(), std::memory_order_release);
  }
  return *state_->encoder;
}

std::vector<Vector> EmbeddingModel::encode(std::span<const std::string> prefixed) {
  // Loading precedes the loop, so even an empty input loads the model or reports why it cannot.
  Encoder& encoder = load();
  std::vector<Vector> vectors;
  vectors.reserve(prefixed.size());
  const auto step = static_cast<std::size_t>(batch_size_);
  // With 20 texts and a batch size of 8 the slices start at 0, 8 and 16 and hold 8, 8 and 4 texts.
  // Appending them in turn keeps the input order.
  for (std::size_t start = 0; start < prefixed.size(); start += step) {
    auto batch = encoder.encode(prefixed.subspan(start, std::min(step, prefixed.size() - start)));
    for (auto& vector : batch) vectors.push_back(std::move(vector));
  }
  return vectors;
}

std::vector<Vector> EmbeddingModel::embed_texts(std::span<const std::string> texts) {
  std::vector<std::string> prefixed;
  prefixed.reserve(texts.size());
  for (const auto& t : texts) prefixed.push_back(doc_prefix_ + t);
  return encode(prefixed);
}

Vector EmbeddingModel::embed_query(std::string_view query) {
  const std::string prefixed[] = {query_prefix_ + std::string(query)};
  auto vectors = encode(prefixed);
  // at() throws if the encoder returned no vector, where indexing would be undefined.
  return std::move(vectors.at(0));
}

std::size_t EmbeddingModel::count_oversized(std::span<const std::string> texts) {
  if (texts.empty()) return 0;
  Encoder& encoder = load();
  const std::size_t limit = encoder.token_limit();
  std::size_t oversized = 0;
  const auto step = static_cast<std::size_t>(batch_size_);
  std::vector<std::string> batch;
  for (std::size_t start = 0; start < texts.size(); start += step) {
    batch.clear();
    // Prefixed copies are made one batch at a time, so a large input is not duplicated in memory
    // as a whole.
    for (std::size_t i = start; i < std::min(start + step, texts.size()); ++i) batch.push_back(doc_prefix_ + texts[i]);
    for (std::size_t count : encoder.token_counts(batch)) {
      // A text exactly at the limit is not cut: with a limit of 1024, a count of 1024 passes and
      // 1025 is oversized.
      if (count > limit) ++oversized;
    }
  }
  return oversized;
}

std::size_t EmbeddingModel::count_tokens(std::string_view text) {
  // Uses the document prefix, as count_oversized does, so the two agree on a text's length.
  const std::string prefixed[] = {doc_prefix_ + std::string(text)};
  return load().token_counts(prefixed).at(0);
}

std::size_t EmbeddingModel::token_limit() { return load().token_limit(); }

EmbeddingModel& default_model() {
  static std::mutex mutex;
  static std::unique_ptr<EmbeddingModel> instance;
  std::lock_guard lock(mutex);
  // If the constructor throws, instance stays null. Once set it is never replaced, so the returned
  // reference remains valid after the lock is released.
  if (!instance) instance = std::make_unique<EmbeddingModel>();
  return *instance;
}

}  // namespace tavrin::embeddings
