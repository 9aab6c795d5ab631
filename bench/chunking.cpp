// Cost of semantic admission and chunking over a real tree, next to the syntax extraction of the
// same files.
//
//   bench_chunking DIR [--rounds N] [--no-copy] [--model DIR]
//
// DIR is copied into a temporary git repository (git init, nothing committed) so that admission
// runs git's ignore check as an index run would; --no-copy walks DIR itself. Then:
//   admission  iter_source_files, and per file the size rule, the read, the decoding and skip_reason;
//   syntax     extract_file (parse, walk and rules) on every admitted file the syntax module takes;
//   chunk      chunk_file with the worker's parser pool and no tree (files with definition rules
//              are parsed again);
//   shared     chunk_file with the tree of the syntax pass, as an index run hands it over;
//   budget     (with --model) as shared, measured by the embedding model's tokenizer as the semantic
//              stage measures it (the model is loaded before timing).
// After the passes, what the last pass's chunks hold: lines with code that lie in no chunk, and
// chunks whose lines lie inside their predecessor's (slices of one cut line excepted).
// Times are the thread's CPU time, best of N rounds. Prints files, MB, chunks, chunks/s and MB/s
// per pass, and chunking as a share of the syntax extraction.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/chunker/chunker.h"
#include "tavrin/common/text.h"
#include "tavrin/embeddings/embeddings.h"
#include "tavrin/syntax/syntax.h"

#include "support.h"

namespace fs = std::filesystem;
using namespace tavrin;
using bench::Clock;
using bench::seconds_since;
using bench::thread_cpu_seconds;

namespace {

struct Admitted {
  std::string rel_path;
  std::string language;  // the chunker's
  std::string bytes;
  std::string text;
  std::string file_hash;
};

struct Pass {
  double seconds = 1e300;
  size_t chunks = 0;
  size_t bytes = 0;
  size_t files = 0;
};

void keep_best(Pass& best, const Pass& round) {
  if (round.seconds < best.seconds) best = round;
}

void print_pass(const char* name, const Pass& p) {
  const double mb = static_cast<double>(p.bytes) / 1e6;
  std::printf("%-10s %7zu %9.2f %9zu %9.3f %12.0f %9.2f\n", name, p.files, mb, p.chunks, p.seconds,
              p.chunks ? static_cast<double>(p.chunks) / p.seconds : 0.0, mb / p.seconds);
}

fs::path make_git_copy(const fs::path& source) {
  const fs::path dir = bench::make_temp_dir("tavrin-bench-chunking-");
  fs::copy(source, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  bench::git(dir, {"init", "-q"});
  return dir;
}

[[noreturn]] void usage(const char* program) {
  bench::usage(program, "DIR [--rounds N] [--no-copy] [--model DIR]");
}

// Lines with code in no chunk, and chunks lying inside their predecessor, over one file.
struct Holding {
  size_t uncovered_lines = 0;
  size_t nested_chunks = 0;
};

void add_holding(Holding& h, const std::string& text, const std::vector<chunker::Chunk>& chunks) {
  const std::vector<std::string_view> lines = text::splitline_views(text);
  std::vector<bool> held(lines.size() + 1, false);
  for (const chunker::Chunk& c : chunks) {
    for (int64_t line = c.start_line; line <= c.end_line && line <= static_cast<int64_t>(lines.size()); ++line) {
      held[static_cast<size_t>(line)] = true;
    }
  }
  for (size_t k = 0; k < lines.size(); ++k) {
    if (!held[k + 1] && !text::strip(lines[k]).empty()) ++h.uncovered_lines;
  }
  for (size_t k = 1; k < chunks.size(); ++k) {
    const chunker::Chunk& a = chunks[k - 1];
    const chunker::Chunk& b = chunks[k];
    const bool one_line = a.start_line == a.end_line && b.start_line == b.end_line && a.start_line == b.start_line;
    if (!one_line && a.start_line <= b.start_line && b.end_line <= a.end_line) ++h.nested_chunks;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage(argv[0]);
  const fs::path source = argv[1];
  int rounds = 3;
  bool copy = true;
  std::string model_dir;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--no-copy") == 0) {
      copy = false;
    } else if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc) {
      model_dir = argv[++i];
    } else {
      usage(argv[0]);
    }
  }
  const fs::path repo = copy ? make_git_copy(source) : source;

  // Admission, timed on the wall clock since most of git's work happens in its own process.
  std::vector<Admitted> admitted;
  std::map<std::string, size_t> skipped;
  double admission_s = 1e300;
  size_t candidates = 0;
  for (int round = 0; round < rounds; ++round) {
    admitted.clear();
    skipped.clear();
    const auto start = Clock::now();
    const std::vector<chunker::SourceFile> files = chunker::iter_source_files(repo);
    candidates = files.size();
    for (const chunker::SourceFile& file : files) {
      std::error_code ec;
      const auto size = fs::file_size(file.path, ec);
      if (ec) continue;
      if (auto reason = chunker::oversized_file_reason(static_cast<int64_t>(size))) {
        ++skipped["too-large"];
        continue;
      }
      std::string bytes = chunker::read_source_file(repo, file.path);
      std::string text = text::decode_utf8_replace(bytes);
      if (auto reason = chunker::skip_reason(file.rel_path, text)) {
        ++skipped[reason->substr(0, reason->find(':'))];
        continue;
      }
      std::string file_hash = chunker::hash_file(bytes);
      admitted.push_back({file.rel_path, *chunker::language_for(file.rel_path), std::move(bytes), std::move(text),
                          std::move(file_hash)});
    }
    admission_s = std::min(admission_s, seconds_since(start));
  }
  size_t admitted_bytes = 0;
  for (const Admitted& a : admitted) admitted_bytes += a.bytes.size();

