#pragma once
// The semantic stage of an index run: fills a repository's vector table with one row per source
// chunk, re-encoding only what changed.
//
// `prepare_semantic` needs no model weights: it fixes the table identity, admits and hashes the
// repository's source files, carries over the stored rows of unchanged files (under an equal
// identity only), and lists the files that must be chunked. `finish_semantic` chunks those files
// (reusing chunks the caller made from the syntax build's parse trees when they still match),
// encodes only the chunk texts that have no stored vector, and replaces the table whole: its one
// write. `index_semantic` runs both for callers without a capture or parse trees.
//
// Threads: each call runs on the calling thread and takes no locks; a work record belongs to one
// run. Errors propagate: the stage catches nothing but a failing truncation count.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavrin/chunker/chunker.h"
#include "tavrin/semantic/store.h"

namespace tavrin::embeddings {
class EmbeddingModel;
}
namespace tavrin::snapshot_builder {
struct SourceManifest;
}

namespace tavrin::semantic {

// A file refused by admission: reason "too-large:<bytes>", "banner:<marker>" or
// "long-line:<characters>".
struct SkippedFile {
  std::string file_path;
  std::string reason;
  bool operator==(const SkippedFile&) const = default;
};

// An admitted file whose chunks need vectors (it changed, or nothing could be reused).
struct SemanticInput {
  std::string file_path;               // repository-relative, "/" separators
  std::filesystem::path source_path;   // the captured copy when there is one, else the working-tree file
  std::string file_hash;               // SHA-256 hex of the bytes read during preparation
  std::string language;                // the chunker's language for the suffix
  bool operator==(const SemanticInput&) const = default;
};

// What preparation decided, consumed by one completion of the same run.
struct SemanticWork {
  std::string slug;
  embeddings::EmbeddingModel* model = nullptr;  // not owned; outlives the work
  SemanticStore store;
  TableIdentity identity;
  int64_t admitted = 0;                 // carried files included
  std::vector<SkippedFile> skipped;     // candidate order
  std::vector<Row> carried;             // stored rows reused whole, file after file in candidate order
  std::vector<SemanticInput> inputs;    // candidate order
  // Stored vectors by chunk content hash (empty under another identity); completion adds the new
  // vectors.
  std::unordered_map<std::string, std::vector<float>> vector_by_hash;
  // Why the stored table could not be read (DamagedTableError::summary); nothing of it is reused
  // and completion replaces it whole.
  std::optional<std::string> damaged_table = std::nullopt;
};

struct PrepareOptions {
  // Data-directory override for the vector-store directory.
  std::optional<std::filesystem::path> root = std::nullopt;
  // Absent: embeddings::default_model().
  embeddings::EmbeddingModel* model = nullptr;
  // Paths (or directories) forced into the index.
  std::vector<std::string> include_prefixes = {};
  // This run's capture of the same repository: files in it are read from their captured copies.
  const snapshot_builder::SourceManifest* manifest = nullptr;
};

// The identity of a table that `model` builds, and the one a search with `model` expects: its name,
// revision and prefixes with this build's content format. Loads no weights.
TableIdentity identity_of(const embeddings::EmbeddingModel& model);

// Identity and admission decisions; loads no model weights and writes no table.
SemanticWork prepare_semantic(const std::filesystem::path& repo_path, const std::string& slug,
                              const PrepareOptions& options = {});

// The inputs whose language is chunked at definition boundaries: the files worth a parse tree
// shared with the syntax build.
std::set<std::string, std::less<>> semantic_parse_paths(const SemanticWork& work);

struct TokenStats {
  int64_t p50 = 0;
  int64_t p90 = 0;
  int64_t max = 0;
  bool operator==(const TokenStats&) const = default;
};

struct SemanticIndexReport {
  int64_t rows = 0;                      // rows of the new table: carried and new
  int64_t files = 0;                     // admitted files
  std::vector<SkippedFile> skipped = {};
  std::optional<int64_t> truncated = std::nullopt;  // newly encoded texts over the token limit
  // The model's token counts of every row of the new table; none without a row, or when the
  // model's tokenizer fails.
  std::optional<TokenStats> token_stats = std::nullopt;
  std::optional<std::string> prefix_warning = std::nullopt;
  // How many chunk texts this run encoded, and the seconds that took (not part of the printed
  // report).
  int64_t encoded = 0;
  double encode_seconds = 0;
  bool operator==(const SemanticIndexReport&) const = default;
};

// Chunks made during this run from the syntax build's parse trees, by repository-relative path.
using PreparedChunks = std::map<std::string, std::vector<chunker::Chunk>, std::less<>>;

// Whether a file's prepared chunks were cut from other bytes than the input's (any chunk with
// another file hash); false for no chunks.
bool prepared_chunks_stale(const std::vector<chunker::Chunk>& chunks, const SemanticInput& input);

// Chunks, encodes what has no vector and replaces the table with the carried rows followed by one
// new row per chunk. Adds the new vectors to work.vector_by_hash.
SemanticIndexReport finish_semantic(SemanticWork& work, const PreparedChunks& prepared_chunks,
                                    syntax::ParserPool& pool);

// Preparation without a manifest, then completion with no prepared chunks and a new parser pool.
SemanticIndexReport index_semantic(const std::filesystem::path& repo_path, const std::string& slug,
                                   const PrepareOptions& options = {});

// The figures (median, 90th percentile, maximum) of a table's token counts, as completion reports
// them.
std::optional<TokenStats> token_stats_of(std::vector<int64_t> estimates);

}  // namespace tavrin::semantic
