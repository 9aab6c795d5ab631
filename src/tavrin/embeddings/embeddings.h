#pragma once
// Text to vectors for the semantic index: the sentence-embedding model, its identity and prefixes,
// the process-wide shared instance, and the model files on disk.
//
// An `EmbeddingModel` settles at construction which model, revision, batch size and query and
// document prefixes it uses (from its options, then the environment variables
// TAVRIN_EMBEDDING_MODEL, TAVRIN_EMBEDDING_BATCH_SIZE, TAVRIN_EMBEDDING_QUERY_PREFIX and
// TAVRIN_EMBEDDING_DOC_PREFIX, then the defaults). Construction never reads a model file. The
// model is loaded on the first `embed_texts` (even of no texts), `embed_query`, or `count_oversized`
// of at least one text, and kept for the life of the instance.
//
// The model runs in this process: a transformer encoder of the BERT or XLM-RoBERTa family, its
// tokenizer, pooling and normalisation, all read from the model's own files. Nothing that comes
// with a model is ever executed. Encoding never downloads: a model whose files are not installed
// fails with SemanticExtraMissingError, and only `download_model` (the command line's semantic
// offer) fetches files.
//
// Threads: `identity`, `prefixes` and `prefix_warning` read fields fixed at construction. The first
// load runs under a lock of the instance (concurrent first callers wait and share the one model;
// a failed load leaves the instance unloaded, and the next call tries again). A loaded model may
// encode from several threads at once. `default_model` creates its one instance under a
// process-wide lock.
//
// Errors:
//   SemanticExtraMissingError  the model's files are not installed (message INSTALL_HINT)
//   ModelLoadError             the files are there but cannot be used (unsupported architecture,
//                              damaged or refused weights, unreadable settings)
//   ValueError                 TAVRIN_EMBEDDING_BATCH_SIZE does not read as an integer, or a batch
//                              size below 1; a model name or revision that cannot name files
//   DownloadError              `download_model` failed; nothing was installed
// Nothing is printed or logged: advisory text is returned for the caller to show.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/common/errors.h"

