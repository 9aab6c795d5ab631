// Exact cosine search over one vector table: write time, then cold and warm search latency.
//   bench_vector_search [rows=100000] [dim=1024] [searches=50]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tavrin/semantic/store.h"

#include "support.h"

namespace fs = std::filesystem;
using tavrin::bench::Clock;
using tavrin::bench::ms_since;

// Arguments are read by position, so a later one can be given only with the ones before it.
int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t dim = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const int searches = argc > 3 ? std::atoi(argv[3]) : 50;
  const fs::path dir = tavrin::bench::make_temp_dir("tavrin-bench-vectors-");
  // The fixed seed draws the same rows and queries on each run, so two runs measure the same work.
  std::mt19937 rng(42);
  std::normal_distribution<float> normal;
  std::vector<tavrin::semantic::Row> table(rows);
  for (size_t i = 0; i < rows; ++i) {
    auto& r = table[i];
    r.chunk_id = std::to_string(i);
    r.file_path = "src/file" + std::to_string(i / 20) + ".py";
    r.start_line = int64_t(i % 20) * 40 + 1;
    r.end_line = r.start_line + 39;
    r.content = "def f" + std::to_string(i) + "():\n    return " + std::to_string(i);
    r.model_name = "bench";
    r.model_revision = "1";
    r.vector.resize(dim);
    for (float& x : r.vector) x = normal(rng);
  }
  tavrin::semantic::SemanticStore store(dir);
  auto t = Clock::now();
  store.overwrite("bench", table);
  std::printf("write: %zu rows x %zu dims in %.0f ms\n", rows, dim, ms_since(t));
  // Frees the source rows before the searches: the default vectors alone take about 410 MB.
  table.clear();
  table.shrink_to_fit();

  std::vector<float> q(dim);
  std::vector<double> times;
  for (int i = 0; i < searches; ++i) {
    // The query is drawn before the clock starts.
    for (float& x : q) x = normal(rng);
    t = Clock::now();
    // A new store object for each search puts its construction inside the measured time.
    const auto hits = tavrin::semantic::SemanticStore(dir).search("bench", q, 30);
    times.push_back(ms_since(t));
    if (hits.size() != std::min<size_t>(30, rows)) return 1;
  }
  const double first = times.front();
  std::vector<double> warm(times.begin() + 1, times.end());
  // Sorting lets an index serve as a percentile: 50 searches leave 49 warm times, with p50 at
  // index 24 and p90 at 44.
  std::sort(warm.begin(), warm.end());
  if (!warm.empty()) {
    std::printf("search (limit 30): first %.1f ms, warm p50 %.1f ms, p90 %.1f ms, max %.1f ms over %zu\n", first,
                warm[warm.size() / 2], warm[std::min(warm.size() - 1, warm.size() * 9 / 10)], warm.back(),
                warm.size());
  }
  fs::remove_all(dir);
  return 0;
}
