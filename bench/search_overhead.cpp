// What searchCode adds to a zoekt search: the latency of searchCode through the official MCP client
// (tests/mcp_client/search_bench.mjs) next to the same search sent by the same client straight to
// the zoekt web server that tavrin-mcp started, for a few queries over a real repository.
//
//   bench_search_overhead [REPOSITORY] [--rounds N] [--query Q]... [--data DIR]
//
// REPOSITORY defaults to the current directory; it is indexed into DIR under the name "bench" by
// this build's `tavrin index --slug bench --no-scip --no-semantic` (searchCode answers only for a
// registered repository), and a later run with the same --data reuses that index. Prints p50 and mean per query and the overhead of the p50;
// exits 1 when an overhead reaches 20%.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "tavrin/common/json.h"
#include "tavrin/common/process.h"
#include "tavrin/config.h"
#include "tavrin/search/search.h"
#include "tavrin/store_access.h"

#include "support.h"

namespace fs = std::filesystem;
namespace bench = tavrin::bench;
namespace process = tavrin::process;
using bench::find_tool;
using bench::percentile;
using tavrin::json::Json;

namespace {

constexpr double LIMIT = 0.20;
const std::string SLUG = "bench";

double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()); }

// tests/mcp_client/search_bench.mjs above the current directory or above this program.
std::optional<fs::path> find_client_script() {
  for (fs::path start : {fs::current_path(), bench::self_dir()}) {
    for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
      const fs::path script = dir / "tests" / "mcp_client" / "search_bench.mjs";
      if (fs::exists(script) && fs::exists(dir / "tests" / "mcp_client" / "node_modules")) return script;
      if (dir == dir.parent_path()) break;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path repo = fs::current_path();
  int rounds = 200;
  std::vector<std::string> queries;
  std::optional<fs::path> data_arg;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (arg == "--query" && i + 1 < argc) queries.push_back(argv[++i]);
    else if (arg == "--data" && i + 1 < argc) data_arg = argv[++i];
    else repo = arg;
  }
  if (queries.empty()) queries = {"func main", "errors.New", "sync.Mutex", "context.Context", "needle_that_matches_nothing"};

  const auto indexer = find_tool("zoekt-git-index");
  const auto webserver = find_tool("zoekt-webserver");
  const auto script = find_client_script();
  const fs::path server = bench::self_dir() / "tavrin-mcp";
  if (!indexer || !webserver || !script || !fs::exists(server)) {
    std::fprintf(stderr, "needs zoekt-git-index, zoekt-webserver (./setup.sh), the MCP client (tests/mcp_client) "
                         "and tavrin-mcp beside this program\n");
    return 2;
  }

  fs::path data;
  if (data_arg) {
    data = fs::absolute(*data_arg);
  } else {
    data = bench::make_temp_dir("tavrin-search-bench-");
  }
  if (!fs::exists(tavrin::config::index_dir(SLUG, data) / tavrin::store_access::POINTER_FILENAME)) {
    const auto start = bench::Clock::now();
    process::Environment env = process::current_environment();
    env["TAVRIN_DATA_DIR"] = data.string();
    env["PATH"] = indexer->parent_path().string() + ":" + env["PATH"];
    const auto r = process::run({(bench::self_dir() / "tavrin").string(), "index", repo, "--slug", SLUG, "--no-scip",
                                 "--no-semantic"},
                                {.env = env});
    if (r.returncode != 0) {
      std::fprintf(stderr, "tavrin index failed:\n%s\n", r.stderr_text().c_str());
      return 2;
    }
    std::printf("%s indexed in %.1f s\n", repo.c_str(), bench::seconds_since(start));
  }

  const int port = bench::free_port();
  const std::string path = webserver->parent_path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  Json plan = {{"command", server.string()},
               {"env", {{"TAVRIN_DATA_DIR", data.string()}, {"TAVRIN_ZOEKT_PORT", std::to_string(port)}, {"PATH", path}}},
               {"repo", SLUG},
               {"zoektUrl", "http://127.0.0.1:" + std::to_string(port)},
               {"rounds", rounds},
               {"warmup", 20},
               {"queries", Json::array()}};
  for (const auto& q : queries) plan["queries"].push_back({{"query", q}, {"scoped", tavrin::search::scoped_query(SLUG, q)}});
  const fs::path plan_file = data / "search-bench-plan.json";
  {
    FILE* f = std::fopen(plan_file.c_str(), "w");
    const std::string text = plan.dump();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const auto run = process::run({"node", script->string(), plan_file.string()}, {.cwd = script->parent_path()});
  const auto out = tavrin::json::try_parse(run.stdout_text());
  if (run.returncode != 0 || !out || out->contains("error")) {
    std::fprintf(stderr, "client failed (%d): %s%s\n", run.returncode, run.stdout_text().c_str(),
                 run.stderr_text().c_str());
    return 2;
  }

  std::printf("searchCode through the MCP client vs the same search sent straight to zoekt (%d rounds)\n", rounds);
  std::printf("%-30s %6s %10s %10s %10s %10s %9s\n", "query", "hits", "mcp p50", "zoekt p50", "mcp mean",
              "zoekt mean", "overhead");
  bool over = false;
  for (const Json& q : out->at("queries")) {
    const auto mcp = q.at("mcpMs").get<std::vector<double>>();
    const auto direct = q.at("directMs").get<std::vector<double>>();
    const double m50 = percentile(mcp, 0.5), d50 = percentile(direct, 0.5);
    const double overhead = m50 / d50 - 1.0;
    over = over || overhead >= LIMIT;
    std::printf("%-30s %6lld %8.3fms %8.3fms %8.3fms %8.3fms %8.1f%%\n", q.at("query").get<std::string>().c_str(),
                static_cast<long long>(q.at("hits").get<int64_t>()), m50, d50, mean(mcp), mean(direct),
                overhead * 100.0);
  }
  std::error_code ec;
  if (!data_arg) fs::remove_all(data, ec);
  return over ? 1 : 0;
}
