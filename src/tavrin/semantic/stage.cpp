// The semantic stage: preparation (identity, admission, carry-over) and completion (chunking,
// encoding what is new, replacing the table).
#include "tavrin/semantic/stage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "tavrin/chunker/chunker.h"
#include "tavrin/common/errors.h"
#include "tavrin/common/fileio.h"
#include "tavrin/common/hash.h"
#include "tavrin/common/interrupt.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/embeddings/embeddings.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"
#include "tavrin/syntax/syntax.h"

namespace fs = std::filesystem;

namespace tavrin::semantic {

namespace {

int64_t size_on_disk(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw OSError(errno, path.string());
  return static_cast<int64_t>(st.st_size);
}

// The bytes of one candidate, from this run's captured copy when the manifest has one.
struct SourceBytes {
  std::string bytes;
  std::string file_hash;
  fs::path source_path;
};

SourceBytes read_candidate(const fs::path& repo_path, const fs::path& path,
                           const snapshot_builder::CapturedFile* captured) {
  if (captured && captured->source_path) {
    SourceBytes out{fileio::read_file(*captured->source_path), {}, *captured->source_path};
    out.file_hash = captured->file_hash && !captured->file_hash->empty() ? *captured->file_hash
                                                                          : chunker::hash_file(out.bytes);
    return out;
  }
  SourceBytes out{chunker::read_source_file(repo_path, path), {}, path};
  out.file_hash = chunker::hash_file(out.bytes);
  return out;
}

Row new_row(const chunker::Chunk& chunk, const std::vector<float>& vector, const TableIdentity& identity) {
  return Row{.chunk_id = hash::uuid4_hex(),
             .content_hash = chunk.content_hash,
             .file_hash = chunk.file_hash,
             .file_path = chunk.file_path,
             .start_line = chunk.start_line,
             .end_line = chunk.end_line,
             .symbol_name = chunk.symbol_name.value_or(""),
             .language = chunk.language,
             .content = chunk.content,
             .vector = vector,
             .model_name = identity.model_name,
             .model_revision = identity.model_revision,
             .query_prefix = identity.query_prefix,
             .doc_prefix = identity.doc_prefix,
             .content_format = identity.content_format};
}

// The model's tokenizer failed while chunks were measured.
struct TokenCountFailed {};

// The model's own measure of chunk texts; its failures surface as TokenCountFailed, so that the
// stage can chunk without it.
chunker::TokenBudget budget_of(embeddings::EmbeddingModel& model) {
  return chunker::TokenBudget{.count =
                                  [&model](std::string_view text) {
                                    try {
                                      return model.count_tokens(text);
                                    } catch (const std::exception&) {
                                      throw TokenCountFailed{};
                                    }
                                  },
                              .limit = model.token_limit()};
}

bool all_fit(const std::vector<chunker::Chunk>& chunks, const chunker::TokenBudget* budget) {
  return !budget || std::all_of(chunks.begin(), chunks.end(),
                                [&](const chunker::Chunk& c) { return budget->fits(c.content); });
}

// The chunks of every input, in input order: the prepared ones where they still match the file
// and fit the budget, else cut again from the input's own bytes.
std::vector<chunker::Chunk> chunks_of_inputs(const SemanticWork& work, const PreparedChunks& prepared,
                                             syntax::ParserPool& pool, const chunker::TokenBudget* budget) {
  std::vector<chunker::Chunk> chunks;
  for (const SemanticInput& input : work.inputs) {
    const auto supplied = prepared.find(input.file_path);
    if (supplied != prepared.end() && !prepared_chunks_stale(supplied->second, input) &&
        all_fit(supplied->second, budget)) {
      chunks.insert(chunks.end(), supplied->second.begin(), supplied->second.end());
      continue;
    }
    const std::string text = text::decode_utf8_replace(fileio::read_file(input.source_path));
    std::vector<chunker::Chunk> cut = chunker::chunk_file(input.file_path, text, input.file_hash, input.language,
                                                          {.tree = nullptr, .tree_source = {}, .pool = &pool, .budget = budget});
    chunks.insert(chunks.end(), std::make_move_iterator(cut.begin()), std::make_move_iterator(cut.end()));
  }
  return chunks;
}

// Encodes the pending texts (at least one call, so that the model loads even for none), in slices
// between which Ctrl-C is honoured, and files each vector under its chunk's content hash.
void encode_pending(embeddings::EmbeddingModel& model, const std::vector<const chunker::Chunk*>& pending,
                    const std::vector<std::string>& texts,
                    std::unordered_map<std::string, std::vector<float>>& vector_by_hash) {
  constexpr size_t SLICE = 256;
  size_t done = 0;
  do {
    const size_t n = std::min(SLICE, texts.size() - done);
    std::vector<embeddings::Vector> vectors = model.embed_texts(std::span(texts).subspan(done, n));
    if (vectors.size() != n) {
      throw RuntimeError("the embedding model returned " + std::to_string(vectors.size()) + " vectors for " +
                         std::to_string(n) + " texts");
    }
    for (size_t i = 0; i < n; ++i) vector_by_hash[pending[done + i]->content_hash] = std::move(vectors[i]);
    done += n;
    interrupt::check();
  } while (done < texts.size());
}

}  // namespace

TableIdentity identity_of(const embeddings::EmbeddingModel& model) {
  const embeddings::ModelIdentity id = model.identity();
  const embeddings::Prefixes prefixes = model.prefixes();
  return TableIdentity{.model_name = id.model_name,
                       .model_revision = id.revision,
                       .query_prefix = prefixes.query_prefix,
                       .doc_prefix = prefixes.doc_prefix,
                       .content_format = chunker::CONTENT_FORMAT};
}

SemanticWork prepare_semantic(const fs::path& repo_path, const std::string& slug, const PrepareOptions& options) {
  embeddings::EmbeddingModel& model = options.model ? *options.model : embeddings::default_model();
  SemanticWork work{.slug = slug,
                    .model = &model,
                    .store = SemanticStore(config::lancedb_dir(options.root)),
                    .identity = identity_of(model),
                    .admitted = 0,
                    .skipped = {},
                    .carried = {},
                    .inputs = {},
                    .vector_by_hash = {},
                    .damaged_table = std::nullopt};

  // Stored rows count only under an equal identity: vectors of another setup are never mixed in.
  // A table that cannot be read counts as none, so that this run's table replaces it.
  std::vector<PathRows> previous;
  try {
    if (work.store.table_identity(slug) == work.identity) previous = work.store.rows_by_path(slug);
  } catch (const DamagedTableError& e) {
    work.damaged_table = e.summary();
    previous.clear();
  }
  std::unordered_map<std::string_view, std::vector<Row>*> previous_by_path;
  for (PathRows& group : previous) {
    previous_by_path.emplace(group.file_path, &group.rows);
    for (const Row& row : group.rows) work.vector_by_hash[row.content_hash] = row.vector;
  }
  std::unordered_map<std::string_view, const snapshot_builder::CapturedFile*> manifest_by_path;
  if (options.manifest) {
    for (const auto& captured : options.manifest->files) manifest_by_path[captured.file_path] = &captured;
  }

  for (const auto& [path, rel_path] : chunker::iter_source_files(repo_path, options.include_prefixes)) {
    const bool forced = chunker::detail::force_included(rel_path, options.include_prefixes);
    if (!forced) {
      if (auto reason = chunker::oversized_file_reason(size_on_disk(path))) {
        work.skipped.push_back({rel_path, *reason});
        continue;
      }
    }
    const auto captured = manifest_by_path.find(rel_path);
    SourceBytes source = read_candidate(repo_path, path, captured == manifest_by_path.end() ? nullptr : captured->second);
    const std::string text = text::decode_utf8_replace(source.bytes);
    if (auto reason = chunker::skip_reason(rel_path, text, options.include_prefixes)) {
      work.skipped.push_back({rel_path, *reason});
      continue;
    }
    ++work.admitted;
    const auto old = previous_by_path.find(rel_path);
    if (old != previous_by_path.end() && !old->second->empty() && old->second->front().file_hash == source.file_hash) {
      // Each path is listed once, so its stored rows can move into the carried list.
      work.carried.insert(work.carried.end(), std::make_move_iterator(old->second->begin()),
                          std::make_move_iterator(old->second->end()));
      continue;
    }
    work.inputs.push_back(SemanticInput{.file_path = rel_path,
                                        .source_path = std::move(source.source_path),
                                        .file_hash = std::move(source.file_hash),
                                        .language = chunker::language_for(path.string()).value_or("")});
  }
  return work;
}

std::set<std::string, std::less<>> semantic_parse_paths(const SemanticWork& work) {
  std::set<std::string, std::less<>> out;
  for (const SemanticInput& input : work.inputs) {
    if (chunker::has_definition_rules(input.language)) out.insert(input.file_path);
  }
  return out;
}

bool prepared_chunks_stale(const std::vector<chunker::Chunk>& chunks, const SemanticInput& input) {
  return std::any_of(chunks.begin(), chunks.end(),
                     [&](const chunker::Chunk& c) { return c.file_hash != input.file_hash; });
}

std::optional<TokenStats> token_stats_of(std::vector<int64_t> counts) {
  if (counts.empty()) return std::nullopt;
  std::sort(counts.begin(), counts.end());
  const size_t n = counts.size();
  const auto p90 = std::min(static_cast<size_t>(static_cast<double>(n) * 0.9), n - 1);
  return TokenStats{.p50 = counts[n / 2], .p90 = counts[p90], .max = counts.back()};
}

SemanticIndexReport finish_semantic(SemanticWork& work, const PreparedChunks& prepared_chunks,
                                    syntax::ParserPool& pool) {
  // Chunks are sized by the model's tokenizer, so that encoding cuts none of them; a tokenizer
  // that fails leaves the sizes to the estimate (the truncation count then says it cannot tell).
  std::vector<chunker::Chunk> chunks;
  try {
    const chunker::TokenBudget budget = budget_of(*work.model);
    chunks = chunks_of_inputs(work, prepared_chunks, pool, &budget);
  } catch (const TokenCountFailed&) {
    chunks = chunks_of_inputs(work, prepared_chunks, pool, nullptr);
  }

  // Each distinct text without a stored vector is encoded once.
  std::vector<const chunker::Chunk*> pending;
  std::unordered_map<std::string_view, bool> seen;
  for (const chunker::Chunk& c : chunks) {
    if (seen.emplace(c.content_hash, true).second && !work.vector_by_hash.contains(c.content_hash)) {
      pending.push_back(&c);
    }
  }
  std::vector<std::string> texts;
  texts.reserve(pending.size());
  for (const chunker::Chunk* c : pending) texts.push_back(c->content);
  const auto encode_start = std::chrono::steady_clock::now();
  encode_pending(*work.model, pending, texts, work.vector_by_hash);
  const double encode_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - encode_start).count();