namespace tavrin::embeddings {

// Public identifier of the model used when none is configured, and the revision it is pinned at.
inline const std::string DEFAULT_MODEL = "BAAI/bge-m3";
inline const std::string DEFAULT_REVISION = "5617a9f61b028005a4858fdac845db406aefb181";
// The revision recorded for a model without a pin; only loading and downloading give it a meaning
// (the hub's current revision of the model).
inline const std::string UNPINNED = "unpinned";
// Texts per runtime call when no batch size is configured.
inline constexpr int DEFAULT_BATCH_SIZE = 8;
// Longest input in tokens (special tokens included) that encoding takes: it truncates at this or at
// what the model's position table holds, whichever is smaller (the encoder's token_limit()).
inline constexpr std::size_t MAX_SEQ_LENGTH = 1024;

// How a user installs the embedding model; the tail of INSTALL_HINT, and what other texts quote.
// --semantic makes the offer also for a repository that declined it before.
inline constexpr std::string_view INSTALL_ROUTE =
    "run `tavrin index <path> --semantic` in a terminal and accept the semantic offer, or set "
    "TAVRIN_EMBEDDING_MODEL to a local model directory";
// The message of SemanticExtraMissingError.
extern const std::string INSTALL_HINT;

// The optional semantic support is not installed: the configured model's files are missing (or,
// raised by the semantic index, its vector store is missing). Message INSTALL_HINT.
class SemanticExtraMissingError : public RuntimeError {
 public:
  explicit SemanticExtraMissingError(std::exception_ptr cause = nullptr) : RuntimeError(INSTALL_HINT, cause) {}
  // A message of its own, for a model that no download can install (a local model directory).
  SemanticExtraMissingError(const std::string& message, std::exception_ptr cause) : RuntimeError(message, cause) {}
  const char* type_name() const noexcept override { return "SemanticExtraMissingError"; }
};
// A model's files are present but cannot be used.
TAVRIN_ERROR_KIND(ModelLoadError, RuntimeError);
// A model download failed; nothing was installed.
TAVRIN_ERROR_KIND(DownloadError, RuntimeError);

// The (query prefix, document prefix) pair applied to texts before encoding.
struct Prefixes {
  std::string query_prefix;
  std::string doc_prefix;
  bool operator==(const Prefixes&) const = default;
};

// What identifies a model's vectors: vectors of different identities are never mixed.
struct ModelIdentity {
  std::string model_name;
  std::string revision;
  bool operator==(const ModelIdentity&) const = default;
};

// Known model families: a lower-case key searched for inside the lower-cased model name, and the
// prefixes the family expects. Matching tries longer keys first (equal lengths keep this order).
struct ModelPrefixEntry {
  std::string_view key;
  std::string_view query_prefix;
  std::string_view doc_prefix;
};
inline constexpr ModelPrefixEntry MODEL_PREFIXES[] = {
    {"bge-m3", "", ""},
    {"e5", "query: ", "passage: "},
    {"nomic-embed", "search_query: ", "search_document: "},
};

using Vector = std::vector<float>;

// A loaded model as the embedding model drives it. The native runtime implements it; tests that
// need no real model inject a deterministic one through `EncoderLoader`.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // One unit-length vector per text, in input order. Texts longer than the model's sequence limit
  // are truncated. Safe to call from several threads at once.
  virtual std::vector<Vector> encode(std::span<const std::string> texts) = 0;
  // The full (untruncated) number of token ids of each text, special tokens included, in order.
  virtual std::vector<std::size_t> token_counts(std::span<const std::string> texts) = 0;
  // The most token ids (special tokens included) that encoding takes of one text; it cuts longer
  // texts to this.
  virtual std::size_t token_limit() const { return MAX_SEQ_LENGTH; }
  // Length of every vector.
  virtual std::size_t dimension() const = 0;
};

// What a loader is asked for: the resolved model name and revision (UNPINNED: the hub's current
// revision).
using EncoderLoader = std::function<std::unique_ptr<Encoder>(const ModelIdentity&)>;

// Constructor arguments. An absent `model_name` or an empty one, and an absent `batch_size` or 0,
// leave the choice to the environment and the defaults; a given `revision` or prefix (the empty
// text included) is used unchanged.
struct ModelOptions {
  std::optional<std::string> model_name = std::nullopt;
  std::optional<std::string> revision = std::nullopt;
  std::optional<long long> batch_size = std::nullopt;
  std::optional<std::string> query_prefix = std::nullopt;
  std::optional<std::string> doc_prefix = std::nullopt;
};

class EmbeddingModel {
 public:
  // Resolves the settings; loads nothing. ValueError when TAVRIN_EMBEDDING_BATCH_SIZE is read and
  // is not an integer, or when the resolved batch size is below 1. `loader` replaces the native
  // runtime (tests); empty means the native runtime loading the installed model files.
  explicit EmbeddingModel(ModelOptions options = {}, EncoderLoader loader = {});
  ~EmbeddingModel();
  EmbeddingModel(const EmbeddingModel&) = delete;
  EmbeddingModel& operator=(const EmbeddingModel&) = delete;

  const std::string& model_name() const noexcept { return model_name_; }
  const std::string& revision() const noexcept { return revision_; }
  int batch_size() const noexcept { return batch_size_; }

  // (model_name, revision); never loads the model.
  ModelIdentity identity() const { return {model_name_, revision_}; }
  // The prefixes encoding applies; never loads the model.
  Prefixes prefixes() const { return {query_prefix_, doc_prefix_}; }
  // The advisory for a model with no known prefixes and no prefix setting, else none.
  std::optional<std::string> prefix_warning() const;

