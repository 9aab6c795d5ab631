#include "tavrin/server/search_tools.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "tavrin/common/fileio.h"
#include "tavrin/common/process.h"
#include "tavrin/common/text.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"
#include "tavrin/jobs.h"
#include "tavrin/name_finder.h"
#include "tavrin/registry.h"
#include "tavrin/server/error_payloads.h"
#include "tavrin/server/published_search.h"
#include "tavrin/server/search_shards.h"
#include "tavrin/server/services.h"

namespace tavrin::server {

namespace fs = std::filesystem;

const char* const INDEX_REPO_DESCRIPTION =
    "Build an index for the git repository at `path`, so the other tools\n"
    "have something to read.\n"
    "\n"
    "Takes a filesystem `path` rather than a `repo` slug -- deliberately the only tool that does. Slug "
    "derivation is one-way, so the server cannot turn a slug into a path for a repo it has never indexed; "
    "`path` is exactly what the caller knows and the registry lacks. The returned `repo` is the slug every "
    "other tool accepts.\n"
    "\n"
    "Returns immediately with `state: \"starting\"`; the index runs in a detached child. Poll "
    "`getIndexStatus` while its `indexing.state` is `starting` or `running`: the run has ended when the "
    "`indexing` block is gone (`status` then says how it went) or its state is terminal (`failed-at-startup`, "
    "`abandoned`) -- the loop always terminates. Do not stop at `indexed: true`: during a re-index the previous "
    "index stays published, so `indexed` is true from the start.\n"
    "\n"
    "`semantic` defaults to false: the semantic stage loads embedding weights (a multi-gigabyte download on "
    "first use), which is not something a single tool call should trigger implicitly. `scip` left out (or "
    "null) leaves the repo's persisted SCIP choice alone.";

const char* const SEARCH_CODE_DESCRIPTION =
    "Lexical code search via an embedded Zoekt index (lazy-started on\n"
    "first call). `repo`, if given, is "
    "applied as a Zoekt `r:` query filter scoping results to that one indexed repo; omitted, results span "
    "every indexed repo. Results answer over the last published index snapshot, not the working tree — "
    "`indexedAt` says when that was. Zoekt query syntax is live: `sym:`, `file:`, `lang:`, `case:` filters, "
    "`-term` negation, quoted phrases, and `(a or b)` grouping; `sym:` needs universal-ctags installed at "
    "index time. `truncated` is true when zoekt found more matches than the returned cap, and when the answer may "
    "have missed some (`incomplete` then says why). A query that finds nothing while it holds characters a "
    "regular expression gives a meaning to carries a `hint` with the query escaped.";

const char* const BLAST_RADIUS_DESCRIPTION =
    "2-hop bounded BFS over the package dependency graph: every other\n"
    "indexed repo whose package directly "
    "(1 hop) or transitively through one intermediary (2 hops) depends on `symbol_or_package` as registered "
    "for `repo` (built by `tavrin index`, e.g. `\"npm:@scope/name\"`; Python package names match as the "
    "packaging standard normalises them, so `flask` finds `Flask`). A package the repo does not have is an "
    "error listing its packages (`knownPackages`). The graph has no per-node timestamp, so `freshness` is "
    "always `unknown` here — an honest limitation, not a bug.";

namespace {

// The plain error object; a repository argument that names no repository keeps its structured
// shape (the registered slugs), and a damaged snapshot of `repo` is named with its recovery, as
// every tool answers them.
Json plain_error(const std::exception& e, std::string_view repo = "") {
  if (dynamic_cast<const UnknownRepoError*>(&e) != nullptr) return error_payload("", e);
  if (dynamic_cast<const DatabaseError*>(&e) != nullptr && !repo.empty()) return error_payload(repo, e);
  return Json{{"error", describe(e)}};
}

// The error of a search whose shards cannot be served, with the capability error's keys.
Json shard_error(const std::string& repo, const ShardProblem& problem) {
  Json payload = Json::object();
  payload["error"] = "searchCode is unavailable for " + repo + ": " + problem.reason;
  payload["requiredCapability"] = "searchCode";
  payload["reason"] = problem.reason;
  payload["recovery"] = shard_recovery(repo, problem);
  return payload;
}

// How often a search is made when the repository is republished while it runs.
constexpr int SEARCH_ATTEMPTS = 3;
constexpr std::string_view REPUBLISHED_DURING_SEARCH =
    "the repository was republished while it was searched, again on every try: matches of the snapshot published "
    "now may be missing, and the counts are those of the matches seen \u2014 search again";
constexpr std::string_view ANOTHER_SHARD_SET =
    "zoekt held another shard set of the repository beside the published one (an index run between moving its "
    "shards in and retiring the old ones) and cut its answer before every match was seen: more matches may exist "
    "than the counts say \u2014 search again in a few seconds";

// The registered slugs, or none when the registry cannot be read.
std::vector<std::string> registered_slugs_or_none() {
  try {
    return registered_slugs();
  } catch (const std::exception&) {
    return {};
  }
}

// zoekt's words for a query term that is not a valid regular expression.
constexpr std::string_view REGEXP_REJECTION = "zoekt rejected the query: error parsing regexp";

// `query` with the characters a regular expression gives a meaning to escaped, so that each is
// searched for as itself: one backslash in a bare term, two inside quotes (zoekt reads a quoted
// phrase's own escapes first). A backslash already there is kept with what it escapes.
std::string escaped_query(std::string_view query) {
  constexpr std::string_view SPECIAL = ".+*?()|[]{}^$";
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < query.size(); ++i) {
    const char ch = query[i];
    if (ch == '"') quoted = !quoted;
    if (ch == '\\' && i + 1 < query.size()) {
      out.push_back(ch);
      out.push_back(query[++i]);
      continue;
    }
    if (SPECIAL.find(ch) != std::string_view::npos) out += quoted ? "\\\\" : "\\";
    out.push_back(ch);
  }
  return out;
}

// How to search for `query` as written: quoting alone does not help, a quoted phrase is a regular
// expression too.
std::string regexp_hint(std::string_view query) {
  return "search terms, quoted phrases included, are regular expressions: escape the characters "
         ". + * ? ( ) | [ ] { } ^ $ with a backslash (two inside quotes) to search for them as written, e.g. " +
         escaped_query(query);
}

// A query zoekt cannot read as regular expressions: its error, and how to search for the text as
// written.
Json rejected_regexp_error(std::string_view query, const std::exception& e) {
  return Json{{"error", describe(e) + " \u2014 " + regexp_hint(query)}};
}

// The hint of a query that found nothing while it holds characters a regular expression gives a
// meaning to (a pasted signature's parentheses group, they match none): absent otherwise.
std::optional<std::string> no_match_hint(std::string_view query, const search::ZoektSearchResult& result) {
  if (!result.hits.empty() || result.total_matches != 0 || escaped_query(query) == query) return std::nullopt;
  return regexp_hint(query);
}

// A repository that an unscoped search could not search: which and why, with the recovery.
Json unsearched_entry(const std::string& slug, const std::string& reason, const std::string& recovery) {
  Json entry = Json::object();
  entry["repo"] = slug;
  entry["reason"] = reason;
  entry["recovery"] = recovery;
  return entry;
}

// Those of the registered `slugs` whose published shards an unscoped search cannot serve (damaged,
// not loaded, or a snapshot that cannot be read), in slug order: their hits are missing from its
// answer. Failures of the web server pass on.
Json unsearched_repositories(const std::vector<std::string>& slugs, const std::string& url,
                             search::HttpClient* client) {
  Json out = Json::array();
  for (const std::string& slug : slugs) {
    try {
      const std::optional<ShardProblem> problem =
          search_shard_problem(slug, {.server = [&] { return std::optional(url); }, .client = client, .wait_for_load = true});
      if (problem) out.push_back(unsearched_entry(slug, problem->reason, shard_recovery(slug, *problem)));
    } catch (const search::ZoektUnavailableError&) {
      throw;
    } catch (const std::exception& e) {
      const Json error = error_payload(slug, e);
      out.push_back(unsearched_entry(slug, error.value("error", std::string(e.what())), error.value("recovery", "")));
    }
  }
  return out;
}

const char* const MISSING_INDEXER = "zoekt-git-index was not found on PATH; a first index cannot be built without it";
const char* const MISSING_INDEXER_RECOVERY = "sh setup.sh --only zoekt";

// "~" and "~/..." name the home directory; then resolved as the index run resolves a repository
// path (absolute, symbolic links and ".." resolved as far as the path exists).
fs::path resolve_path(const std::string& path) {
  fileio::refuse_nul(path);
  fs::path p(path);
  if (path == "~" || path.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (home && *home) p = fs::path(home) / (path.size() > 2 ? path.substr(2) : std::string());
  }
  return conductor::detail::resolve_path(p);
}

Json run_object(const std::string& slug, const fs::path& path, const std::string& state,
                const std::optional<int64_t>& pid, const fs::path& log) {
  Json out = Json::object();
  out["repo"] = slug;
  out["path"] = path.string();
  out["status"] = "indexing";
  out["state"] = state;
  out["pid"] = pid ? Json(*pid) : Json(nullptr);
  out["log"] = log.string();
  return out;
}

}  // namespace

