#include "tavrin/dashboard/combined_search.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "tavrin/common/errors.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/text.h"
#include "tavrin/dashboard/gate.h"
#include "tavrin/dashboard/tools.h"
#include "tavrin/name_finder.h"
#include "tavrin/query/query.h"
#include "tavrin/search/search.h"
#include "tavrin/server/search_shards.h"
#include "tavrin/server/services.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace tavrin::dashboard {

namespace {

inline constexpr int SEMANTIC_LIMIT = 10;

// zoekt's matching lines. Scoped to one repository, the query is limited to it and hits of any
// other repository are dropped, so a slug that is a prefix of another never leaks its neighbour's
// lines.
Json lexical_part(const std::optional<std::string>& repo, const std::string& q) {
  const std::string base_url = server::zoekt().ensure_running();
  server::ZoektClientLease client;
  const search::RequestOptions options{.client = client.get(), .keep_file = server::published_files_only()};
  const search::ZoektSearchResult result =
      repo ? search::search_repo(base_url, *repo, q, options) : search::search_zoekt(base_url, q, options);
  Json hits = Json::array();
  for (const search::ZoektHit& hit : result.hits) {
    Json entry = Json::object();
    entry["repo"] = hit.repo;
    entry["path"] = hit.path;
    // A match of the file's name has no line to point at, as searchCode says too.
    if (hit.file_name) {
      entry["fileNameMatch"] = true;
    } else {
      entry["lineNumber"] = hit.line_number;
      entry["lineText"] = hit.line_text;
    }
    hits.push_back(std::move(entry));
  }
  Json lexical = Json::object();
  lexical["hits"] = std::move(hits);
  lexical["total"] = result.total_matches;
  lexical["truncated"] = result.total_matches > static_cast<int64_t>(result.hits.size());
  return lexical;
}

// The hybrid search through the server's semanticSearch tool, on the semantic worker. The tool
// answers its failures as {"error": text}; those become this part's error.
Json semantic_part(const std::string& repo, const std::string& q) {
  const server::mcp::Tool* tool = detail::find_server_tool("semanticSearch");
  if (!tool) throw RuntimeError("semantic search is not available in this build");
  Json arguments = Json::object();
  arguments["repo"] = repo;
  arguments["query"] = q;
  arguments["limit"] = SEMANTIC_LIMIT;
  Json result = guarded_semantic(
      [tool, arguments = std::move(arguments)] { return detail::call_tool(*tool, arguments); });
  if (auto error = result.find("error"); error != result.end()) {
    throw RuntimeError(error->is_string() ? error->get<std::string>() : error->dump());
  }
  return result;
}

// The symbols of the repository's published snapshot that match the query, or null with the reason
// when that snapshot holds no SCIP symbols (nothing published, a snapshot that cannot be read, or one
// built without SCIP data, which says why).
struct SymbolsPart {
  Json symbols;
  std::optional<std::string> reason;
};

SymbolsPart symbols_part(const std::string& repo, const std::string& q) {
  sqlite::ConnectionPtr conn;
  try {
    conn = server::service().connection(repo);
  } catch (const std::exception& e) {
    return {nullptr, describe(e)};
  }
  if (!conn) return {nullptr, "nothing is published for " + repo + " yet"};
  if (!snapshot_builder::detail::has_table(*conn, "global_symbols")) {
    const std::string state = snapshot_builder::read_snapshot_facts(*conn).scip_state;
    return {nullptr, "the published snapshot has no SCIP data: " + query::no_scip_data_cause(state)};
  }
  Json symbols = Json::array();
  for (const name_finder::SymbolHit& hit : name_finder::search_symbols(conn.get(), q)) {
    Json entry = Json::object();
    entry["path"] = hit.file_path;
    entry["startLine"] = hit.start_line;
    entry["endLine"] = hit.end_line;
    entry["name"] = hit.dotted_path;
    entry["kind"] = std::string(symbols::to_string(hit.kind));
    symbols.push_back(std::move(entry));
  }
  return {std::move(symbols), std::nullopt};
}

// Runs one part; its failure text goes under `error_key` of `errors`.
template <class Part>
void run_part(Json& answer, const char* key, Json& errors, const char* error_key, Part&& part) {
  try {
    answer[key] = part();
  } catch (const std::exception& e) {
    answer[key] = nullptr;
    errors[error_key] = describe(e);
  }
}

}  // namespace

Reply combined_search(const Query& query, const Json&) {
  const std::string q = text::strip(query.first("q").value_or(""));
  if (q.empty()) throw DashboardError(400, "query parameter 'q' is required");
  const std::optional<std::string> repo = query.first("repo");

  Json answer = Json::object();
  answer["query"] = q;
  answer["repo"] = repo ? Json(*repo) : Json(nullptr);
  answer["scoped"] = repo.has_value();
  answer["lexical"] = nullptr;
  answer["semantic"] = nullptr;
  answer["symbols"] = nullptr;
  Json errors = Json::object();

  const auto start = std::chrono::steady_clock::now();
  run_part(answer, "lexical", errors, "lexicalError", [&] { return lexical_part(repo, q); });
  if (repo) {
    run_part(answer, "semantic", errors, "semanticError", [&] { return semantic_part(*repo, q); });
    run_part(answer, "symbols", errors, "symbolsError", [&] {
      SymbolsPart part = symbols_part(*repo, q);
      if (part.reason) answer["symbolsReason"] = *part.reason;
      return std::move(part.symbols);
    });
  }
  for (auto& [key, value] : errors.items()) answer[key] = std::move(value);
  answer["elapsedMs"] = detail::elapsed_ms_since(start);
  return {200, std::move(answer)};
}

}  // namespace tavrin::dashboard
