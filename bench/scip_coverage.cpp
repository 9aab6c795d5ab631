// What the SCIP file coverage costs: the one pass over a snapshot's files that findReferences and
// callHierarchy pay on their first call per snapshot (later calls read it from the per-snapshot
// cache), on a synthetic snapshot of FILES files of which every other one has a SCIP document.
//
//   bench_scip_coverage [FILES] [--rounds N]
//
// FILES defaults to 50000 (a large monorepo). Prints the derivation's p50 and p99 and the cached
// look-up's, both in milliseconds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tavrin/common/sqlite.h"
#include "tavrin/query/detail.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

#include "support.h"

namespace bench = tavrin::bench;
namespace sqlite = tavrin::sqlite;

int main(int argc, char** argv) {
  int64_t files = 50000;
  int rounds = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (argv[i][0] != '-') {
      files = std::atoll(argv[i]);
    } else {
      bench::usage(argv[0], "[FILES] [--rounds N]");
    }
  }
  const std::filesystem::path dir = bench::make_temp_dir("tavrin-bench-coverage-");
  const std::filesystem::path db_path = dir / "snapshot.db";
  {
    sqlite::ConnectionPtr conn = sqlite::Connection::open(db_path);
    conn->exec("CREATE TABLE syntax_files (file_path TEXT PRIMARY KEY, language TEXT, in_scope INTEGER NOT NULL)");
    conn->exec("CREATE TABLE documents (id INTEGER PRIMARY KEY, language TEXT, relative_path TEXT NOT NULL UNIQUE)");
    conn->transaction([&] {
      sqlite::Statement file = conn->prepare("INSERT INTO syntax_files VALUES (?, 'python', 1)");
      sqlite::Statement doc = conn->prepare("INSERT INTO documents (relative_path) VALUES (?)");
      for (int64_t i = 0; i < files; ++i) {
        const std::string path = "pkg" + std::to_string(i % 97) + "/mod" + std::to_string(i) + ".py";
        file.bind(1, path).run();
        file.reset();
        if (i % 2 == 0) {
          doc.bind(1, path).run();
          doc.reset();
        }
      }
    });
  }
  sqlite::ConnectionPtr conn = sqlite::Connection::open(db_path);
  std::vector<double> derive;
  for (int r = 0; r < rounds; ++r) {
    const auto start = bench::Clock::now();
    const tavrin::snapshot_builder::ScipFileCoverage coverage = tavrin::snapshot_builder::scip_file_coverage(*conn);
    derive.push_back(bench::ms_since(start));
    if (coverage.covered_files + coverage.uncovered_files != files) return 1;
  }
  std::vector<double> cached;
  for (int r = 0; r < rounds * 100; ++r) {
    const auto start = bench::Clock::now();
    if (!tavrin::query::detail::scip_coverage_gap(*conn, "findReferences")) return 1;
    cached.push_back(bench::ms_since(start));
  }
  std::printf("%lld files: derivation p50 %.2f ms p99 %.2f ms; cached gap p50 %.4f ms p99 %.4f ms\n",
              static_cast<long long>(files), bench::percentile(derive, 0.5), bench::percentile(derive, 0.99),
              bench::percentile(cached, 0.5), bench::percentile(cached, 0.99));
  std::filesystem::remove_all(dir);
  return 0;
}
