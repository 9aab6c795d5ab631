// The semantic stage on a real code base: a first run (every chunk encoded) and an unchanged
// re-run (nothing encoded), with chunks, texts encoded, seconds and the share of encoding.
//   bench_semantic_stage [source-dir=/usr/lib/python3/dist-packages] [max-files=1200]
// The source files of the directory (suffixes the chunker knows) are copied into a fresh git
// repository. The model is TAVRIN_EMBEDDING_MODEL, else the test model that setup.sh installs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tavrin/chunker/chunker.h"
#include "tavrin/embeddings/embeddings.h"
#include "tavrin/semantic/stage.h"

#include "support.h"

namespace fs = std::filesystem;
namespace bench = tavrin::bench;
using bench::Clock;
using bench::seconds_since;

namespace {

size_t copy_sources(const fs::path& from, const fs::path& repo, size_t max_files) {
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && !it->is_symlink() && tavrin::chunker::language_for(it->path().string())) {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  if (files.size() > max_files) files.resize(max_files);
  for (const fs::path& f : files) {
    const fs::path to = repo / fs::relative(f, from);
    fs::create_directories(to.parent_path());
    fs::copy_file(f, to);
  }
  return files.size();
}

void report(const char* what, const tavrin::semantic::SemanticIndexReport& r, double seconds) {
  std::printf("%-10s files %lld, chunks %lld, texts encoded %lld, stage %.2f s, encoding %.2f s (%.0f%% of the stage)\n",
              what, static_cast<long long>(r.files), static_cast<long long>(r.rows),
              static_cast<long long>(r.encoded), seconds, r.encode_seconds,
              seconds > 0 ? 100.0 * r.encode_seconds / seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path source = argc > 1 ? argv[1] : "/usr/lib/python3/dist-packages";
  const size_t max_files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1200;
  if (!std::getenv("TAVRIN_EMBEDDING_MODEL")) ::setenv("TAVRIN_EMBEDDING_MODEL", bench::test_model_dir().c_str(), 1);
  const fs::path work = bench::make_temp_dir("tavrin-bench-semantic-");
  const fs::path repo = work / "repo";
  fs::create_directories(repo);
  const size_t copied = copy_sources(source, repo, max_files);
  bench::git(repo, {"init", "-q"});
  bench::git(repo, {"add", "-A"});
  bench::git(repo, {"commit", "-q", "-m", "bench"});
  std::printf("repository: %zu source files from %s\n", copied, source.c_str());

  const tavrin::semantic::PrepareOptions options{.root = work / "data"};
  auto t = Clock::now();
  const auto first = tavrin::semantic::index_semantic(repo, "bench", options);
  report("first", first, seconds_since(t));
  t = Clock::now();
  const auto again = tavrin::semantic::index_semantic(repo, "bench", options);
  report("unchanged", again, seconds_since(t));
  fs::remove_all(work);
  return again.encoded == 0 ? 0 : 1;
}
