// Retrieval quality of semantic search on real code: twenty questions about modules of Python's
// standard library (copied into a temporary git repository and indexed by the real index run with
// its semantic stage), each labelled with the file that answers it. Reports recall@5 and MRR@10 at
// the file level for the vector leg alone, the lexical (zoekt) leg alone and the fused answer.
//
//   bench_semantic_quality [--source DIR] [--model DIR] [--verbose]
//
// --source: the library directory to copy from (default /usr/lib/python3.11); --model: the
// embedding model directory (default the test model setup.sh installs); --verbose: the first fused
// results of each question whose answer is not first. Exits 1 when the fused
// answer is worse than the better single leg on either measure.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/chunker/chunker.h"
#include "tavrin/common/hash.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"
#include "tavrin/query/query.h"
#include "tavrin/search/search.h"
#include "tavrin/semantic/fusion.h"
#include "tavrin/semantic/query_shaping.h"
#include "tavrin/semantic/search.h"

#include "support.h"

namespace fs = std::filesystem;
using namespace tavrin;
using json::Json;

namespace {

const std::string SLUG = "stdlib";

// The corpus: the files the questions are about, and others that compete with them.
const char* const FILES[] = {
    "difflib.py",   "bisect.py",     "fnmatch.py",   "textwrap.py",  "shlex.py",      "heapq.py",
    "colorsys.py",  "quopri.py",     "glob.py",      "sched.py",     "secrets.py",    "graphlib.py",
    "netrc.py",     "getopt.py",     "filecmp.py",   "tempfile.py",  "statistics.py", "mimetypes.py",
    "_strptime.py", "timeit.py",     "argparse.py",  "base64.py",    "csv.py",        "copy.py",
    "fractions.py", "calendar.py",   "configparser.py", "shutil.py", "uuid.py",       "pprint.py",
    "random.py",    "fileinput.py",  "gzip.py",      "zipapp.py",    "stringprep.py", "tabnanny.py",
    "tokenize.py",  "gettext.py",    "ipaddress.py", "locale.py",
};

struct Question {
  const char* text;
  const char* answer;  // the file that answers it
};

// Written from reading the modules: each names what a function or class of its file does, in
// plain words rather than by its identifiers.
const Question QUESTIONS[] = {
    {"how similar are two sequences as a ratio of matching elements", "difflib.py"},
    {"insert an item into a sorted list and keep it sorted", "bisect.py"},
    {"check whether a file name matches a shell wildcard pattern", "fnmatch.py"},
    {"wrap a paragraph so that no line is longer than a given width", "textwrap.py"},
    {"split a command line string into words respecting quotes", "shlex.py"},
    {"pop the smallest item from a priority queue", "heapq.py"},
    {"convert a color from RGB to hue saturation value", "colorsys.py"},
    {"decode quoted-printable encoded bytes", "quopri.py"},
    {"find all path names matching a pattern, recursively through directories", "glob.py"},
    {"run events at scheduled times in priority order", "sched.py"},
    {"generate a random token that is safe to put in a URL", "secrets.py"},
    {"order the nodes of a dependency graph so that each comes after its predecessors", "graphlib.py"},
    {"read the login and password for a host from the user's credentials file", "netrc.py"},
    {"parse short and long command-line options the way unix getopt does", "getopt.py"},
    {"tell whether two files have the same contents", "filecmp.py"},
    {"create a temporary file that is deleted when it is closed", "tempfile.py"},
    {"calculate the median of a list of numbers", "statistics.py"},
    {"guess the content type of a file from its name", "mimetypes.py"},
    {"parse a date string according to a format into a time tuple", "_strptime.py"},
    {"measure how long a small piece of code takes to run", "timeit.py"},
};

constexpr size_t RANK_DEPTH = 10;

// The 1-based rank of the first result in `answer`'s file among the first RANK_DEPTH distinct
// paths of `paths`; 0 when it is not there.
size_t rank_of(const std::vector<std::string>& paths, const std::string& answer) {
  std::vector<std::string> seen;
  for (const std::string& p : paths) {
    if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
    seen.push_back(p);
    if (p == answer) return seen.size();
    if (seen.size() == RANK_DEPTH) break;
  }
  return 0;
}

std::string read_all(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::vector<std::string> paths_of(const Json& answer) {
  std::vector<std::string> paths;
  for (const Json& r : answer["results"]) paths.push_back(r["filePath"]);
  return paths;
}

// The vector table as the semantic stage would write it, for a build whose index run has no
// semantic stage: the chunker's chunks of every file, encoded by `model`.
void build_table(const fs::path& repo, const fs::path& data, embeddings::EmbeddingModel& model) {
  std::vector<chunker::Chunk> chunks;
  for (const char* f : FILES) {
    const std::string source = read_all(repo / f);
    for (chunker::Chunk& c : chunker::chunk_file(f, source, chunker::hash_file(source), "python"))
      chunks.push_back(std::move(c));
  }
  std::vector<std::string> texts;
  for (const chunker::Chunk& c : chunks) texts.push_back(c.content);
  const std::vector<embeddings::Vector> vectors = model.embed_texts(texts);
  std::vector<semantic::Row> rows;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const chunker::Chunk& c = chunks[i];
    rows.push_back(semantic::Row{.chunk_id = hash::uuid4_hex(), .content_hash = c.content_hash,
                                 .file_hash = c.file_hash, .file_path = c.file_path, .start_line = c.start_line,
                                 .end_line = c.end_line, .symbol_name = c.symbol_name.value_or(""),
                                 .language = c.language, .content = c.content, .vector = vectors[i],
                                 .model_name = model.identity().model_name,
                                 .model_revision = model.identity().revision,
                                 .query_prefix = model.prefixes().query_prefix,
                                 .doc_prefix = model.prefixes().doc_prefix,
                                 .content_format = chunker::CONTENT_FORMAT});
  }
  semantic::SemanticStore(config::lancedb_dir(data)).overwrite(SLUG, rows);
  std::fprintf(stderr, "vector table built here: %zu chunks\n", rows.size());
}

struct Score {
  double recall5 = 0;
  double mrr = 0;
  void add(size_t rank) {
    if (rank >= 1 && rank <= 5) recall5 += 1;
    if (rank >= 1) mrr += 1.0 / static_cast<double>(rank);
  }
  void finish(size_t n) {
    recall5 /= static_cast<double>(n);
    mrr /= static_cast<double>(n);
  }
};

}  // namespace

