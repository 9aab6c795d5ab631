// Capture + syntax build over a real repository: the cold build (every file parsed) and the
// rebuild of the unchanged tree that reuses the previous snapshot's rows.
//
//   bench_snapshot_build [REPOSITORY] [--rounds N] [--scip CONVERTED_DB]
//
// REPOSITORY defaults to the current directory. Exits 1 when the reuse rebuild takes a quarter of
// the cold build or more. With --scip (the `scip expt-convert` database of an index of that
// repository), also times the publish step on a copy of it: the merge of the syntax tables and the
// seal, once without the captured sources and once with them (the seal then marks call sites).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tavrin/common/sqlite.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

#include "support.h"

namespace fs = std::filesystem;
namespace sb = tavrin::snapshot_builder;
using tavrin::bench::Clock;
using tavrin::bench::seconds_since;

namespace {

// Figures of one capture plus syntax build. seconds covers both steps and capture_seconds only the
// first, so the build alone is their difference. The manifest is kept because the publish step
// later needs the captured sources that belong to this run's database.
struct Run {
  double seconds;
  double capture_seconds;
  sb::SyntaxBuildReport report;
  size_t tracked;
  sb::SourceManifest manifest;
};

// Merges the syntax database into a fresh copy of the converted one and seals it; the seconds.
double publish(const fs::path& converted, const fs::path& syntax_db, const fs::path& copy,
               const sb::SourceText& source_text) {
  // Every publish writes to the same target path, so the second one would throw without
  // overwrite_existing. The copy is made before the clock starts and is not part of the returned
  // time.
  fs::copy_file(converted, copy, fs::copy_options::overwrite_existing);
  const auto start = Clock::now();
  auto conn = tavrin::sqlite::Connection::open(copy);
  sb::copy_syntax_tables(syntax_db, *conn);
  // The seal works on the connection that has just received the syntax tables. Apart from
  // source_text the options are fixed, so the plain and the marked run differ only in whether call
  // sites are marked.
  sb::finalize_snapshot(*conn, sb::FinalizeOptions{.generation = "0123456789abcdef0123456789abcdef",
                                                   .commit_sha = "bench",
                                                   .published_at = "2026-01-01T00:00:00+00:00",
                                                   .source_hash = "bench",
                                                   .scip_state = "available",
                                                   .source_text = source_text});
  // Closing the connection before the clock is read puts its cost into the figure, and no handle
  // stays open when the next publish replaces the file.
  conn.reset();
  return seconds_since(start);
}

// A null previous makes this a cold build; otherwise previous is the database whose rows may be
// reused, and it must stay open until the call returns. Each call has its own parser pool, created
// before the clock starts, so no parser state passes from the cold run to the warm one.
Run capture_and_build(const fs::path& repo, const fs::path& scratch, tavrin::sqlite::Connection* previous) {
  tavrin::syntax::ParserPool pool;
  const auto start = Clock::now();
  const sb::SourceManifest manifest = sb::capture_sources(repo, scratch);
  const double captured = seconds_since(start);
  const sb::SyntaxBuildReport report =
      sb::build_snapshot_builder(scratch / "syntax.db", manifest, {.pool = pool, .previous = previous});
  // Read from the same start as captured, so this is the total of both steps. Copying the manifest
  // into the result comes afterwards and is not timed.
  const double seconds = seconds_since(start);
  return Run{seconds, captured, report, manifest.files.size(), manifest};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path repo = fs::current_path();
  int rounds = 3;
  fs::path converted;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      // At least one round is forced, so "0" or a word that is no number gives 1. The medians and
      // the "cold-(rounds - 1)" path below rely on this, as they index into non-empty vectors and
      // name an existing directory.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--scip") == 0 && i + 1 < argc) {
      converted = argv[++i];
    } else {
      repo = argv[i];
    }
  }
  const fs::path work = tavrin::bench::make_temp_dir("tavrin-bench-");
  const auto bench_start = Clock::now();
  // Exit status: 0 when both checks hold, 1 when one of them fails, 2 when an exception ended the
  // measurement.
  int status = 0;
  try {
    std::vector<double> cold_times;
    std::vector<double> warm_times;
    // Both are overwritten in each round. After the loop they describe the last round, so the
    // counts and capture times printed below come from that round, while the totals are medians
    // over all rounds.
    Run cold{};
    Run warm{};
    for (int round = 0; round < rounds; ++round) {
      // A directory per round keeps each cold build from finding the output of an earlier one.
      const fs::path cold_dir = work / ("cold-" + std::to_string(round));
      cold = capture_and_build(repo, cold_dir, nullptr);
      cold_times.push_back(cold.seconds);
      // The warm run reads the database its own round has just built. The connection lives until
      // the end of the iteration, which outlasts the build that borrows the raw pointer.
      auto previous = tavrin::sqlite::Connection::open_immutable(cold_dir / "syntax.db");
      warm = capture_and_build(repo, work / ("warm-" + std::to_string(round)), previous.get());
      warm_times.push_back(warm.seconds);
    }
    std::sort(cold_times.begin(), cold_times.end());
    std::sort(warm_times.begin(), warm_times.end());
    // The middle element after sorting: index 1 of 3 rounds, and index 2 of 4, the upper of the
    // two middle values.
    const double cold_s = cold_times[cold_times.size() / 2];
    const double warm_s = warm_times[warm_times.size() / 2];
    const auto& c = cold.report.counts;
    // Failed files count as extracted because an attempt was made on them; skipped and unsupported
    // ones do not. With 90 parsed, 8 partial and 2 failed, the reuse check below expects 100
    // reused files.
    const int64_t extracted = c.parsed + c.partial + c.failed;
    std::printf("repository: %s\n", repo.c_str());
    std::printf("tracked entries: %zu, extracted files: %lld (parsed %lld, partial %lld, failed %lld), "
                "skipped %lld, unsupported %lld\n",
                cold.tracked, static_cast<long long>(extracted), static_cast<long long>(c.parsed),
                static_cast<long long>(c.partial), static_cast<long long>(c.failed), static_cast<long long>(c.skipped),
                static_cast<long long>(c.unsupported));
    std::printf("cold capture + build:   %8.3f s  %10.1f files/s (extracted), %10.1f entries/s (median of %d)\n",
                cold_s, extracted / cold_s, cold.tracked / cold_s, rounds);
    std::printf("reuse rebuild:          %8.3f s  %10.1f files/s, reused %lld files (median of %d)\n", warm_s,
                extracted / warm_s, static_cast<long long>(warm.report.reused_files), rounds);
    std::printf("  of which capture:     cold %.3f s, reuse %.3f s (last round)\n", cold.capture_seconds,
                warm.capture_seconds);
    std::printf("reuse / cold:           %8.3f (must be under 0.25)\n", warm_s / cold_s);
    if (warm.report.reused_files != extracted) {
      std::printf("FAIL: the rebuild of an unchanged tree reused %lld of %lld files\n",
                  static_cast<long long>(warm.report.reused_files), static_cast<long long>(extracted));
      status = 1;
    }
    // Exactly a quarter fails too: with a cold median of 4.0 s, a reuse median of 1.0 s fails and
    // 0.9 s passes.
    if (!(warm_s < cold_s / 4)) {
      std::printf("FAIL: the reuse rebuild is not under a quarter of the cold build\n");
      status = 1;
    }
    if (!converted.empty()) {
      std::vector<double> plain_times;
      std::vector<double> marked_times;
      // The last cold database is the one that matches cold.manifest, so the marked seal sees the
      // sources its syntax rows were built from.
      const fs::path syntax_db = work / ("cold-" + std::to_string(rounds - 1)) / "syntax.db";
      const sb::SourceText source_text = sb::captured_text(cold.manifest);
      for (int round = 0; round < rounds; ++round) {
        // Plain and marked runs alternate, so a slow drift of the machine touches both medians.
        // The marked run comes second, which leaves the file with marked call sites for the count
        // below.
        plain_times.push_back(publish(converted, syntax_db, work / "published.db", nullptr));
        marked_times.push_back(publish(converted, syntax_db, work / "published.db", source_text));
      }
      std::sort(plain_times.begin(), plain_times.end());
      std::sort(marked_times.begin(), marked_times.end());
      const double plain_s = plain_times[plain_times.size() / 2];
      const double marked_s = marked_times[marked_times.size() / 2];
      auto conn = tavrin::sqlite::Connection::open(work / "published.db");
      int64_t marks = 0;
      for (const auto& row : conn->query("SELECT sites FROM scip_call_sites")) {
        // One row packs several call sites into a blob, so the total is the sum of the decoded
        // lengths and not the number of rows.
        marks += static_cast<int64_t>(sb::decode_call_sites(std::get<tavrin::sqlite::Blob>(row[0]).bytes).size());
      }
      std::printf("publish (merge + seal): %8.3f s without the sources, %8.3f s marking %lld call sites "
                  "(median of %d), ratio %.3f\n",
                  plain_s, marked_s, static_cast<long long>(marks), rounds,
                  marked_s / plain_s);
    }
  } catch (const std::exception& e) {
    // Catching here lets the scratch directory still be removed below.
    std::fprintf(stderr, "error: %s\n", e.what());
    status = 2;
  }
  const auto cleanup_start = Clock::now();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing, so the status found above is
  // still returned.
  fs::remove_all(work, ec);
  std::printf("bench wall time:        %8.3f s (of which removing the scratch copies %.3f s)\n",
              seconds_since(bench_start), seconds_since(cleanup_start));
  return status;
}
