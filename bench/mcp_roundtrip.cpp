// Round trips of a real MCP client (the official TypeScript SDK, tests/mcp_client/session.mjs)
// through tavrin-mcp against a snapshot of a real repository: latency percentiles per tool and per
// kind of target, and the server's resident memory.
//
//   bench_mcp_roundtrip REPOSITORY [--calls N] [--data DIR]
//
// REPOSITORY is indexed by the real index run into a fresh data directory (or DIR, reused when it
// already holds the snapshot); the installed tools' directory ($TAVRIN_TOOLS_PREFIX/bin or
// ~/.local/share/tavrin-tools/bin) is put first on PATH for that run, so a TypeScript repository
// gets its SCIP data from the real scip-typescript. Three scripts assemble the repositories this
// bench is usually run on:
//
//   bench/make_ts_calls.sh /tmp/ts-calls             200 files, 8,000 functions calling across modules
//   bench/make_ts_monorepo.sh /tmp/ts-workspace      482 TypeScript files of five npm packages
//   bench/make_c_corpus.sh /tmp/c-corpus             1,614 C files
//   build/bench_mcp_roundtrip /tmp/ts-calls --data /tmp/ts-calls-data
//
// (--data keeps the index for the next run; run from the build directory of a RelWithDebInfo
// build, on a quiet machine.)
//
// Targets are drawn from the snapshot and checked in-process before the client runs:
//   goToDefinition  hit: names naming exactly one declaration; miss: names that exist nowhere
//   documentSymbols files with an outline, split by the size of the answer's text form: under
//                   100 KB, and a separate "large" row for the rest
//   findReferences  hit: SCIP symbols with at least two occurrences; miss: names that exist nowhere
//   callHierarchy   hit: SCIP symbols with a definition range and at least one incoming or outgoing
//                   call, split like documentSymbols by the size of the answer; miss: as above
//   typeHierarchy   hit: SCIP types with supertypes or subtypes; miss: names that exist nowhere
//   searchCode      hit: the goToDefinition names as queries (the first call starts the zoekt web
//                   server on a free port; its own search time is not held to the goal)
//   getIndexStatus  the repository itself, with the web server running (health check and list)
// Without SCIP data the SCIP-only tools answer "unavailable" for every target; those rows use the
// definition names. Each row makes N calls (default 1000; the large rows N/10), one after another,
// cycling over its targets, after one warm-up call per target (first opens, name maps).
//
// Goal: p99 <= 5 ms for every held row, and p50 <= 2 ms (callHierarchy: 1.5 ms; getIndexStatus:
// 1 ms); the "large" rows and searchCode are not held. Exit status: 0 when every held row meets its
// goal, 1 when one misses it, 2 when the bench itself fails (index run, client, an answer of the
// wrong kind: a hit that fails or a miss that succeeds).
//
// tavrin-mcp is taken from the directory of this program; the client from
// $TAVRIN_SOURCE_DIR/tests/mcp_client, else from ../tests/mcp_client beside that directory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tavrin/common/json.h"
#include "tavrin/common/process.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"
#include "tavrin/query/query.h"
#include "tavrin/server/results.h"
#include "tavrin/store_access.h"

#include "support.h"

namespace fs = std::filesystem;
namespace bench = tavrin::bench;
using bench::percentile;
using tavrin::json::Json;

