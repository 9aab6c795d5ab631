#pragma once
// Hybrid semantic search over one repository: the query is embedded with the model identity of the
// repository's vector table, the nearest chunks are taken, zoekt's matching lines and the
// snapshot's symbol definitions are added where the caller can supply them, and the three legs are
// fused by reciprocal rank fusion (fusion.h) into one answer object.
//
// The vector leg is required: no table (or an empty one) is NoSemanticIndexError, and failures of
// the vector store and of the embedding model pass through. The lexical and symbol legs are
// optional and fail soft: zoekt unavailable (ZoektUnavailableError) or any failure of the symbol
// search leaves that leg empty, and nothing in the answer says so.
//
// Threads: a search keeps nothing of its own between calls and takes no lock; it shares the
// process-wide default embedding model, the models kept for tables built by another model (see
// below) and the caller's snapshot connection, which it only reads and never closes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/json.h"
#include "tavrin/embeddings/embeddings.h"
#include "tavrin/name_finder.h"
#include "tavrin/semantic/fusion.h"
#include "tavrin/semantic/store.h"

namespace tavrin::sqlite {
class Connection;
}
namespace tavrin::search {
class HttpClient;
}

namespace tavrin::semantic {

// Nearest rows the vector leg takes, whatever the limit.
inline constexpr size_t VECTOR_TOP_K = 30;
// zoekt lines the lexical leg keeps, the first ones in zoekt's order.
inline constexpr size_t ZOEKT_TOP_K = 30;

// Builds the model that encodes queries for a table whose identity differs from the configured
// model's: the table's model name and revision with its prefixes.
using QueryModelFactory = std::function<std::shared_ptr<embeddings::EmbeddingModel>(const TableIdentity&)>;

struct SearchOptions {
  // The data-directory override for the vector-store directory; absent: the default data directory.
  std::optional<std::filesystem::path> root = std::nullopt;
  // A running zoekt web server; absent: no lexical leg.
  std::optional<std::string> zoekt_base_url = std::nullopt;
  // The HTTP client for zoekt (a kept connection); null: a fresh one for this search.
  search::HttpClient* zoekt_client = nullptr;
  // Which of zoekt's files the lexical leg may use (search::RequestOptions::keep_file); null: all.
  std::function<bool(std::string_view repo, std::string_view commit)> zoekt_keep_file = nullptr;
  // The configured model; null: embeddings::default_model().
  embeddings::EmbeddingModel* model = nullptr;
  // A read-only connection to the repository's published snapshot; null: no symbol leg.
  sqlite::Connection* scip_conn = nullptr;
  // Empty: query_model_for (the process's kept models, loaded from installed files only).
  QueryModelFactory query_model_factory = {};
};

// The answer object, keys in this order:
//   query    the query as given
//   results  [{repo, filePath, startLine, endLine, symbolName (null when none or ""), content,
//             score, sources}], highest score first, the first `limit` of the fused list
//   total    the number of results
//   warning  only when there is one: the identity mismatch and/or the model's prefix advisory
// When the table was built by another model setup (any of the five identity fields differs), the
// query is encoded as the table's vectors were, with a model of the table's identity, and the
// mismatch is reported in `warning`.
// A negative `limit` is a ValueError that gives the accepted range, before anything is read.
// A query with nothing to search for (blank, or stop words and punctuation alone:
// name_finder::has_searchable_words) is NoSearchableWordsError, before anything is read, rather
// than the chunks nearest to an empty question.
json::Json semantic_search(std::string_view slug, std::string_view query, int64_t limit = 10,
                           const SearchOptions& options = {});

// Message name_finder::NO_SEARCHABLE_WORDS.
class NoSearchableWordsError : public ValueError {
 public:
  NoSearchableWordsError() : ValueError(std::string(name_finder::NO_SEARCHABLE_WORDS)) {}
  const char* type_name() const noexcept override { return "NoSearchableWordsError"; }
};

// The process's model for a table identity: built once per model setup (name, revision and both
// prefixes) and kept beside the default model, so that a repository indexed by another model does
// not pay a model load on every search. The model reads installed files only: a model that is not
// installed fails its first encoding with SemanticExtraMissingError and is never downloaded.
std::shared_ptr<embeddings::EmbeddingModel> query_model_for(const TableIdentity& identity);

namespace detail {
// The lexical leg alone: zoekt's first ZOEKT_TOP_K lines of exactly `slug` for the question, as
// semantic_search gathers them (empty without a base URL or when zoekt is unavailable).
std::vector<search::ZoektHit> lexical_leg(std::string_view slug, std::string_view query, const SearchOptions& options);
// How many models query_model_for keeps (least recently used dropped first).
inline constexpr size_t QUERY_MODEL_CACHE_SIZE = 4;
// The warning for a configured identity `configured` that differs from the table's `stored`. An index
// run migrates the table only with the configured model installed: `missing_model_hint` (absent
// when it is installed) says how to install it instead.
std::string mismatch_text(const TableIdentity& configured, const TableIdentity& stored, std::string_view slug,
                          const std::optional<std::string>& missing_model_hint = std::nullopt);
}  // namespace detail

}  // namespace tavrin::semantic
