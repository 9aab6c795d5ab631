// Embedding throughput of our runtime against sentence-transformers (PyTorch on the CPU), on the
// same texts with the same thread count and batch size: a few hundred code chunks of 100 to 500
// tokens cut from this repository's own sources, encoded with the test model (all-MiniLM-L6-v2).
//
//   bench_embedding_throughput [--model DIR] [--threads N] [--texts N] [--batch N] [--python PY]
//                              [--source DIR]
//
// The source tree (for the texts and bench/embedding_reference.py) is --source, else
// $TAVRIN_SOURCE_DIR, else the current directory.
//
// The reference runs in a child Python from bench/embedding_reference_setup.sh's environment
// ($TAVRIN_TOOLS_PREFIX/venvs/embedding-reference, or --python); without it only our side is
// measured, with a message. Prints texts per second both ways, their ratio and the peak resident
// memory of each side.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/common/fileio.h"
#include "tavrin/common/process.h"
#include "tavrin/common/text.h"
#include "tavrin/embeddings/embeddings.h"
#include "tavrin/embeddings/parallel.h"

#include "support.h"

namespace fs = std::filesystem;
namespace bench = tavrin::bench;
namespace emb = tavrin::embeddings;

namespace {

// Chunks of 12 to 60 lines of the repository's C++ sources, each 400 to 2000 characters (about
// 100 to 500 tokens), in a fixed order.
std::vector<std::string> code_chunks(const fs::path& root, std::size_t wanted) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root / "src" / "tavrin")) {
    if (e.is_regular_file() && (e.path().extension() == ".cpp" || e.path().extension() == ".h")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> chunks;
  for (const auto& f : files) {
    const auto lines = tavrin::text::splitlines(tavrin::fileio::read_file(f), true);
    std::string chunk = "# file: " + fs::relative(f, root).string() + "\n";
    for (const auto& line : lines) {
      chunk += line;
      if (chunk.size() >= 400 + (chunks.size() % 7) * 220) {
        if (chunk.size() <= 2000) chunks.push_back(chunk);
        if (chunks.size() == wanted) return chunks;
        chunk = "# file: " + fs::relative(f, root).string() + "\n";
      }
    }
  }
  return chunks;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double cosine(const emb::Vector& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path model = bench::test_model_dir();
  fs::path python = bench::tools_prefix() / "venvs" / "embedding-reference" / "bin" / "python";
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::size_t count = 300;
  int batch = emb::DEFAULT_BATCH_SIZE;
  const char* source_env = std::getenv("TAVRIN_SOURCE_DIR");
  fs::path source = source_env != nullptr && *source_env != '\0' ? fs::path(source_env) : fs::current_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--model") model = argv[i + 1];
    else if (arg == "--threads") threads = std::stoul(argv[i + 1]);
    else if (arg == "--texts") count = std::stoul(argv[i + 1]);
    else if (arg == "--batch") batch = std::stoi(argv[i + 1]);
    else if (arg == "--python") python = argv[i + 1];
    else if (arg == "--source") source = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (!fs::is_directory(source / "src" / "tavrin")) {
    std::fprintf(stderr, "%s is not the tavrin source tree (pass --source)\n", source.c_str());
    return 2;
  }
  if (!fs::exists(model / "config.json")) {
    std::printf("skipped: the test model is not installed at %s (run ./setup.sh --only test-model)\n", model.c_str());
    return 0;
  }
  const std::vector<std::string> texts = code_chunks(source, count);
  std::printf("%zu code chunks, %zu threads, batch size %d, model %s\n", texts.size(), threads, batch, model.c_str());

  emb::parallel::set_threads(threads);
  emb::EmbeddingModel ours({.model_name = model.string(), .batch_size = batch, .query_prefix = "", .doc_prefix = ""});
  const std::size_t oversized = ours.count_oversized(texts);
  ours.embed_texts(std::vector<std::string>(texts.begin(), texts.begin() + std::min<std::size_t>(batch, texts.size())));
  const auto start = bench::Clock::now();
  const auto vectors = ours.embed_texts(texts);
  const double seconds = bench::seconds_since(start);
  const double ours_rate = double(texts.size()) / seconds;
  const long ours_rss = peak_rss_kib();
  std::printf("tavrin:                %8.1f texts/s  (%.2f s)  peak RSS %ld MiB  (%zu texts over %zu tokens)\n",
              ours_rate, seconds, ours_rss / 1024, oversized, emb::MAX_SEQ_LENGTH);

  if (!fs::exists(python)) {
    std::printf("reference skipped: no sentence-transformers environment at %s "
                "(run bench/embedding_reference_setup.sh, or pass --python)\n",
                python.c_str());
    return 0;
  }
  const fs::path texts_file = fs::temp_directory_path() / ("tavrin-bench-texts-" + std::to_string(::getpid()) + ".json");
  {
    std::FILE* f = std::fopen(texts_file.c_str(), "w");
    const std::string doc = nlohmann::json(texts).dump();
    std::fwrite(doc.data(), 1, doc.size(), f);
    std::fclose(f);
  }
  const auto result = tavrin::process::run(
      {python.string(), (source / "bench" / "embedding_reference.py").string(), model.string(),
       texts_file.string(), std::to_string(threads), std::to_string(batch), "512"},
      {.timeout = std::chrono::milliseconds(3'600'000)});
  fs::remove(texts_file);
  if (result.returncode != 0) {
    std::printf("reference skipped: sentence-transformers failed (exit %d): %s\n", result.returncode,
                result.stderr_text().substr(0, 2000).c_str());
    return 0;
  }
  const auto lines = tavrin::text::splitlines(result.stdout_text());
  const auto ref = nlohmann::json::parse(lines.back());
  const double ref_rate = ref.at("texts_per_second").get<double>();
  std::printf("sentence-transformers: %8.1f texts/s  (%.2f s)  peak RSS %ld MiB\n", ref_rate,
              ref.at("seconds").get<double>(), ref.at("peak_rss_kib").get<long>() / 1024);
  std::printf("ratio tavrin / reference: %.2f\n", ours_rate / ref_rate);
  std::printf("cosine of the first vector with the reference's: %.6f\n",
              cosine(vectors.at(0), ref.at("first_vector").get<std::vector<float>>()));
  return 0;
}
