// Warm latency of the query service on a syntax snapshot of a real repository: the repository is
// captured, its syntax tables built and the result published into a scratch data directory, then
// document symbols and definitions (by syntax identifier and by qualified name) are asked many
// times through one QueryService.
//
//   bench_query_latency [REPOSITORY] [--calls N] [--data DIR]
//
// REPOSITORY defaults to the current directory. With --data the snapshot is published into DIR and
// kept, and a later run with the same DIR measures that snapshot again without indexing. Prints p50 and p99 per operation; exits 1 when a
// p99 reaches 5 ms.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/common/sqlite.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/config.h"
#include "tavrin/publication.h"
#include "tavrin/query/detail.h"
#include "tavrin/query/query.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

#include "support.h"

namespace fs = std::filesystem;
namespace bench = tavrin::bench;
namespace sb = tavrin::snapshot_builder;
namespace q = tavrin::query;
using bench::Clock;
using bench::seconds_since;

namespace {

constexpr double LIMIT_MS = 5.0;
const std::string SLUG = "bench";

// Every `step`-th value of the first column of `sql`, at most `limit` of them.
std::vector<std::string> sample(tavrin::sqlite::Connection& conn, const std::string& sql, size_t limit) {
  std::vector<std::string> all;
  tavrin::sqlite::Statement stmt = conn.prepare(sql);
  while (stmt.step()) all.push_back(stmt.column_text(0));
  if (all.size() <= limit) return all;
  std::vector<std::string> out;
  const double step = static_cast<double>(all.size()) / static_cast<double>(limit);
  for (size_t i = 0; i < limit; ++i) out.push_back(all[static_cast<size_t>(static_cast<double>(i) * step)]);
  return out;
}

double thread_cpu_ms() { return bench::thread_cpu_seconds() * 1000.0; }

struct Figures {
  double p50_ms;
  double p99_ms;
  double max_ms;
  double cpu_p50_ms;
  double cpu_p99_ms;
  size_t calls;
  size_t errors;
};

Figures measure(const std::vector<std::string>& inputs, int calls, const std::function<void(const std::string&)>& op) {
  std::vector<double> ms;
  std::vector<double> cpu;
  size_t errors = 0;
  auto one = [&](const std::string& input, bool record) {
    const double cpu_start = thread_cpu_ms();
    const auto start = Clock::now();
    try {
      op(input);
    } catch (const tavrin::Error&) {
      ++errors;  // an ambiguous or unknown name is an answer too
    }
    if (record) {
      ms.push_back(seconds_since(start) * 1000.0);
      cpu.push_back(thread_cpu_ms() - cpu_start);
    }
  };
  for (const std::string& input : inputs) one(input, false);  // warm-up: caches and pages
  errors = 0;
  for (int i = 0; i < calls; ++i) one(inputs[static_cast<size_t>(i) % inputs.size()], true);
  using bench::percentile;
  return Figures{percentile(ms, 0.50), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()),
                 percentile(cpu, 0.50), percentile(cpu, 0.99), ms.size(), errors};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path repo = fs::current_path();
  int calls = 5000;
  std::optional<fs::path> kept_data;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
      calls = std::max(100, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
      kept_data = fs::absolute(argv[++i]);
    } else {
      repo = argv[i];
    }
  }
  const fs::path scratch = bench::make_temp_dir("tavrin-bench-query-");
  const fs::path data = kept_data.value_or(scratch / "data");
  int status = 0;
  try {
    if (!fs::exists(tavrin::config::index_dir(SLUG, data) / "current")) {
    // Index the repository the way an index run does: capture, syntax build, seal, publish.
    const auto build_start = Clock::now();
    const sb::SourceManifest manifest = sb::capture_sources(repo, scratch / "copies");
    tavrin::syntax::ParserPool pool;
    const sb::SyntaxBuildReport report = sb::build_snapshot_builder(scratch / "syntax.db", manifest, {.pool = pool});
    const std::string commit = q::detail::git_head(repo.string()).value_or("0000000");
    const std::string published_at = tavrin::timeutil::utc_now_iso();
    {
      auto conn = tavrin::sqlite::Connection::open(scratch / "syntax.db");
      sb::finalize_snapshot(*conn, {.generation = "bench", .commit_sha = commit, .published_at = published_at,
                                    .source_hash = manifest.source_hash, .scip_state = "unavailable"});
    }
    tavrin::publication::publish_snapshot(
        scratch / "syntax.db", SLUG, data, tavrin::publication::versioned_db_name(commit, "bench"),
        tavrin::store_access::IndexMetadata{.project = tavrin::config::PROJECT, .repo = SLUG,
                                            .branch = tavrin::config::BRANCH, .commit_sha = commit,
                                            .published_at = published_at, .generation = "bench",
                                            .source_hash = manifest.source_hash});
    std::printf("repository %s: %zu tracked files (parsed %lld, partial %lld, failed %lld, skipped %lld, "
                "unsupported %lld), indexed and published in %.1f s\n",
                repo.c_str(), manifest.files.size(), static_cast<long long>(report.counts.parsed),
                static_cast<long long>(report.counts.partial), static_cast<long long>(report.counts.failed),
                static_cast<long long>(report.counts.skipped), static_cast<long long>(report.counts.unsupported),
                seconds_since(build_start));
    }

    const q::QueryService service(tavrin::config::new_connection_cache(data));
    auto conn = service.connection(SLUG);
    const int64_t declarations =
        std::get<int64_t>(*conn->scalar("SELECT COUNT(*) FROM syntax_symbols"));
    const std::vector<std::string> files = sample(
        *conn, "SELECT file_path FROM syntax_files WHERE state IN ('parsed', 'partial') ORDER BY file_path", 1000);
    const std::vector<std::string> ids = sample(*conn, "SELECT symbol FROM syntax_symbols ORDER BY rowid", 1000);
    const std::vector<std::string> names =
        sample(*conn, "SELECT qualified_name FROM syntax_symbols ORDER BY rowid", 1000);
    std::printf("%lld declarations; %zu files, %zu identifiers and %zu names sampled; %d timed calls each\n",
                static_cast<long long>(declarations), files.size(), ids.size(), names.size(), calls);

    struct Row {
      const char* label;
      Figures f;
    };
    const std::vector<Row> rows = {
        {"get_document_symbols", measure(files, calls, [&](const std::string& p) { service.get_document_symbols(SLUG, p); })},
        {"resolve_definition (identifier)",
         measure(ids, calls, [&](const std::string& s) { service.resolve_definition(SLUG, s); })},
        {"resolve_definition (qualified name)",
         measure(names, calls, [&](const std::string& s) { service.resolve_definition(SLUG, s); })},
    };
    for (const Row& r : rows) {
      std::printf("%-36s p50 %.3f ms  p99 %.3f ms  max %.3f ms  | cpu p50 %.3f ms  p99 %.3f ms  (%zu calls, %zu "
                  "answered with an error)\n",
                  r.label, r.f.p50_ms, r.f.p99_ms, r.f.max_ms, r.f.cpu_p50_ms, r.f.cpu_p99_ms, r.f.calls, r.f.errors);
      if (r.f.p99_ms >= LIMIT_MS) status = 1;
    }
    if (status != 0) std::printf("FAIL: a p99 reached %.0f ms\n", LIMIT_MS);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    status = 2;
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return status;
}