std::optional<std::string> zoekt_base_url_or_none() {
  try {
    return zoekt().ensure_running();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

mcp::Answer search_code(const std::string& query, const std::optional<std::string>& repo) {
  if (text::strip(query).empty()) return plain_error(ValueError(std::string(name_finder::NO_SEARCHABLE_WORDS)));
  const bool scoped = repo && !repo->empty();
  std::string slug;
  search::ZoektSearchResult result;
  std::optional<ShardProblem> shard_problem;
  Json unsearched = Json::array();
  bool republished = false;
  // Answers only from the published snapshot's shards: one that the web server could not load is
  // an error naming it (a search of every repository names those it left out), never a silently
  // shorter answer. The snapshots are read before the load check and again after the search: a
  // publication in between may have changed the shards the web server answered from, and the
  // search is made again.
  const auto search_at = [&](const std::string& url) {
    for (int attempt = 1;; ++attempt) {
      const ZoektClientLease client;
      // A registry that cannot be read names no repository.
      const std::vector<std::string> slugs = scoped ? std::vector<std::string>{slug} : registered_slugs_or_none();
      const PublishedSearch published(slugs);
      if (scoped) {
        shard_problem = search_shard_problem(
            slug, {.server = [&] { return std::optional(url); }, .client = client.get(), .wait_for_load = true});
        if (shard_problem) return;
      } else {
        unsearched = unsearched_repositories(slugs, url, client.get());
      }
      // A repository left out gives no hits at all, rather than some from shards it cannot vouch for.
      std::set<std::string, std::less<>> left_out;
      for (const Json& entry : unsearched) left_out.insert(entry.at("repo").get<std::string>());
      const search::RequestOptions options{
          .client = client.get(),
          .keep_file = [keep = published.keep_file(), left_out](std::string_view repo, std::string_view commit) {
            return !left_out.contains(repo) && keep(repo, commit);
          }};
      result = scoped ? search::search_repo(url, slug, query, options) : search::search_zoekt(url, query, options);
      republished = published.republished();
      if (!republished || attempt == SEARCH_ATTEMPTS) return;
    }
  };
  try {
    if (scoped) slug = resolve_repo(*repo);
    try {
      search_at(zoekt().ensure_running());
    } catch (const search::ZoektConnectionError&) {
      // The server went away since it was last seen healthy: check it now and start another one.
      search_at(zoekt().recover());
    }
  } catch (const search::ZoektUnavailableError& e) {
    if (std::string_view(e.what()).starts_with(REGEXP_REJECTION)) return rejected_regexp_error(query, e);
    return plain_error(e, slug);
  } catch (const std::exception& e) {
    return plain_error(e, slug);
  }
  if (shard_problem) return shard_error(slug, *shard_problem);
  std::optional<registry::RegisteredRepo> row;
  if (scoped) row = registry_entry(slug);
  const std::optional<std::string> indexed_at =
      row ? std::optional<std::string>(timeutil::format_iso(row->last_indexed)) : std::nullopt;

  // What may be missing although zoekt's display limits do not show it.
  std::optional<std::string> incomplete;
  if (republished) {
    incomplete = std::string(REPUBLISHED_DURING_SEARCH);
  } else if (result.partial) {
    incomplete = std::string(ANOTHER_SHARD_SET);
  }

  const std::optional<std::string> hint = no_match_hint(query, result);

  // Both forms of the answer in one pass over the hits.
  mcp::PreparedAnswer answer;
  answer.structured.reserve(256 + result.hits.size() * 160);
  answer.text.reserve(256 + result.hits.size() * 220);
  json::Writer structured = json::Writer::compact(answer.structured);
  json::Writer text = json::Writer::indented(answer.text, 2, false);
  const auto both = [&](auto&& write) {
    write(structured);
    write(text);
  };
  const auto returned = static_cast<int64_t>(result.hits.size());
  both([&](json::Writer& w) { w.begin_object().key("query").string(query).key("hits").begin_array(); });
  for (const search::ZoektHit& h : result.hits) {
    both([&](json::Writer& w) {
      w.begin_object();
      w.key("repo").string(h.repo).key("path").string(h.path);
      // A match of the file's name has no line to point at: it says so instead.
      if (h.file_name) w.key("fileNameMatch").boolean(true);
      else w.key("lineNumber").integer(h.line_number).key("lineText").string(h.line_text);
      w.end_object();
    });
  }
  both([&](json::Writer& w) {
    w.end_array();
    w.key("totalMatches").integer(result.total_matches);
    w.key("fileCount").integer(result.file_count);
    w.key("returned").integer(returned);
    w.key("truncated").boolean(result.total_matches > returned || incomplete);
    w.key("indexedAt");
    if (indexed_at) w.string(*indexed_at);
    else w.null();
    if (!unsearched.empty()) w.key("unsearchedRepos").value(unsearched);
    if (incomplete) w.key("incomplete").string(*incomplete);
    if (hint) w.key("hint").string(*hint);
    w.end_object();
  });
  return answer;
}

Json blast_radius_tool(const std::string& repo, const std::string& symbol_or_package) {
  graph::BlastRadius answer;
  try {
    answer = graph::blast_radius(graph_store(), resolve_repo(repo), symbol_or_package);
  } catch (const graph::UnknownPackageError& e) {
    return Json{{"error", e.what()}, {"knownPackages", e.known()}};
  } catch (const std::exception& e) {
    return plain_error(e);
  }
  Json dependents = Json::array();
  for (const graph::Dependent& d : answer.dependents) dependents.push_back(d.to_json());
  Json out = Json::object();
  out["repo"] = repo;
  out["symbolOrPackage"] = symbol_or_package;
  out["dependents"] = std::move(dependents);
  // The graph keeps no per-node time, so how current an edge is cannot be told.
  out["freshness"] = std::string(models::to_string(models::Freshness::UNKNOWN));
  return out;
}

Json index_repo_tool(const std::string& path, bool semantic, const std::optional<bool>& scip) {
  try {
    return spawn_index(path, semantic, scip);
  } catch (const std::exception& e) {
    return plain_error(e);
  }
}

fs::path tavrin_bin() {
  // The path this process was started from, links not resolved (an installation may link the
  // server's program into a directory of its own), else the executable itself.
  fs::path exe;
  if (const auto* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); execfn && *execfn) exe = execfn;
  std::error_code ec;
  if (exe.empty()) exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path dir = fs::absolute(exe, ec).parent_path();
  const fs::path beside = dir / "tavrin";
  if (fs::exists(beside, ec)) return beside;
  if (auto found = process::which("tavrin")) return *found;
  throw RuntimeError("the `tavrin` command could not be located next to this interpreter (" + dir.string() +
                     ") or on PATH; reinstall tavrin-mcp");
}

Json spawn_index(const std::string& path, bool semantic, const std::optional<bool>& scip) {
  const fs::path program = tavrin_bin();
  if (!process::which("zoekt-git-index"))
    return Json{{"error", MISSING_INDEXER}, {"recovery", MISSING_INDEXER_RECOVERY}};

  const fs::path resolved = resolve_path(path);
  conductor::ensure_git_repo(resolved);

  const fs::path data = config::data_dir();
  std::string slug;
  bool registered = false;
  {
    registry::Registry registry(config::registry_path(data));
    slug = conductor::resolve_slug_for_path(registry, resolved);
    registered = registry.get(slug).has_value();
  }
  const fs::path log = config::index_log(slug, data);

  const jobs::LockProbe lock = jobs::lock_state(slug, {.root = data});
  if (lock.held) {
    Json out = run_object(slug, resolved, "running", lock.pid, log);
    out["alreadyRunning"] = true;
    return out;
  }
  if (const auto child = launched_child(slug); child && !child->poll()) {
    Json out = run_object(slug, resolved, "starting", child->pid(), log);
    out["alreadyRunning"] = true;
    return out;
  }

  std::vector<std::string> argv = {program.string(), "index", resolved.string(), "--slug", slug};
  if (!semantic) argv.push_back("--no-semantic");
  if (scip) argv.push_back(*scip ? "--scip" : "--no-scip");

  fs::create_directories(log.parent_path());
  // Written before the child starts, so that a fast child never runs without a record.
  jobs::write_launch_record(slug, log, {.root = data});

  process::Environment env = process::current_environment();
  env["TAVRIN_DATA_DIR"] = data.string();
  process::SpawnOptions options;
  options.env = std::move(env);
  options.new_session = true;
  options.stderr_append = log;
  process::Child child = process::spawn(argv, options);
  remember_launched(slug, child);

  Json out = run_object(slug, resolved, "starting", child.pid(), log);
  if (registered) out["reindex"] = true;
  return out;
}

}  // namespace tavrin::server
