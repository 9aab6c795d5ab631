// A whole index run with SCIP off, next to the two external indexers alone on the same repository:
// `zoekt-git-index` (the run's required shard build) and `ctags -R`.
//
//   bench_index_run [REPOSITORY] [--rounds N]
//
// Without REPOSITORY it uses /tmp/tavrin-bench-goroot, a git copy of `$(go env GOROOT)/src` made on
// first use. The tools are looked up on PATH, then in $TAVRIN_TOOLS_PREFIX/bin (else
// $HOME/.local/share/tavrin-tools/bin). Reported: the median of N rounds (default 3) for the first
// run of a fresh data directory (every file parsed) and for the rerun of an unchanged tree
// (declarations reused), with the run's own stage times; "ours" is everything but the run's zoekt
// stage. The scratch directories of a run follow TMPDIR.
// Exits 1 when our own stages of the rerun cost more than zoekt alone.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tavrin/common/process.h"
#include "tavrin/conductor/conductor.h"

#include "support.h"

namespace fs = std::filesystem;
namespace bench = tavrin::bench;
namespace conductor = tavrin::conductor;
namespace process = tavrin::process;
using bench::Clock;
using bench::must;
using bench::seconds_since;

namespace {

double median(const std::vector<double>& v) { return bench::percentile(v, 0.5); }

fs::path goroot_copy() {
  const fs::path repo = "/tmp/tavrin-bench-goroot";
  if (fs::exists(repo / ".git")) return repo;
  process::RunResult r = process::run({"go", "env", "GOROOT"});
  if (r.returncode != 0) {
    std::fprintf(stderr, "go env GOROOT failed; pass a repository path\n");
    std::exit(2);
  }
  std::string goroot = r.stdout_text();
  while (!goroot.empty() && (goroot.back() == '\n' || goroot.back() == '\r')) goroot.pop_back();
  std::fprintf(stderr, "making a git copy of %s/src in %s\n", goroot.c_str(), repo.c_str());
  fs::remove_all(repo);
  fs::copy(fs::path(goroot) / "src", repo, fs::copy_options::recursive);
  bench::git(repo, {"init", "-q"});
  bench::git(repo, {"add", "-A"});
  bench::git(repo, {"commit", "-q", "-m", "snapshot"});
  return repo;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> repo_arg;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      repo_arg = argv[i];
    }
  }
  bench::put_tools_on_path(bench::PathPlace::Last);
  for (const char* tool : {"zoekt-git-index", "ctags", "git"}) {
    if (!process::which(tool)) {
      std::fprintf(stderr, "%s not found (run ./setup.sh)\n", tool);
      return 2;
    }
  }
  const fs::path repo = fs::canonical(repo_arg ? *repo_arg : goroot_copy());
  const int64_t tracked = conductor::tracked_blob_count(repo);
  std::printf("repository: %s (%lld tracked files)\n", repo.c_str(), static_cast<long long>(tracked));

  std::vector<double> zoekt, ctags, cold, warm, cold_ours, warm_ours;
  std::map<std::string, std::vector<double>> cold_stages, warm_stages;
  std::vector<std::string> stage_order;
  auto record = [&](const conductor::IndexOutcome& o, std::map<std::string, std::vector<double>>& stages,
                    std::vector<double>& ours) {
    double sum = 0;
    for (const auto& [stage, secs] : o.stage_seconds) {
      stages[stage].push_back(secs);
      if (stage != "zoekt") sum += secs;
      if (std::find(stage_order.begin(), stage_order.end(), stage) == stage_order.end()) stage_order.push_back(stage);
    }
    ours.push_back(sum);
  };
  for (int round = 0; round < rounds; ++round) {
    // zoekt-git-index alone, as the run calls it (name pinned first).
    const fs::path zdir = bench::make_temp_dir("tavrin-bench-zoekt-");
    must({"git", "-C", repo.string(), "config", "zoekt.name", "bench"});
    auto start = Clock::now();
    must(conductor::zoekt_index_cmd(zdir, repo), repo);
    zoekt.push_back(seconds_since(start));

    const fs::path tags_dir = bench::make_temp_dir("tavrin-bench-ctags-");
    const fs::path tags = tags_dir / "tags";
    start = Clock::now();
    must({"ctags", "-R", "-f", tags.string(), "."}, repo);
    ctags.push_back(seconds_since(start));

    // The index run with SCIP off into a fresh data directory, then again over the unchanged tree.
    const fs::path data = bench::make_temp_dir("tavrin-bench-data-");
    conductor::IndexOptions options;
    options.slug = "bench";
    options.root = data;
    options.scip = false;
    options.console = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    start = Clock::now();
    conductor::IndexOutcome first = conductor::index_repo(repo, options);
    cold.push_back(seconds_since(start));
    record(first, cold_stages, cold_ours);
    start = Clock::now();
    conductor::IndexOutcome again = conductor::index_repo(repo, options);
    warm.push_back(seconds_since(start));
    record(again, warm_stages, warm_ours);
    if (round == 0) std::printf("status: %s, published %s\n", first.status.c_str(), first.versioned_name.c_str());
    fs::remove_all(data);
    fs::remove_all(zdir);
    fs::remove_all(tags_dir);
  }
  const double z = median(zoekt), c = median(ctags);
  std::printf("medians of %d rounds (seconds)\n", rounds);
  std::printf("  zoekt-git-index alone        %8.2f\n", z);
  std::printf("  ctags -R                     %8.2f\n", c);
  std::printf("  index, first run             %8.2f   ours (all but zoekt) %8.2f\n", median(cold), median(cold_ours));
  std::printf("  index, unchanged rerun       %8.2f   ours (all but zoekt) %8.2f\n", median(warm), median(warm_ours));
  std::printf("  stage                         first    rerun\n");
  for (const std::string& stage : stage_order) {
    std::printf("    %-24s %8.2f %8.2f\n", stage.c_str(), median(cold_stages[stage]), median(warm_stages[stage]));
  }
  return median(warm_ours) <= z ? 0 : 1;
}
