// searchCode while a repository is republished: one thread calls searchCode (the server's tool
// function, in this process, over the shared zoekt web server) again and again while `tavrin index`
// republishes the repository, and every answer is compared with the answer before the first
// republication. Counts the answers that hold fewer matches or files than that one without saying
// so (an `incomplete` note, or an error), the ones that say so, and the errors.
//
//   bench_search_republication [REPOSITORY] [--calls N] [--republications R] [--query Q] [--data DIR]
//
// REPOSITORY is indexed as "bench" (its HEAD, republished unchanged each time); without one, a
// generated repository of 69 files whose query "needle" has more matches than zoekt displays is
// used. Defaults: 5000 calls, 20 republications, query "needle". Runs until both counts are
// reached. Exits 1 when an answer was short without saying so.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support.h"
#include "tavrin/common/json.h"
#include "tavrin/common/process.h"
#include "tavrin/server/mcp.h"
#include "tavrin/server/search_tools.h"

namespace fs = std::filesystem;
namespace bench = tavrin::bench;
namespace process = tavrin::process;
using tavrin::json::Json;

namespace {

const std::string SLUG = "bench";

// A repository of 69 files of 60 matching lines each.
fs::path generated_repository(const fs::path& dir) {
  const fs::path repo = dir / "repo";
  fs::create_directories(repo / "src");
  bench::git(repo, {"init", "-q"});
  for (int i = 0; i < 69; ++i) {
    FILE* f = std::fopen((repo / "src" / ("m" + std::to_string(i) + ".py")).c_str(), "w");
    for (int line = 0; line < 60; ++line) std::fprintf(f, "needle = %d\n", i * 60 + line);
    std::fclose(f);
  }
  bench::git(repo, {"add", "-A"});
  bench::git(repo, {"commit", "-q", "-m", "sources"});
  return repo;
}

int64_t number(const Json& a, const char* key) { return a.contains(key) ? a.at(key).get<int64_t>() : -1; }

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> repo_arg;
  std::optional<fs::path> data_arg;
  int calls = 5000;
  int republications = 20;
  std::string query = "needle";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--calls" && i + 1 < argc) calls = std::atoi(argv[++i]);
    else if (arg == "--republications" && i + 1 < argc) republications = std::atoi(argv[++i]);
    else if (arg == "--query" && i + 1 < argc) query = argv[++i];
    else if (arg == "--data" && i + 1 < argc) data_arg = argv[++i];
    else if (!arg.starts_with("--")) repo_arg = arg;
    else bench::usage(argv[0], "[REPOSITORY] [--calls N] [--republications R] [--query Q] [--data DIR]");
  }
  bench::put_tools_on_path();
  const fs::path tavrin = bench::self_dir() / "tavrin";
  if (!bench::find_tool("zoekt-git-index") || !bench::find_tool("zoekt-webserver") || !fs::exists(tavrin)) {
    std::fprintf(stderr, "needs zoekt-git-index and zoekt-webserver (./setup.sh) and tavrin beside this program\n");
    return 2;
  }
  const fs::path scratch = bench::make_temp_dir("tavrin-republication-bench-");
  const fs::path data = data_arg ? fs::absolute(*data_arg) : scratch / "data";
  const fs::path repo = repo_arg ? fs::absolute(*repo_arg) : generated_repository(scratch);
  // Set before any thread starts: the server's services read them.
  ::setenv("TAVRIN_DATA_DIR", data.c_str(), 1);
  ::setenv("TAVRIN_ZOEKT_PORT", std::to_string(bench::free_port()).c_str(), 1);
  const auto republish = [&] { bench::must({tavrin.string(), "index", repo.string(), "--slug", SLUG, "--no-semantic", "--no-scip"}); };

  republish();
  const Json reference = tavrin::server::mcp::answer_object(tavrin::server::search_code(query, SLUG));
  if (reference.contains("error")) {
    std::fprintf(stderr, "the first search failed: %s\n", reference.dump().c_str());
    return 2;
  }
  std::printf("query %s over %s: %lld matches in %lld files, %lld returned, truncated %s\n", query.c_str(),
              repo.c_str(), static_cast<long long>(number(reference, "totalMatches")),
              static_cast<long long>(number(reference, "fileCount")),
              static_cast<long long>(number(reference, "returned")),
              reference.at("truncated").get<bool>() ? "true" : "false");

  std::atomic<bool> republishing{true};
  std::atomic<int> made{0}, short_unsaid{0}, said{0}, errors{0};
  std::optional<Json> first_short;
  std::thread searcher([&] {
    while (republishing || made < calls) {
      const Json a = tavrin::server::mcp::answer_object(tavrin::server::search_code(query, SLUG));
      ++made;
      if (a.contains("error")) {
        ++errors;
      } else if (a.contains("incomplete")) {
        ++said;
      } else if (number(a, "totalMatches") < number(reference, "totalMatches") ||
                 number(a, "fileCount") < number(reference, "fileCount") ||
                 number(a, "returned") < number(reference, "returned") ||
                 a.at("truncated") != reference.at("truncated")) {
        if (++short_unsaid == 1) first_short = a;
      }
    }
  });
  const auto start = bench::Clock::now();
  int done = 0;
  while (done < republications || made < calls) {
    republish();
    ++done;
  }
  republishing = false;
  searcher.join();
  std::printf("%d searchCode calls during %d republications in %.1f s: %d short without saying so, %d said they "
              "may be incomplete, %d errors\n",
              made.load(), done, bench::seconds_since(start), short_unsaid.load(), said.load(), errors.load());
  if (first_short) std::printf("first short answer: %s\n", first_short->dump().substr(0, 600).c_str());
  if (!data_arg) fs::remove_all(scratch);
  return short_unsaid > 0 ? 1 : 0;
}
