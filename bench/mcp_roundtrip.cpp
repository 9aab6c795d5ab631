// Round trips of a real MCP client (the official TypeScript SDK, tests/mcp_client/session.mjs)
// through tavrin-mcp: goToDefinition by name and documentSymbols by path against a snapshot of a
// real repository, and the server's resident memory after the calls.
//
//   bench_mcp_roundtrip REPOSITORY [--calls N] [--data DIR]
//
// REPOSITORY is indexed by the real index run into a fresh data directory (or DIR, reused when it
// already holds the snapshot); the installed tools' directory ($TAVRIN_TOOLS_PREFIX/bin or
// ~/.local/share/tavrin-tools/bin) is put first on PATH for that run. N calls (default 1000) are
// split evenly between the two tools, cycling over targets drawn from the snapshot: names that
// name exactly one declaration, and files that have declarations. tavrin-mcp is taken from the
// directory of this program; the client from $TAVRIN_SOURCE_DIR/tests/mcp_client, else from
// ../tests/mcp_client beside that directory. Exits 1 when either p50 is 5 ms or more.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tavrin/common/json.h"
#include "tavrin/common/process.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"
#include "tavrin/store_access.h"

namespace fs = std::filesystem;
using tavrin::json::Json;

namespace {

const std::string SLUG = "bench";

fs::path self_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

fs::path client_dir() {
  if (const char* src = std::getenv("TAVRIN_SOURCE_DIR"); src && *src) return fs::path(src) / "tests" / "mcp_client";
  return self_dir().parent_path() / "tests" / "mcp_client";
}

void put_tools_on_path() {
  fs::path bin;
  if (const char* prefix = std::getenv("TAVRIN_TOOLS_PREFIX"); prefix && *prefix) {
    bin = fs::path(prefix) / "bin";
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    bin = fs::path(home) / ".local" / "share" / "tavrin-tools" / "bin";
  }
  if (bin.empty() || !fs::is_directory(bin)) return;
  const char* path = std::getenv("PATH");
  const std::string value = bin.string() + ":" + (path ? path : "/usr/local/bin:/usr/bin:/bin");
  ::setenv("PATH", value.c_str(), 1);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

Json call(const std::string& name, Json arguments) {
  return Json{{"op", "call"}, {"name", name}, {"arguments", std::move(arguments)}};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path repo;
  fs::path data;
  int calls = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
      calls = std::max(2, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
      data = argv[++i];
    } else {
      repo = argv[i];
    }
  }
  if (repo.empty()) {
    std::fprintf(stderr, "usage: bench_mcp_roundtrip REPOSITORY [--calls N] [--data DIR]\n");
    return 2;
  }
  bool made_data = false;
  if (data.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = ((tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp")) / "tavrin-mcp-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      return 2;
    }
    data = templ;
    made_data = true;
  }
  int status = 0;
  try {
    // The snapshot, from the real index run.
    int64_t tracked = -1;
    std::unique_ptr<tavrin::store_access::IndexConnectionCache> cache = tavrin::config::new_connection_cache(data);
    try {
      tavrin::config::get_connection(*cache, SLUG);
    } catch (const tavrin::store_access::IndexNotFoundError&) {
      put_tools_on_path();
      const auto start = std::chrono::steady_clock::now();
      const tavrin::conductor::IndexOutcome outcome = tavrin::conductor::index_repo(
          repo, {.slug = SLUG, .root = data, .semantic = false, .console = [](const std::string&) {}});
      tracked = outcome.tracked_files;
      std::printf("indexed %s: %lld tracked files, status %s, in %.1f s\n", repo.c_str(),
                  static_cast<long long>(outcome.tracked_files), outcome.status.c_str(),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    auto [conn, metadata] = tavrin::config::get_connection(*cache, SLUG);
    if (tracked < 0) {
      auto stmt = conn->prepare("SELECT count(*) FROM syntax_files");
      tracked = stmt.step() ? stmt.column_int(0) : 0;
    }

    // Targets: names that name one declaration; files with declarations.
    std::vector<std::string> names;
    std::vector<std::string> files;
    {
      auto stmt = conn->prepare(
          "SELECT name FROM syntax_symbols GROUP BY name HAVING count(*) = 1 AND length(name) > 3 "
          "ORDER BY name LIMIT 200");
      while (stmt.step()) names.push_back(stmt.column_text(0));
    }
    {
      // Files spread evenly over the path order, so that the sample has the repository's mix of sizes.
      std::vector<std::string> all;
      auto stmt = conn->prepare("SELECT DISTINCT file_path FROM syntax_symbols ORDER BY file_path");
      while (stmt.step()) all.push_back(stmt.column_text(0));
      const size_t step = std::max<size_t>(1, all.size() / 200);
      for (size_t i = 0; i < all.size() && files.size() < 200; i += step) files.push_back(all[i]);
    }
    if (names.empty() || files.empty()) throw std::runtime_error("the snapshot has no declarations to ask for");
    // A name also matches qualified names that end with "." + name; keep only names whose dotted
    // suffix is unique as well.
    {
      std::vector<std::string> unique;
      for (const std::string& n : names) {
        auto stmt = conn->prepare(
            "SELECT count(*) FROM syntax_symbols WHERE qualified_name = ?1 OR qualified_name LIKE '%.' || ?1");
        stmt.bind(1, n);
        if (stmt.step() && stmt.column_int(0) == 1) unique.push_back(n);
      }
      names = std::move(unique);
    }
    std::printf("%zu definition targets, %zu document targets\n", names.size(), files.size());

    const int per_tool = calls / 2;
    Json definitions = Json::array();
    Json outlines = Json::array();
    for (int i = 0; i < per_tool; ++i) {
      definitions.push_back(call("goToDefinition", {{"repo", SLUG}, {"symbol", names[i % names.size()]}}));
      outlines.push_back(call("documentSymbols", {{"repo", SLUG}, {"path", files[i % files.size()]}}));
    }
    // Warm-up: every target once (first opens, name maps), then the measured calls.
    Json warm = Json::array();
    for (const std::string& n : names) warm.push_back(call("goToDefinition", {{"repo", SLUG}, {"symbol", n}}));
    for (const std::string& f : files) warm.push_back(call("documentSymbols", {{"repo", SLUG}, {"path", f}}));
    Json steps = Json::array({Json{{"op", "serverRss"}},
                              Json{{"op", "timed"}, {"calls", warm}},
                              Json{{"op", "serverRss"}},
                              Json{{"op", "timed"}, {"calls", definitions}},
                              Json{{"op", "timed"}, {"calls", outlines}},
                              Json{{"op", "serverRss"}}});
    Json server_env = Json::object();
    server_env["TAVRIN_DATA_DIR"] = data.string();
    const Json plan = Json{{"command", (self_dir() / "tavrin-mcp").string()}, {"env", server_env}, {"steps", steps}};
    const fs::path plan_path = data / "bench-plan.json";
    {
      std::FILE* f = std::fopen(plan_path.c_str(), "w");
      if (!f) throw std::runtime_error("cannot write " + plan_path.string());
      const std::string text = plan.dump();
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    const tavrin::process::RunResult run =
        tavrin::process::run({"node", (client_dir() / "session.mjs").string(), plan_path.string()},
                             {.timeout = std::chrono::minutes(20)});
    if (run.returncode != 0) throw std::runtime_error("client failed: " + run.stderr_text());
    const Json out = tavrin::json::parse(run.stdout_text());
    const Json& results = out.at("results");
    auto latencies = [&](int index, const char* label) {
      const Json& r = results.at(index);
      if (r.contains("error")) throw std::runtime_error(std::string(label) + ": " + r.dump());
      if (!r.at("errors").empty()) {
        throw std::runtime_error(std::string(label) + " answered with errors: " + r.at("errors").at(0).dump());
      }
      return r.at("latenciesMs").get<std::vector<double>>();
    };
    latencies(1, "warm-up");
    const std::vector<double> def = latencies(3, "goToDefinition");
    const std::vector<double> doc = latencies(4, "documentSymbols");
    std::printf("repository: %s (%lld tracked files)\n", repo.c_str(), static_cast<long long>(tracked));
    for (const auto& [label, values] : {std::pair{"goToDefinition", def}, std::pair{"documentSymbols", doc}}) {
      std::printf("%-16s %zu calls  p50 %.3f ms  p90 %.3f ms  p99 %.3f ms  max %.3f ms\n", label, values.size(),
                  percentile(values, 0.50), percentile(values, 0.90), percentile(values, 0.99),
                  percentile(values, 1.0));
      if (percentile(values, 0.50) >= 5.0) status = 1;
    }
    std::printf("server RSS: %lld KiB at start, %lld KiB after warm-up, %lld KiB after %d measured calls\n",
                results.at(0).at("rssKiB").get<long long>(), results.at(2).at("rssKiB").get<long long>(),
                results.at(5).at("rssKiB").get<long long>(), 2 * per_tool);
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