int main(int argc, char** argv) {
  fs::path source = "/usr/lib/python3.11";
  fs::path model_dir = bench::test_model_dir();
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--verbose") verbose = true;
    else if (a == "--source" && i + 1 < argc) source = argv[++i];
    else if (a == "--model" && i + 1 < argc) model_dir = argv[++i];
  }
  if (!fs::exists(model_dir / "config.json")) {
    std::fprintf(stderr, "no model at %s (run ./setup.sh --only test-model, or pass --model DIR)\n",
                 model_dir.c_str());
    return 1;
  }
  bench::put_tools_on_path();
  ::setenv("TAVRIN_EMBEDDING_MODEL", model_dir.c_str(), 1);

  const fs::path work = bench::make_temp_dir("tavrin-bench-quality-");
  const fs::path repo = work / "stdlib";
  const fs::path data = work / "data";
  fs::create_directories(repo);
  for (const char* f : FILES) fs::copy_file(source / f, repo / f);
  bench::git(repo, {"init", "-q"});
  bench::git(repo, {"add", "-A"});
  bench::git(repo, {"commit", "-q", "-m", "stdlib modules"});

  int status = 0;
  try {
    const conductor::IndexOutcome outcome = conductor::index_repo(repo, {.slug = SLUG, .root = data, .scip = true});
    std::fprintf(stderr, "indexed: %s\n", outcome.status.c_str());
    embeddings::EmbeddingModel model({.model_name = model_dir.string()});
    if (!semantic::SemanticStore(config::lancedb_dir(data)).table_identity(SLUG)) build_table(repo, data, model);

    search::ZoektLifecycle zoekt(config::zoekt_dir(data), data, {.port = bench::free_port()});
    const std::string url = zoekt.ensure_running();
    query::QueryService service(config::new_connection_cache(data));
    const sqlite::ConnectionPtr snapshot = service.connection(SLUG);

    Score vector, lexical, fused;
    std::printf("%-3s %-15s %6s %6s %6s  %s\n", "#", "answer", "vector", "zoekt", "fused", "question");
    size_t n = 0;
    for (const Question& q : QUESTIONS) {
      const size_t v = rank_of(paths_of(semantic::semantic_search(SLUG, q.text, RANK_DEPTH * 3,
                                                                  {.root = data, .model = &model})),
                               q.answer);
      std::vector<std::string> lexical_paths;
      const std::vector<search::ZoektHit> hits = semantic::detail::lexical_leg(SLUG, q.text, {.zoekt_base_url = url});
      for (const semantic::FusedHit& h : semantic::reciprocal_rank_fusion(SLUG, {}, hits))
        lexical_paths.push_back(h.file_path);
      const size_t l = rank_of(lexical_paths, q.answer);
      const Json fused_answer = semantic::semantic_search(
          SLUG, q.text, RANK_DEPTH * 3,
          {.root = data, .zoekt_base_url = url, .model = &model, .scip_conn = snapshot.get()});
      const size_t f = rank_of(paths_of(fused_answer), q.answer);
      if (verbose && f != 1) {
        for (size_t i = 0; i < 3 && i < fused_answer["results"].size(); ++i) {
          const Json& r = fused_answer["results"][i];
          std::fprintf(stderr, "  %s %s:%d-%d %s %.5f\n", q.answer, r["filePath"].get<std::string>().c_str(),
                       r["startLine"].get<int>(), r["endLine"].get<int>(), r["sources"].dump().c_str(),
                       r["score"].get<double>());
        }
      }
      vector.add(v);
      lexical.add(l);
      fused.add(f);
      std::printf("%-3zu %-15s %6zu %6zu %6zu  %s\n", ++n, q.answer, v, l, f, q.text);
    }
    vector.finish(n);
    lexical.finish(n);
    fused.finish(n);
    std::printf("\n%-14s %9s %7s\n", "leg", "recall@5", "MRR@10");
    std::printf("%-14s %9.2f %7.3f\n", "vector alone", vector.recall5, vector.mrr);
    std::printf("%-14s %9.2f %7.3f\n", "lexical alone", lexical.recall5, lexical.mrr);
    std::printf("%-14s %9.2f %7.3f\n", "fused", fused.recall5, fused.mrr);
    if (fused.recall5 < std::max(vector.recall5, lexical.recall5) || fused.mrr < std::max(vector.mrr, lexical.mrr)) {
      std::printf("fused answer is worse than the better single leg\n");
      status = 1;
    }
    zoekt.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(work);
  return status;
}