  syntax::ParserPool pool;
  // The syntax pass over the same files, keeping its trees for the shared pass.
  Pass syntax_best;
  std::vector<syntax::TreePtr> trees(admitted.size());
  for (int round = 0; round < rounds; ++round) {
    Pass p;
    const double start = thread_cpu_seconds();
    for (size_t k = 0; k < admitted.size(); ++k) {
      const Admitted& a = admitted[k];
      const auto language = syntax::language_for_path(a.rel_path);
      if (!language) continue;
      syntax::ParsedSyntax parsed = syntax::extract_file(a.rel_path, a.bytes, *language, {.pool = pool});
      trees[k] = std::move(parsed.tree);
      p.bytes += a.bytes.size();
      ++p.files;
    }
    p.seconds = thread_cpu_seconds() - start;
    keep_best(syntax_best, p);
  }

  std::unique_ptr<embeddings::EmbeddingModel> model;
  std::optional<chunker::TokenBudget> budget;
  struct {
    size_t calls = 0;
    size_t bytes = 0;
  } tokenized;
  if (!model_dir.empty()) {
    model = std::make_unique<embeddings::EmbeddingModel>(embeddings::ModelOptions{.model_name = model_dir});
    budget = chunker::TokenBudget{.count =
                                      [&](std::string_view t) {
                                        ++tokenized.calls;
                                        tokenized.bytes += t.size();
                                        return model->count_tokens(t);
                                      },
                                  .limit = model->token_limit()};
    budget->fits("load");
  }

  Holding holding;
  auto chunk_pass = [&](bool shared, const chunker::TokenBudget* measure) {
    Pass best;
    for (int round = 0; round < rounds; ++round) {
      Pass p;
      Holding h;
      const double start = thread_cpu_seconds();
      for (size_t k = 0; k < admitted.size(); ++k) {
        const Admitted& a = admitted[k];
        chunker::ChunkOptions options{.pool = &pool, .budget = measure};
        if (shared && trees[k]) {
          options.tree = trees[k].get();
          options.tree_source = a.bytes;
        }
        const std::vector<chunker::Chunk> chunks = chunker::chunk_file(a.rel_path, a.text, a.file_hash, a.language, options);
        p.chunks += chunks.size();
        p.bytes += a.bytes.size();
        ++p.files;
        if (round == 0) add_holding(h, a.text, chunks);
      }
      p.seconds = thread_cpu_seconds() - start;
      keep_best(best, p);
      if (round == 0) holding = h;
    }
    return best;
  };
  const Pass unshared = chunk_pass(false, nullptr);
  const Pass shared = chunk_pass(true, nullptr);
  tokenized = {};
  const Pass measured = budget ? chunk_pass(true, &*budget) : Pass{};

  size_t definition_files = 0;
  for (const Admitted& a : admitted) definition_files += chunker::has_definition_rules(a.language);
  std::printf("tree: %s (%s)\n", source.c_str(), copy ? "git copy" : "as is");
  std::printf("admission: %zu candidates, %zu admitted (%.2f MB, %zu with definition rules)", candidates,
              admitted.size(), static_cast<double>(admitted_bytes) / 1e6, definition_files);
  for (const auto& [tag, count] : skipped) std::printf(", %zu %s", count, tag.c_str());
  std::printf("; %.3f s wall\n\n", admission_s);
  std::printf("%-10s %7s %9s %9s %9s %12s %9s\n", "pass", "files", "MB", "chunks", "cpu s", "chunks/s", "MB/s");
  print_pass("syntax", syntax_best);
  print_pass("chunk", unshared);
  print_pass("shared", shared);
  if (budget) print_pass("budget", measured);
  std::printf("\nchunking / syntax extraction: %.1f%% without trees, %.1f%% with the syntax pass's trees\n",
              100.0 * unshared.seconds / syntax_best.seconds, 100.0 * shared.seconds / syntax_best.seconds);
  if (budget) {
    std::printf("budget / syntax extraction: %.1f%%; tokenizer: %zu calls, %.2f MB per round\n",
                100.0 * measured.seconds / syntax_best.seconds, tokenized.calls / static_cast<size_t>(rounds),
                static_cast<double>(tokenized.bytes) / 1e6 / rounds);
  }
  std::printf("%s pass: %zu lines with code in no chunk, %zu chunks inside their predecessor\n",
              budget ? "budget" : "shared", holding.uncovered_lines, holding.nested_chunks);
  if (copy) fs::remove_all(repo);
  return 0;
}
