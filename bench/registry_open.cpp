// The cost of opening and closing the registry, as every command, MCP tool call and dashboard
// request does, and of the check within it that the rows of the published repositories were
// restored, as each open makes it of a registry that has the mark.
//
//   bench_registry_open [--repos N] [--opens N]
//
// Fills a fresh registry with N rows (default 20), then opens and closes it N times (default
// 2000) and runs the restored-rows check as many times on one open connection. Reported: the
// median and 99th-percentile microseconds of each, with the thread's CPU time per open.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tavrin/registry.h"

#include "support.h"

namespace fs = std::filesystem;
using namespace tavrin;

int main(int argc, char** argv) {
  int repos = 20;
  int opens = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--repos") == 0) repos = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--opens") == 0) opens = std::atoi(argv[i + 1]);
  }
  const fs::path dir = bench::make_temp_dir("tavrin-bench-registry-");
  const fs::path db = dir / "registry.db";
  {
    registry::Registry reg(db);
    for (int i = 0; i < repos; ++i) {
      const std::string slug = "repo" + std::to_string(i);
      reg.upsert(slug, "/src/" + slug, "python", std::string(40, 'a'), registry::INDEXED_STATUS);
    }
    reg.close();
  }

  std::vector<double> open_us;
  const double cpu_start = bench::thread_cpu_seconds();
  for (int i = 0; i < opens; ++i) {
    const auto start = bench::Clock::now();
    registry::Registry reg(db);
    reg.close();
    open_us.push_back(bench::ms_since(start) * 1000.0);
  }
  const double cpu_per_open_us = (bench::thread_cpu_seconds() - cpu_start) / opens * 1e6;

  std::vector<double> check_us;
  {
    registry::Registry reg(db);
    for (int i = 0; i < opens; ++i) {
      const auto start = bench::Clock::now();
      (void)registry::detail::restore_published_rows(reg.connection(), dir);
      check_us.push_back(bench::ms_since(start) * 1000.0);
    }
    reg.close();
  }
  std::printf("registry open+close (%d rows): median %.1f us, p99 %.1f us, cpu %.1f us per open\n", repos,
              bench::percentile(open_us, 0.5), bench::percentile(open_us, 0.99), cpu_per_open_us);
  std::printf("restored-rows check:          median %.1f us, p99 %.1f us\n", bench::percentile(check_us, 0.5),
              bench::percentile(check_us, 0.99));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
