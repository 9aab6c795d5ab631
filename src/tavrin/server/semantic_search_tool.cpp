// Tool semanticSearch, over the hybrid search of the semantic module.
#include "tavrin/semantic/search.h"
#include "tavrin/server/error_payloads.h"
#include "tavrin/server/search_shards.h"
#include "tavrin/server/search_tools.h"
#include "tavrin/server/services.h"

namespace tavrin::server {

const char* const SEMANTIC_SEARCH_DESCRIPTION =
    "Natural-language code search over `repo`: embeds `query`, retrieves\n"
    "top vector matches from the repo's semantic index, and fuses them with Zoekt lexical hits and SCIP "
    "symbol-definition matches (when a SCIP index exists) via reciprocal rank fusion. `sources` on each result "
    "names which signal(s) contributed; a symbol-only hit carries `content=\"\"` (SCIP stores no source text) "
    "with `symbolName` set to the definition's dotted path. Requires the repo to have been indexed with "
    "semantic support (the embedding model) installed.";

namespace {

// A damaged snapshot or shard takes the symbol or lexical leg away, and the answer comes from what
// is left: its warning names the damage and the reindex, as every status of the repository does.
void add_damage_warning(Json& answer, const std::string& slug) {
  const std::optional<status::PublishedDamage> damage = published_damage_of(slug);
  if (!damage) return;
  const std::string text = damage->status_text();
  const std::string earlier = answer.value("warning", "");
  answer["warning"] = earlier.empty() ? text : earlier + "; " + text;
}

}  // namespace

sqlite::ConnectionPtr scip_conn_or_none(const std::string& repo) {
  try {
    return service().connection(repo);
  } catch (const std::exception&) {
    return nullptr;
  }
}

Json semantic_search_tool(const std::string& repo, const std::string& query, int64_t limit) {
  try {
    const std::string slug = resolve_repo(repo);
    const std::optional<std::string> zoekt_url = zoekt_base_url_or_none();
    const sqlite::ConnectionPtr snapshot = scip_conn_or_none(slug);
    const ZoektClientLease client;
    Json answer = semantic::semantic_search(slug, query, limit,
                                            {.zoekt_base_url = zoekt_url,
                                             .zoekt_client = client.get(),
                                             .zoekt_keep_file = published_files_only(),
                                             .scip_conn = snapshot.get()});
    add_damage_warning(answer, slug);
    return answer;
  } catch (const UnknownRepoError& e) {
    return error_payload("", e);
  } catch (const std::exception& e) {
    return Json{{"error", describe(e)}};
  }
}

}  // namespace tavrin::server