namespace {

const std::string SLUG = "bench";
constexpr size_t MAX_TARGETS = 200;
constexpr size_t LARGE_ANSWER_BYTES = 100 * 1024;
constexpr double GOAL_P50_MS = 2.0;
constexpr double GOAL_P99_MS = 5.0;
constexpr double CALL_HIERARCHY_GOAL_P50_MS = 1.5;
constexpr double INDEX_STATUS_GOAL_P50_MS = 1.0;

fs::path client_dir() {
  if (const char* src = std::getenv("TAVRIN_SOURCE_DIR"); src && *src) return fs::path(src) / "tests" / "mcp_client";
  return bench::self_dir().parent_path() / "tests" / "mcp_client";
}

Json call(const std::string& name, Json arguments) {
  return Json{{"op", "call"}, {"name", name}, {"arguments", std::move(arguments)}};
}

std::vector<std::string> column(tavrin::sqlite::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  while (stmt.step()) out.push_back(stmt.column_text(0));
  return out;
}

// Up to `limit` items spread evenly over `all`, so that a sample has the whole list's mix.
std::vector<std::string> spread(const std::vector<std::string>& all, size_t limit) {
  std::vector<std::string> out;
  const size_t step = std::max<size_t>(1, all.size() / limit);
  for (size_t i = 0; i < all.size() && out.size() < limit; i += step) out.push_back(all[i]);
  return out;
}

// The first `limit` items of `candidates` (spread) that `keep` accepts.
template <class Keep>
std::vector<std::string> accepted(const std::vector<std::string>& candidates, size_t limit, Keep keep) {
  std::vector<std::string> out;
  const std::vector<std::string> sample = spread(candidates, std::max(limit * 20, candidates.size() / 4 + 1));
  for (const std::string& c : sample) {
    if (out.size() >= limit) break;
    try {
      if (keep(c)) out.push_back(c);
    } catch (const std::exception&) {
      // Ambiguous, unresolved or unavailable: not a hit.
    }
  }
  return out;
}

// A bare name for a SCIP symbol when it resolves back to that symbol, else the symbol itself.
std::string asked_name(const tavrin::query::QueryService& service, const std::string& symbol) {
  const std::optional<tavrin::symbols::ParsedSymbol> parsed = tavrin::symbols::parse_symbol(symbol);
  if (parsed && !parsed->name.empty()) {
    try {
      if (service.resolve_symbol(SLUG, parsed->name) == symbol) return parsed->name;
    } catch (const std::exception&) {
    }
  }
  return symbol;
}

// One row of the table: a tool, the kind of target, the calls and what their answers must be.
struct Row {
  std::string tool;
  std::string kind;  // "hit", "miss", "small", "large", "unavailable"
  std::vector<std::string> targets;
  std::string argument;  // "symbol", "path", "query" or "repo"
  bool expect_error = false;
  bool held_to_goal = true;
  int calls = 0;
  double goal_p50_ms = GOAL_P50_MS;
};

struct Targets {
  std::vector<Row> rows;
  std::string scip_state;
};

Targets draw_targets(tavrin::sqlite::Connection& conn, const tavrin::query::QueryService& service, int calls) {
  Targets out;
  {
    auto stmt = conn.prepare("SELECT scip_state, scip_references, scip_types FROM tavrin_snapshot");
    if (stmt.step()) out.scip_state = stmt.column_text(0);
  }
  std::vector<std::string> misses;
  for (size_t i = 0; i < MAX_TARGETS; ++i) misses.push_back("benchNoSuchName" + std::to_string(i));

  const std::vector<std::string> names = accepted(
      column(conn, "SELECT name FROM syntax_symbols GROUP BY name HAVING count(*) = 1 AND length(name) > 3 "
                   "ORDER BY name"),
      MAX_TARGETS, [&](const std::string& n) { return service.resolve_definition(SLUG, n).definitions.size() == 1; });

  std::vector<std::string> small_files;
  std::vector<std::string> large_files;
  for (const std::string& path :
       column(conn, "SELECT file_path FROM syntax_files WHERE state IN ('parsed', 'partial') ORDER BY file_path")) {
    const tavrin::query::DocumentSymbolsResult result = service.get_document_symbols(SLUG, path);
    if (result.error || !result.entries || result.entries->empty()) continue;
    Json answer = Json::object();
    answer["path"] = path;
    answer["symbols"] = tavrin::server::records_json(*result.entries);
    const size_t bytes = tavrin::json::dumps_indent(answer, 2, false).size();
    (bytes < LARGE_ANSWER_BYTES ? small_files : large_files).push_back(path);
  }
  std::printf("%zu files with outlines, %zu of them with answers of 100 KB or more\n",
              small_files.size() + large_files.size(), large_files.size());

  const bool has_scip_symbols =
      conn.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'global_symbols'") ==
      tavrin::sqlite::Value(int64_t{1});
  std::vector<std::string> referenced;
  std::vector<std::string> typed;
  std::vector<std::string> calling;
  std::vector<std::string> large_calling;
  if (has_scip_symbols) {
    referenced = accepted(column(conn, "SELECT symbol FROM global_symbols WHERE symbol NOT LIKE 'local %' ORDER BY id"),
                          MAX_TARGETS, [&](const std::string& s) {
                            return service.find_references(SLUG, s).references.size() >= 2;
                          });
    // Subtypes carry the relationships; their supertypes are found through them.
    std::vector<std::string> related;
    for (const std::string& s : column(conn, "SELECT symbol FROM global_symbols WHERE relationships IS NOT NULL "
                                             "AND symbol LIKE '%#' ORDER BY id")) {
      related.push_back(s);
    }
    typed = accepted(related, MAX_TARGETS, [&](const std::string& s) {
      const tavrin::query::TypeHierarchyAnswer a = service.type_hierarchy(SLUG, s);
      return !a.supertypes.empty() || !a.subtypes.empty();
    });
    // Symbols with a definition range that call or are called, split by the size of the answer.
    const std::vector<std::string> defined =
        column(conn, "SELECT DISTINCT s.symbol FROM defn_enclosing_ranges r JOIN global_symbols s ON s.id = "
                     "r.symbol_id WHERE s.symbol NOT LIKE 'local %' ORDER BY s.id");
    // Nearly every such symbol qualifies: draw from a wide sample, then spread over what qualified.
    calling = accepted(spread(defined, MAX_TARGETS * 10), MAX_TARGETS * 10, [&](const std::string& s) {
      const tavrin::query::CallHierarchyAnswer a = service.call_hierarchy(SLUG, s);
      if (a.incomingCalls.empty() && a.outgoingCalls.empty()) return false;
      Json answer = Json::object();
      answer["incomingCalls"] = tavrin::server::records_json(a.incomingCalls);
      answer["outgoingCalls"] = tavrin::server::records_json(a.outgoingCalls);
      if (tavrin::json::dumps_indent(answer, 2, false).size() >= LARGE_ANSWER_BYTES) {
        if (large_calling.size() < 50) large_calling.push_back(s);
        return false;
      }
      return true;
    });
    calling = spread(calling, MAX_TARGETS);
    for (std::string& s : referenced) s = asked_name(service, s);
    for (std::string& s : typed) s = asked_name(service, s);
    for (std::string& s : calling) s = asked_name(service, s);
    for (std::string& s : large_calling) s = asked_name(service, s);
  }

  auto row = [&](std::string tool, std::string kind, std::vector<std::string> targets, std::string argument,
                 bool expect_error) {
    Row r{std::move(tool), std::move(kind), std::move(targets), std::move(argument), expect_error, true, calls};
    if (r.targets.empty()) throw std::runtime_error("no targets for " + r.tool + " " + r.kind);
    out.rows.push_back(std::move(r));
  };
  row("goToDefinition", "hit", names, "symbol", false);
  row("goToDefinition", "miss", misses, "symbol", true);
  row("documentSymbols", "small", spread(small_files, MAX_TARGETS), "path", false);
  if (!large_files.empty()) {
    row("documentSymbols", "large", spread(large_files, 50), "path", false);
    out.rows.back().held_to_goal = false;
    out.rows.back().calls = std::max(1, calls / 10);
  }
  if (referenced.empty()) {
    row("findReferences", "unavailable", names, "symbol", true);
  } else {
    row("findReferences", "hit", referenced, "symbol", false);
    row("findReferences", "miss", misses, "symbol", true);
  }
  if (calling.empty() && large_calling.empty()) {
    row("callHierarchy", "unavailable", names, "symbol", true);
    out.rows.back().goal_p50_ms = CALL_HIERARCHY_GOAL_P50_MS;
  } else {
    if (!calling.empty()) {
      row("callHierarchy", "small", calling, "symbol", false);
      out.rows.back().goal_p50_ms = CALL_HIERARCHY_GOAL_P50_MS;
    }
    if (!large_calling.empty()) {
      row("callHierarchy", "large", large_calling, "symbol", false);
      out.rows.back().held_to_goal = false;
      out.rows.back().calls = std::max(1, calls / 10);
    }
    row("callHierarchy", "miss", misses, "symbol", true);
    out.rows.back().goal_p50_ms = CALL_HIERARCHY_GOAL_P50_MS;
  }
  if (typed.empty()) {
    row("typeHierarchy", "unavailable", names, "symbol", true);
  } else {
    row("typeHierarchy", "hit", typed, "symbol", false);
    row("typeHierarchy", "miss", misses, "symbol", true);
  }
  // searchCode before getIndexStatus: its first call starts the web server that the status's
  // coverage check then finds.
  row("searchCode", "hit", names, "query", false);
  out.rows.back().held_to_goal = false;
  row("getIndexStatus", "indexed", {SLUG}, "repo", false);
  out.rows.back().goal_p50_ms = INDEX_STATUS_GOAL_P50_MS;
  return out;
}

// The three targets of a row with the highest median latency (calls cycle over the targets).
std::string slowest_targets(const Row& row, const std::vector<double>& values) {
  std::vector<std::pair<double, std::string>> medians;
  for (size_t t = 0; t < row.targets.size(); ++t) {
    std::vector<double> own;
    for (size_t i = t; i < values.size(); i += row.targets.size()) own.push_back(values[i]);
    if (!own.empty()) medians.emplace_back(percentile(own, 0.5), row.targets[t]);
  }
  std::sort(medians.rbegin(), medians.rend());
  std::string out;
  for (size_t i = 0; i < medians.size() && i < 3; ++i) {
    char ms[32];
    std::snprintf(ms, sizeof ms, " (%.2f ms)", medians[i].first);
    if (!out.empty()) out += ", ";
    out += medians[i].second.substr(0, 100) + ms;
  }
  return out;
}

Json arguments_for(const Row& row, const std::string& target) {
  return Json{{"repo", SLUG}, {row.argument, target}};
}

void write_file(const fs::path& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path repo;
  fs::path data;
  int calls = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
      calls = std::max(10, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
      data = argv[++i];
    } else {
      repo = argv[i];
    }
  }
  if (repo.empty()) bench::usage("bench_mcp_roundtrip", "REPOSITORY [--calls N] [--data DIR]");
  bool made_data = false;
  if (data.empty()) {
    data = bench::make_temp_dir("tavrin-mcp-bench-");
    made_data = true;
  }
  int status = 0;
  try {
    // The index run and the server (its web server for searchCode) find the installed tools.
    bench::put_tools_on_path();
    // The snapshot, from the real index run.
    std::shared_ptr<tavrin::store_access::IndexConnectionCache> cache = tavrin::config::new_connection_cache(data);
    try {
      tavrin::config::get_connection(*cache, SLUG);
    } catch (const tavrin::store_access::IndexNotFoundError&) {
      const auto start = bench::Clock::now();
      const tavrin::conductor::IndexOutcome outcome = tavrin::conductor::index_repo(
          repo, {.slug = SLUG, .root = data, .semantic = false, .console = [](const std::string&) {}});
      std::printf("indexed %s: %lld tracked files, status %s, in %.1f s\n", repo.c_str(),
                  static_cast<long long>(outcome.tracked_files), outcome.status.c_str(), bench::seconds_since(start));
    }
    auto [conn, metadata] = tavrin::config::get_connection(*cache, SLUG);
    const int64_t tracked = std::get<int64_t>(conn->scalar("SELECT count(*) FROM syntax_files").value());
    const tavrin::query::QueryService service(cache);
    const Targets targets = draw_targets(*conn, service, calls);
    std::printf("repository: %s (%lld tracked files, SCIP %s)\n", repo.c_str(), static_cast<long long>(tracked),
                targets.scip_state.c_str());

    // The plan: RSS, one warm-up call per target, RSS, one timed step per row, RSS.
    Json warm = Json::array();
    for (const Row& row : targets.rows) {
      for (const std::string& t : row.targets) warm.push_back(call(row.tool, arguments_for(row, t)));
    }
    Json steps = Json::array({Json{{"op", "serverRss"}}, Json{{"op", "timed"}, {"calls", warm}}, Json{{"op", "serverRss"}}});
    for (const Row& row : targets.rows) {
      Json timed = Json::array();
      for (int i = 0; i < row.calls; ++i) {
        timed.push_back(call(row.tool, arguments_for(row, row.targets[static_cast<size_t>(i) % row.targets.size()])));
      }
      steps.push_back(Json{{"op", "timed"}, {"calls", std::move(timed)}});
    }
    steps.push_back(Json{{"op", "serverRss"}});
    Json server_env = Json::object();
    server_env["TAVRIN_DATA_DIR"] = data.string();
    if (const char* path = std::getenv("PATH")) server_env["PATH"] = path;
    // The web server that searchCode starts listens on a port of its own, never on another
    // user's default one.
    const char* port = std::getenv("TAVRIN_ZOEKT_PORT");
    server_env["TAVRIN_ZOEKT_PORT"] = port && *port ? std::string(port) : std::to_string(bench::free_port());
    const Json plan =
        Json{{"command", (bench::self_dir() / "tavrin-mcp").string()}, {"env", server_env}, {"steps", steps}};
    const fs::path plan_path = data / "bench-plan.json";
    write_file(plan_path, plan.dump());

    const tavrin::process::RunResult run =
        tavrin::process::run({"node", (client_dir() / "session.mjs").string(), plan_path.string()},
                             {.timeout = std::chrono::minutes(30)});
    if (run.returncode != 0) throw std::runtime_error("client failed: " + run.stderr_text());
    const Json out = tavrin::json::parse(run.stdout_text());
    const Json& results = out.at("results");
    if (results.at(1).contains("error")) throw std::runtime_error("warm-up: " + results.at(1).dump());

    std::vector<std::string> slowest;  // for rows that miss the goal: the targets that cost most
    std::printf("%-16s %-12s %7s %7s %9s %9s %9s %9s  %s\n", "tool", "targets", "calls", "targets", "p50 ms",
                "p90 ms", "p99 ms", "max ms", "goal");
    for (size_t i = 0; i < targets.rows.size(); ++i) {
      const Row& row = targets.rows[i];
      const Json& r = results.at(3 + i);
      const std::string label = row.tool + " " + row.kind;
      if (r.contains("error")) throw std::runtime_error(label + ": " + r.dump());
      const size_t errors = r.at("errors").size();
      const size_t expected_errors = row.expect_error ? static_cast<size_t>(row.calls) : 0;
      if (errors != expected_errors) {
        throw std::runtime_error(label + ": " + std::to_string(errors) + " error answers, expected " +
                                 std::to_string(expected_errors) +
                                 (errors ? ", first: " + r.at("errors").at(0).dump().substr(0, 600) : std::string()));
      }
      const std::vector<double> values = r.at("latenciesMs").get<std::vector<double>>();
      const double p50 = percentile(values, 0.50);
      const double p99 = percentile(values, 0.99);
      const bool met = p50 <= row.goal_p50_ms && p99 <= GOAL_P99_MS;
      if (row.held_to_goal && !met) {
        status = 1;
        slowest.push_back("  slowest targets of " + label + ": " + slowest_targets(row, values));
      }
      std::printf("%-16s %-12s %7zu %7zu %9.3f %9.3f %9.3f %9.3f  %s\n", row.tool.c_str(), row.kind.c_str(),
                  values.size(), row.targets.size(), p50, percentile(values, 0.90), p99, percentile(values, 1.0),
                  !row.held_to_goal ? "-" : met ? "met" : "MISSED");
    }
    for (const std::string& line : slowest) std::printf("%s\n", line.c_str());
    std::printf("server RSS: %lld KiB at start, %lld KiB after warm-up, %lld KiB at the end\n",
                results.at(0).at("rssKiB").get<long long>(), results.at(2).at("rssKiB").get<long long>(),
                results.back().at("rssKiB").get<long long>());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_mcp_roundtrip: %s\n", e.what());
    status = 2;
  }
  if (made_data) {
    std::error_code ec;
    fs::remove_all(data, ec);
  }
  return status;
}
