#pragma once
// The search, graph and index tools: searchCode (lexical search through the shared zoekt web
// server), blastRadius (dependents in the package graph) and indexRepo (a detached `tavrin index`
// run), over the process-wide services of services.h. Like every tool, each is a plain function
// returning the answer object; the dashboard calls them directly too. A failure of the services a
// tool calls becomes the plain error object {"error": <message>}.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/common/json.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/server/mcp.h"

namespace tavrin::server {

using json::Json;

// The tool descriptions clients see.
extern const char* const INDEX_REPO_DESCRIPTION;
extern const char* const SEARCH_CODE_DESCRIPTION;
extern const char* const BLAST_RADIUS_DESCRIPTION;
extern const char* const SEMANTIC_SEARCH_DESCRIPTION;

// The base URL of a healthy zoekt web server (starting one when needed), or absent on any failure.
std::optional<std::string> zoekt_base_url_or_none();

// Tool searchCode. `repo` given and not empty: the search is limited to that repository (its hits
// only); otherwise it spans every indexed repository. Keys: query, hits [{repo, path, lineNumber,
// lineText}, or {repo, path, fileNameMatch: true} for a match of the file's name], totalMatches,
// fileCount, returned, truncated, indexedAt, then when they apply: unsearchedRepos (a search of
// every repository that left some out), incomplete (why matches may be missing that the counts do
// not show: truncated is then true as well) and hint (a query that found nothing while it holds
// regular-expression characters: how to search for them as written). Answers come from the
// published snapshot's shard set only, and a search during which a repository was republished is
// made again. A blank query answers the plain error object. A search that ran answers prepared (a
// few hundred hits are written out directly); a failure answers the plain error object.
mcp::Answer search_code(const std::string& query, const std::optional<std::string>& repo);

// The query service's read-only connection to the repository's published snapshot (owned by its
// connection cache), or null when nothing is published or anything fails.
sqlite::ConnectionPtr scip_conn_or_none(const std::string& repo);

// Tool semanticSearch: semantic::semantic_search over the repository's vector table, with the
// shared zoekt web server (started when needed) and the published snapshot as its optional lexical
// and symbol signals, each left out when unavailable. `limit` is passed on unchanged (a negative
// one is refused there). A damaged snapshot or shard of the repository (conductor::published_damage)
// is named in the answer's warning with its reindex. Any failure answers the plain error object.
Json semantic_search_tool(const std::string& repo, const std::string& query, int64_t limit);

// Tool blastRadius. Keys: repo, symbolOrPackage, dependents [{repo, package, hops}].
Json blast_radius_tool(const std::string& repo, const std::string& symbol_or_package);

// Tool indexRepo: spawn_index, with any failure as the plain error object.
Json index_repo_tool(const std::string& path, bool semantic, const std::optional<bool>& scip);

// Starts `tavrin index <resolved path> --slug <slug> [--no-semantic] [--scip|--no-scip]` detached
// (new session, standard input and output on /dev/null, standard error appended to the index log,
// TAVRIN_DATA_DIR set to the data directory) after writing the launch record, unless a run of the
// slug is already in flight. Answers:
//   started      repo, path, status "indexing", state "starting", pid, log[, reindex true]
//   lock held    repo, path, status "indexing", state "running", pid (or null), log, alreadyRunning true
//   own child    repo, path, status "indexing", state "starting", pid, log, alreadyRunning true
//   no indexer   error, recovery "sh setup.sh --only zoekt" (zoekt-git-index not on PATH)
// Every other failed check throws.
Json spawn_index(const std::string& path, bool semantic, const std::optional<bool>& scip);

// The `tavrin` program: beside this process's executable, else on PATH; RuntimeError otherwise.
std::filesystem::path tavrin_bin();

}  // namespace tavrin::server
