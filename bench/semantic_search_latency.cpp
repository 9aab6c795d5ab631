// Latency of a semantic search over large vector tables: tables of ROWS synthetic unit vectors of
// 384 and of 1024 dimensions, queries encoded by a real embedding model (all-MiniLM-L6-v2, the
// test model setup.sh installs; its 384-dimension query is repeated to fill 1024 dimensions and
// normalised again).
//
//   bench_semantic_search_latency [--rows N] [--queries N] [--cold-runs N] [--model DIR]
//
// Warm: one process, the model loaded and the table opened by a first search, then each query
// timed. Cold: a new process per run whose first search is timed (model load, table open, scan).
// For 384 dimensions the whole search (semantic_search: identity check, encode, scan, fusion) is
// timed; for 1024 the encode and the table scan (SemanticStore::search) are timed one after the
// other, since no real model of that width is installed. Prints p50 and p99 in milliseconds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tavrin/chunker/chunker.h"
#include "tavrin/common/process.h"
#include "tavrin/config.h"
#include "tavrin/embeddings/embeddings.h"
#include "tavrin/semantic/search.h"
#include "tavrin/semantic/store.h"

#include "support.h"

namespace fs = std::filesystem;
using namespace tavrin;
using bench::Clock;
using bench::ms_since;

namespace {

const std::string SLUG = "bench";

const char* const QUERIES[] = {
    "parse a date from text",          "open a database connection",      "retry a failed request",
    "read the configuration file",     "split a string on white space",   "compute a checksum of a file",
    "start the web server",            "sort items by their score",       "escape html special characters",
    "walk a directory tree",           "decode base64 data",              "format a timestamp as text",
    "find the longest common prefix",  "merge two sorted lists",          "validate an email address",
    "resize an image",                 "hash a password",                 "send an http request",
    "parse command line arguments",    "serialise an object to json",
};

// The nearest rank to p * (n - 1).
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::vector<float> widen(const std::vector<float>& v, size_t dim) {
  std::vector<float> out(dim);
  double norm = 0;
  for (size_t i = 0; i < dim; ++i) {
    out[i] = v[i % v.size()];
    norm += static_cast<double>(out[i]) * out[i];
  }
  for (float& x : out) x = static_cast<float>(x / std::sqrt(norm));
  return out;
}

void write_table(const fs::path& root, const semantic::TableIdentity& id, size_t rows, size_t dim) {
  std::mt19937 rng(42);
  std::normal_distribution<float> normal;
  std::vector<semantic::Row> table;
  table.reserve(rows);
  for (size_t r = 0; r < rows; ++r) {
    std::vector<float> v(dim);
    double norm = 0;
    for (float& x : v) {
      x = normal(rng);
      norm += static_cast<double>(x) * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    const std::string path = "src/module_" + std::to_string(r / 20) + ".py";
    const int64_t start = static_cast<int64_t>(r % 20) * 30 + 1;
    table.push_back(semantic::Row{.chunk_id = std::string(32, '0'), .content_hash = std::to_string(r),
                                  .file_hash = path, .file_path = path, .start_line = start,
                                  .end_line = start + 29, .symbol_name = "fn_" + std::to_string(r),
                                  .language = "python",
                                  .content = "# " + path + "\ndef fn_" + std::to_string(r) + "():\n    pass\n",
                                  .vector = std::move(v), .model_name = id.model_name,
                                  .model_revision = id.model_revision, .query_prefix = id.query_prefix,
                                  .doc_prefix = id.doc_prefix, .content_format = id.content_format});
  }
  semantic::SemanticStore(config::lancedb_dir(root)).overwrite(SLUG, table);
}

semantic::TableIdentity identity_of(embeddings::EmbeddingModel& model) {
  return {model.identity().model_name, model.identity().revision, model.prefixes().query_prefix,
          model.prefixes().doc_prefix, chunker::CONTENT_FORMAT};
}

// One timed search: the whole hybrid search at 384 dimensions, encode + scan at others. Returns
// {total, encode, scan} in ms (encode and scan only measured apart at widths other than 384).
struct Timing {
  double total = 0, encode = 0, scan = 0;
};

Timing one_search(const fs::path& root, embeddings::EmbeddingModel& model, size_t dim, const std::string& query) {
  Timing t;
  if (dim == 384) {
    const auto start = Clock::now();
    semantic::semantic_search(SLUG, query, 10, {.root = root, .model = &model});
    t.total = ms_since(start);
    return t;
  }
  auto start = Clock::now();
  const std::vector<float> q = widen(model.embed_query(query), dim);
  t.encode = ms_since(start);
  start = Clock::now();
  semantic::SemanticStore(config::lancedb_dir(root)).search(SLUG, q, static_cast<int64_t>(semantic::VECTOR_TOP_K));
  t.scan = ms_since(start);
  t.total = t.encode + t.scan;
  return t;
}

int cold_child(const fs::path& root, const fs::path& model_dir, size_t dim) {
  embeddings::EmbeddingModel model({.model_name = model_dir.string()});
  const Timing t = one_search(root, model, dim, QUERIES[0]);
  std::printf("%.3f\n", t.total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t rows = 100'000, queries = 200, cold_runs = 10;
  fs::path model_dir = bench::test_model_dir();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--cold-child" && i + 3 < argc) {
      return cold_child(argv[i + 1], argv[i + 2], std::stoul(argv[i + 3]));
    }
    if (i + 1 >= argc) break;
    if (a == "--rows") rows = std::stoul(argv[++i]);
    else if (a == "--queries") queries = std::stoul(argv[++i]);
    else if (a == "--cold-runs") cold_runs = std::stoul(argv[++i]);
    else if (a == "--model") model_dir = argv[++i];
  }
  if (!fs::exists(model_dir / "config.json")) {
    std::fprintf(stderr, "no model at %s (run ./setup.sh --only test-model, or pass --model DIR)\n",
                 model_dir.c_str());
    return 1;
  }
  embeddings::EmbeddingModel model({.model_name = model_dir.string()});
  const semantic::TableIdentity id = identity_of(model);
  const fs::path root = bench::make_temp_dir("tavrin-bench-semsearch-");

  std::printf("%zu rows, %zu warm queries, %zu cold runs; model %s\n", rows, queries, cold_runs,
              model_dir.c_str());
  std::printf("%-6s %-6s %10s %10s %12s %12s\n", "dims", "phase", "p50 ms", "p99 ms", "encode p50", "scan p50");
  for (size_t dim : {size_t{384}, size_t{1024}}) {
    fs::remove_all(root);
    const auto write_start = Clock::now();
    write_table(root, id, rows, dim);
    std::fprintf(stderr, "table of %zu x %zu written in %.1f s\n", rows, dim, ms_since(write_start) / 1000);

    std::vector<double> cold;
    for (size_t r = 0; r < cold_runs; ++r) {
      const process::RunResult run = process::run(
          {fs::read_symlink("/proc/self/exe").string(), "--cold-child", root.string(), model_dir.string(),
           std::to_string(dim)},
          {.timeout = std::chrono::minutes(5)});
      if (run.returncode != 0) {
        std::fprintf(stderr, "cold run failed: %s\n", run.stderr_text().c_str());
        return 1;
      }
      cold.push_back(std::stod(run.stdout_text()));
    }
    std::printf("%-6zu %-6s %10.2f %10.2f %12s %12s\n", dim, "cold", percentile(cold, 0.5), percentile(cold, 0.99),
                "-", "-");

    one_search(root, model, dim, "warm up");
    std::vector<double> total, encode, scan;
    for (size_t q = 0; q < queries; ++q) {
      const Timing t = one_search(root, model, dim, QUERIES[q % std::size(QUERIES)] + std::string(q >= std::size(QUERIES) ? " " + std::to_string(q) : ""));
      total.push_back(t.total);
      encode.push_back(t.encode);
      scan.push_back(t.scan);
    }
    const bool split = dim != 384;
    char enc[32] = "-", sc[32] = "-";
    if (split) {
      std::snprintf(enc, sizeof enc, "%.2f", percentile(encode, 0.5));
      std::snprintf(sc, sizeof sc, "%.2f", percentile(scan, 0.5));
    }
    std::printf("%-6zu %-6s %10.2f %10.2f %12s %12s\n", dim, "warm", percentile(total, 0.5), percentile(total, 0.99),
                enc, sc);
  }
  fs::remove_all(root);
  return 0;
}
