// Throughput of declaration extraction over every supported file of a directory, next to the bare
// tree-sitter parse of the same files.
//
//   bench_syntax_extract DIR [--rounds N] [--max-bytes N] [--budget PERCENT]
//
// Each round makes three passes over all files, each pass timing one thing for every file:
//   parse    the bare parse (ParserPool::parse);
//   extract  the whole extract_file (identity, file hash, UTF-8 check, parse, walk and rules);
//   walk     extract_file on a tree parsed beforehand, outside the timing: the walk and the rules
//            (with the identity, the file hash and the UTF-8 check).
// Prints per language and in total: files, MB, declarations, parse MB/s, extract MB/s and
// declarations/s, and the cost over the bare parse, both as extract - parse and as walk alone.
// Times are the thread's CPU time, so other load on the machine disturbs them less; each figure is
// the best of N rounds. Exits 1 when the walk costs the budget (30% of the parse) or more in total.
//
// Files that are not valid UTF-8 (extracted as "failed" without a parse) and files larger than
// --max-bytes are left out of all three passes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tavrin/common/text.h"
#include "tavrin/syntax/syntax.h"

#include "support.h"

namespace fs = std::filesystem;
using namespace tavrin;
using bench::thread_cpu_seconds;

namespace {

struct SourceFile {
  std::string path;
  std::string language;
  std::string bytes;
};

struct Totals {
  size_t files = 0;
  size_t bytes = 0;
  size_t declarations = 0;
  double parse_s = 0;
  double extract_s = 0;
  double walk_s = 0;
};

std::vector<SourceFile> collect(const fs::path& root, size_t max_bytes, size_t& skipped) {
  std::vector<SourceFile> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_directory() && it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink() || !it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), root).generic_string();
    auto language = syntax::language_for_path(rel);
    if (!language) continue;
    if (it->file_size() > max_bytes) {
      ++skipped;
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    if (!text::is_valid_utf8(bytes)) {
      ++skipped;
      continue;
    }
    files.push_back({rel, *language, std::move(bytes)});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

double percent_over(double cost, double base) { return base > 0 ? 100.0 * cost / base : 0.0; }

void print_row(const std::string& name, const Totals& t) {
  const double mb = static_cast<double>(t.bytes) / 1e6;
  std::printf("%-11s %7zu %9.2f %9zu %10.2f %10.2f %12.0f %11.1f%% %10.1f%%\n", name.c_str(), t.files, mb,
              t.declarations, mb / t.parse_s, mb / t.extract_s, static_cast<double>(t.declarations) / t.extract_s,
              percent_over(t.extract_s - t.parse_s, t.parse_s), percent_over(t.walk_s, t.parse_s));
}

[[noreturn]] void usage(const char* program) {
  bench::usage(program, "DIR [--rounds N] [--max-bytes N] [--budget PERCENT]");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage(argv[0]);
  const fs::path root = argv[1];
  int rounds = 3;
  size_t max_bytes = 2'000'000;
  double budget = 30.0;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) usage(argv[0]);
    if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--max-bytes") == 0) {
      max_bytes = static_cast<size_t>(std::atoll(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--budget") == 0) {
      budget = std::atof(argv[i + 1]);
    } else {
      usage(argv[0]);
    }
  }

  size_t skipped = 0;
  const std::vector<SourceFile> files = collect(root, max_bytes, skipped);
  if (files.empty()) {
    std::fprintf(stderr, "no supported files under %s\n", root.c_str());
    return 1;
  }

  std::map<std::string, Totals> per_language;
  for (const auto& f : files) {
    Totals& t = per_language[f.language];
    ++t.files;
    t.bytes += f.bytes.size();
    t.parse_s = t.extract_s = t.walk_s = 1e300;
  }

  syntax::ParserPool pool;
  for (const auto& [language, t] : per_language) pool.parse(language, "");  // grammars loaded up front
  for (int round = 0; round < rounds; ++round) {
    std::map<std::string, double> parse_s, extract_s, walk_s;
    std::map<std::string, size_t> declarations;
    for (const auto& f : files) {
      const double start = thread_cpu_seconds();
      syntax::TreePtr tree = pool.parse(f.language, f.bytes);
      parse_s[f.language] += thread_cpu_seconds() - start;
    }
    for (const auto& f : files) {
      const double start = thread_cpu_seconds();
      const auto parsed = syntax::extract_file(f.path, f.bytes, f.language, {.pool = pool});
      extract_s[f.language] += thread_cpu_seconds() - start;
      declarations[f.language] += parsed.symbols.size();
    }
    for (const auto& f : files) {
      syntax::TreePtr tree = pool.parse(f.language, f.bytes);
      const double start = thread_cpu_seconds();
      const auto walked = syntax::extract_file(f.path, f.bytes, f.language, {.pool = pool, .tree = tree});
      walk_s[f.language] += thread_cpu_seconds() - start;
    }
    for (auto& [language, t] : per_language) {
      t.parse_s = std::min(t.parse_s, parse_s[language]);
      t.extract_s = std::min(t.extract_s, extract_s[language]);
      t.walk_s = std::min(t.walk_s, walk_s[language]);
      t.declarations = declarations[language];
    }
  }

  Totals total;
  std::printf("%s: %zu files (%zu skipped: larger than %zu bytes or not UTF-8), best of %d rounds, CPU time\n",
              root.c_str(), files.size(), skipped, max_bytes, rounds);
  std::printf("%-11s %7s %9s %9s %10s %10s %12s %12s %11s\n", "language", "files", "MB", "decls", "parse MB/s",
              "extr MB/s", "extr decls/s", "extr-parse", "walk alone");
  for (const auto& [language, t] : per_language) {
    print_row(language, t);
    total.files += t.files;
    total.bytes += t.bytes;
    total.declarations += t.declarations;
    total.parse_s += t.parse_s;
    total.extract_s += t.extract_s;
    total.walk_s += t.walk_s;
  }
  print_row("total", total);
  const double walk_cost = percent_over(total.walk_s, total.parse_s);
  std::printf("walk and rules cost %.1f%% on top of the bare parse (budget %.0f%%): %s\n", walk_cost, budget,
              walk_cost < budget ? "ok" : "OVER BUDGET");
  return walk_cost < budget ? 0 : 1;
}
