#include "tavrin/semantic/search.h"

#include <algorithm>
#include <tuple>

#include "tavrin/chunker/chunker.h"
#include "tavrin/common/lru_cache.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/name_finder.h"
#include "tavrin/search/search.h"
#include "tavrin/semantic/query_shaping.h"
#include "tavrin/semantic/stage.h"

namespace tavrin::semantic {

namespace {

using json::Json;

// The model setup a query model is built for: everything of a table identity but the content
// format, which changes the stored text and not how a query is encoded.
using ModelSetup = std::tuple<std::string, std::string, std::string, std::string>;

struct ModelSetupHash {
  size_t operator()(const ModelSetup& s) const noexcept {
    size_t h = 0;
    const auto mix = [&](const std::string& v) { h = h * 1000003u ^ std::hash<std::string>{}(v); };
    mix(std::get<0>(s));
    mix(std::get<1>(s));
    mix(std::get<2>(s));
    mix(std::get<3>(s));
    return h;
  }
};

LruCache<ModelSetup, std::shared_ptr<embeddings::EmbeddingModel>, ModelSetupHash>& query_models() {
  static LruCache<ModelSetup, std::shared_ptr<embeddings::EmbeddingModel>, ModelSetupHash> cache(
      detail::QUERY_MODEL_CACHE_SIZE);
  return cache;
}

std::vector<VectorRow> vector_leg(SemanticStore& store, std::string_view slug, embeddings::EmbeddingModel& model,
                                  std::string_view query) {
  const embeddings::Vector vector = model.embed_query(query);
  std::vector<VectorRow> rows;
  std::vector<SearchHit> hits = store.search(slug, vector, static_cast<int64_t>(VECTOR_TOP_K));
  rows.reserve(hits.size());
  for (SearchHit& hit : hits) {
    Row& row = hit.row;
    rows.push_back(VectorRow{.file_path = std::move(row.file_path),
                             .start_line = row.start_line,
                             .end_line = row.end_line,
                             .symbol_name = std::move(row.symbol_name),
                             .content = std::move(row.content)});
  }
  return rows;
}

std::vector<name_finder::SymbolHit> symbol_leg(std::string_view query, sqlite::Connection* scip_conn) {
  if (scip_conn == nullptr) return {};
  try {
    return name_finder::search_symbols(scip_conn, query);
  } catch (const std::exception&) {
    // The symbol signal is optional: a snapshot without SCIP tables, or any failure reading it,
    // leaves the leg out without a word.
    return {};
  }
}

// A limit below 0 is refused with the range that is accepted, rather than read as a count of
// results to drop from the end of the ranking.
void check_limit(int64_t limit) {
  if (limit >= 0) return;
  throw ValueError("limit must be 0 or more, got " + std::to_string(limit) + ": it is how many of the best results " +
                   "are kept (0 keeps none, and no search has more than " +
                   std::to_string(VECTOR_TOP_K + ZOEKT_TOP_K + name_finder::SYMBOL_TOP_K) + ")");
}

Json result_object(const FusedHit& hit) {
  Json out = Json::object();
  out["repo"] = hit.repo;
  out["filePath"] = hit.file_path;
  out["startLine"] = hit.start_line;
  out["endLine"] = hit.end_line;
  out["symbolName"] = hit.symbol_name && !hit.symbol_name->empty() ? Json(*hit.symbol_name) : Json(nullptr);
  out["content"] = hit.content;
  out["score"] = hit.score;
  out["sources"] = hit.sources;
  return out;
}

}  // namespace

std::shared_ptr<embeddings::EmbeddingModel> query_model_for(const TableIdentity& identity) {
  const ModelSetup setup{identity.model_name, identity.model_revision, identity.query_prefix, identity.doc_prefix};
  if (auto kept = query_models().get(setup)) return *kept;
  auto model = std::make_shared<embeddings::EmbeddingModel>(embeddings::ModelOptions{
      .model_name = identity.model_name,
      .revision = identity.model_revision,
      .query_prefix = identity.query_prefix,
      .doc_prefix = identity.doc_prefix,
  });
  // Two searches that build the same setup at once keep the first one stored.
  return query_models().emplace(setup, std::move(model));
}

namespace detail {

// zoekt's lines of exactly this repository (matches of file names left out): the query is scoped to the slug and lines of any other
// repository are dropped before the first ZOEKT_TOP_K are taken, so that `api` never receives lines
// of `api-gateway`. A question shaped into an OR-group of its words is ranked by zoekt's BM25
// scoring: the default scoring favours symbol definitions and repeated matches of any one word, so
// a file defining `check` outranks the file that holds the question's rarer words. Code-shaped
// queries keep the default scoring, made for them.
std::vector<search::ZoektHit> lexical_leg(std::string_view slug, std::string_view query, const SearchOptions& options) {
  if (!options.zoekt_base_url) return {};
  const std::string shaped = zoekt_lexical_query(query);
  // An OR-group always differs from its question: a question holding a parenthesis is never shaped.
  const bool or_group = shaped != query;
  std::vector<search::ZoektHit> hits;
  try {
    hits = search::search_repo(*options.zoekt_base_url, slug, shaped,
                               {.client = options.zoekt_client,
                                .bm25_scoring = or_group,
                                .keep_file = options.zoekt_keep_file})
               .hits;
  } catch (const search::ZoektUnavailableError&) {
    return {};
  }
  // A match of a file's name points at no line, so it has no place among lines and chunks.
  std::erase_if(hits, [](const search::ZoektHit& hit) { return hit.file_name; });
  if (hits.size() > ZOEKT_TOP_K) hits.resize(ZOEKT_TOP_K);
  return hits;
}

std::string mismatch_text(const TableIdentity& c, const TableIdentity& s, std::string_view slug,
                          const std::optional<std::string>& missing_model_hint) {
  std::string out = "configured embedding model ";
  out += c.model_name + "@" + c.model_revision;
  out += " (prefixes " + text::quote_literal(c.query_prefix) + "/" + text::quote_literal(c.doc_prefix);
  out += ", content format " + std::to_string(c.content_format) + ") differs from the index's ";
  out += s.model_name + "@" + s.model_revision;
  out += " (prefixes " + text::quote_literal(s.query_prefix) + "/" + text::quote_literal(s.doc_prefix);
  out += ", content format " + std::to_string(s.content_format);
  out += "); queried with the index's \u2014 ";
  if (missing_model_hint) {
    out += "the configured model is not installed, so no index run can migrate the table (" + *missing_model_hint +
           ")";
  } else {
    out += "run tavrin reindex ";
    out += slug;
    out += " to migrate";
  }
  return out;
}

}  // namespace detail

Json semantic_search(std::string_view slug, std::string_view query, int64_t limit, const SearchOptions& options) {
  check_limit(limit);
  if (!name_finder::has_searchable_words(query)) throw NoSearchableWordsError();
  SemanticStore store(config::lancedb_dir(options.root));
  const std::optional<TableIdentity> stored = store.table_identity(slug);
  embeddings::EmbeddingModel& configured = options.model ? *options.model : embeddings::default_model();
  // What an index run needs to build or migrate the table: the configured model's files.
  const auto missing_model_hint = [&]() -> std::optional<std::string> {
    if (embeddings::model_installed(configured.identity())) return std::nullopt;
    return embeddings::missing_model_hint(configured.identity());
  };
  if (!stored) throw NoSemanticIndexError(std::string(slug), missing_model_hint());

  const TableIdentity wanted = identity_of(configured);
  std::string warning;
  std::shared_ptr<embeddings::EmbeddingModel> table_model;  // kept alive for this search
  embeddings::EmbeddingModel* query_model = &configured;
  if (wanted != *stored) {
    warning = detail::mismatch_text(wanted, *stored, slug, missing_model_hint());
    table_model = options.query_model_factory ? options.query_model_factory(*stored) : query_model_for(*stored);
    query_model = table_model.get();
  }

  const std::vector<VectorRow> rows = vector_leg(store, slug, *query_model, query);
  const std::vector<search::ZoektHit> lines = detail::lexical_leg(slug, query, options);
  const std::vector<name_finder::SymbolHit> definitions = symbol_leg(query, options.scip_conn);
  const std::vector<FusedHit> fused = reciprocal_rank_fusion(slug, rows, lines, definitions);

  Json out = Json::object();
  out["query"] = std::string(query);
  Json results = Json::array();
  const size_t kept = std::min(fused.size(), static_cast<size_t>(limit));
  for (size_t i = 0; i < kept; ++i) results.push_back(result_object(fused[i]));
  out["results"] = std::move(results);
  out["total"] = kept;
  if (std::optional<std::string> note = query_model->prefix_warning(); note && !note->empty())
    warning = warning.empty() ? *note : warning + "; " + *note;
  if (!warning.empty()) out["warning"] = warning;
  return out;
}

}  // namespace tavrin::semantic