  // The document prefix followed by each text, encoded in batches of `batch_size`: one normalised
  // vector per text, in input order. Loads the model first, also for no texts.
  std::vector<Vector> embed_texts(std::span<const std::string> texts);
  // The normalised vector of the query prefix followed by `query`.
  Vector embed_query(std::string_view query);
  // How many texts, document prefix included, tokenise to more ids (special tokens included) than
  // the loaded model's token_limit(): the texts that encoding cuts. 0 for no texts without loading
  // the model.
  std::size_t count_oversized(std::span<const std::string> texts);
  // The number of token ids (special tokens included) of the document prefix followed by `text`,
  // untruncated: what count_oversized compares with token_limit(). Loads the model.
  std::size_t count_tokens(std::string_view text);
  // The loaded model's token limit (loads the model).
  std::size_t token_limit();

  // Whether the model has been loaded (for callers that report it, and tests).
  bool loaded() const;

 private:
  Encoder& load();
  std::vector<Vector> encode(std::span<const std::string> prefixed);

  std::string model_name_;
  std::string revision_;
  int batch_size_ = DEFAULT_BATCH_SIZE;
  std::string query_prefix_;
  std::string doc_prefix_;
  bool unlisted_ = false;
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide shared model, created with no arguments (configured from the environment at
// that moment) by the first call. A construction failure propagates and nothing is kept, so the
// next call tries again.
EmbeddingModel& default_model();

// ---- Model files ----------------------------------------------------------------------------

// TAVRIN_HF_ENDPOINT when set and non-empty, else the public model hub.
std::string hf_endpoint();

// Where the files of a model are read from: a local directory when `model_name` is an absolute
// or explicitly relative path (`/`, `./`, `../`, `~/`) or names an existing directory; otherwise
// the hub id's cache directory `<models_dir>/<org>--<name>/<revision>` under the data directory
// (`models_root` overrides <models_dir>). ValueError when a hub id or revision could not safely
// name a directory (anything but letters, digits, `.`, `_`, `-` and one `/` in the id).
std::filesystem::path model_dir(const ModelIdentity& identity,
                                const std::optional<std::filesystem::path>& models_root = std::nullopt);

// Whether the configured model's files are present, so that encoding can load without a download
// ("semantic support is installed"). Never throws for a name it cannot use: that is not installed.
bool model_installed(const ModelIdentity& identity,
                     const std::optional<std::filesystem::path>& models_root = std::nullopt);

// Whether the model is named by a local directory (see model_dir) rather than a hub id: such a model
// is never downloaded.
bool is_local_model(const ModelIdentity& identity);

// What is wrong with a local model directory whose files are missing: "does not exist", or "holds
// no embedding model (config.json with model.safetensors or pytorch_model.bin)". Absent for a hub
// id and for a directory that holds the files.
std::optional<std::string> local_model_problem(const ModelIdentity& identity);

struct DownloadOptions {
  // Base address of the hub; absent means hf_endpoint().
  std::optional<std::string> endpoint = std::nullopt;
  // Overrides the models directory of the data directory.
  std::optional<std::filesystem::path> models_root = std::nullopt;
  // Seconds without progress before a transfer is abandoned.
  long stall_timeout_seconds = 60;
  // Called with each file name as its transfer starts (for a progress line); may be empty.
  std::function<void(const std::string& file)> on_file = {};
  // Called as bytes of a file arrive: bytes received so far and the file's size (0 when the hub
  // does not say); may be empty.
  std::function<void(const std::string& file, std::uint64_t done, std::uint64_t total)> on_progress = {};
};

// Fetches the files of one model revision from the hub (`<endpoint>/<model>/resolve/<revision>/<file>`,
// "main" for UNPINNED), checks the SHA-256 the hub publishes for large files, and installs them at
// model_dir(identity) through a temporary directory renamed into place: a failed or interrupted
// download leaves nothing installed. A model already installed is left as it is. Returns the
// model's directory. DownloadError on failure; ValueError for a local directory or a name that
// cannot be a hub id.
std::filesystem::path download_model(const ModelIdentity& identity, const DownloadOptions& options = {});

}  // namespace tavrin::embeddings