  // The model's own count of every text of the new table, carried rows included, so that the
  // figures describe what is published; encoding cuts the new texts over its limit.
  // A carried row keeps the count the run that wrote it made (rows written before counts were kept
  // are counted here, once), and each new row keeps its own.
  std::optional<int64_t> truncated;
  std::optional<TokenStats> token_stats;
  std::unordered_map<std::string_view, int64_t> count_by_hash;
  try {
    auto count = [&](std::string_view content_hash, std::string_view content) {
      auto [it, added] = count_by_hash.try_emplace(content_hash, 0);
      if (added) it->second = static_cast<int64_t>(work.model->count_tokens(content));
      return it->second;
    };
    std::vector<int64_t> counts;
    counts.reserve(work.carried.size() + chunks.size());
    for (Row& row : work.carried) {
      if (!row.tokens) row.tokens = count(row.content_hash, row.content);
      counts.push_back(*row.tokens);
    }
    for (const chunker::Chunk& c : chunks) counts.push_back(count(c.content_hash, c.content));
    const auto limit = static_cast<int64_t>(work.model->token_limit());
    truncated = std::count_if(pending.begin(), pending.end(),
                              [&](const chunker::Chunk* c) { return count_by_hash.at(c->content_hash) > limit; });
    token_stats = token_stats_of(std::move(counts));
  } catch (const std::exception&) {
    truncated = std::nullopt;
    token_stats = std::nullopt;
  }

  std::vector<Row> rows;
  rows.reserve(chunks.size());
  for (const chunker::Chunk& c : chunks) {
    rows.push_back(new_row(c, work.vector_by_hash.at(c.content_hash), work.identity));
    if (token_stats) rows.back().tokens = count_by_hash.at(c.content_hash);
  }
  work.store.overwrite(work.slug, work.carried, rows);

  return SemanticIndexReport{.rows = static_cast<int64_t>(work.carried.size() + rows.size()),
                             .files = work.admitted,
                             .skipped = work.skipped,
                             .truncated = truncated,
                             .token_stats = token_stats,
                             .prefix_warning = work.model->prefix_warning(),
                             .encoded = static_cast<int64_t>(texts.size()),
                             .encode_seconds = encode_seconds};
}

SemanticIndexReport index_semantic(const fs::path& repo_path, const std::string& slug, const PrepareOptions& options) {
  PrepareOptions without_manifest = options;
  without_manifest.manifest = nullptr;
  SemanticWork work = prepare_semantic(repo_path, slug, without_manifest);
  syntax::ParserPool pool;
  return finish_semantic(work, PreparedChunks{}, pool);
}

}  // namespace tavrin::semantic
