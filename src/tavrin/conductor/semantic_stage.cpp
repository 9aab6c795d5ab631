// The semantic stage inside an index run and on its own: preparation before the syntax build,
// chunking of the build's parse trees, completion after the zoekt shards, and the report lines.
// Nothing here fails a run: every failure becomes one line on the console.
#include <exception>

#include "tavrin/chunker/chunker.h"
#include "tavrin/common/failure_text.h"
#include "tavrin/common/text.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"
#include "tavrin/embeddings/embeddings.h"
#include "tavrin/jobs.h"
#include "tavrin/registry.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"
#include "tavrin/syntax/syntax.h"

namespace fs = std::filesystem;

namespace tavrin::conductor {

namespace {

// The failed prefix marks an error in the stage; the skipped one marks a stage that did not run
// because the model is not there.
const std::string FAILED_PREFIX = "warning: semantic indexing failed (index still published): ";
const std::string SKIPPED_PREFIX = "semantic indexing skipped \xE2\x80\x94 ";
const std::string LOCAL_MODEL_ROUTE = "set TAVRIN_EMBEDDING_MODEL to a local model directory";

std::string message_of(const std::exception& e) { return e.what(); }

// Whether the repository's owner declined the model's download; false when the registry cannot say.
bool download_declined(const std::string& slug, const Root& root) {
  try {
    // Opening the registry sits inside the try as well, so an unreadable registry only changes the
    // wording of the advice.
    registry::Registry reg(config::registry_path(root));
    const std::optional<registry::RegisteredRepo> row = reg.get(slug);
    return row && row->semantic_declined;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Only a disk-full message is reworked. "database or disk is full" names no device, so it becomes
// "No space left on device: " plus the quoted table directory, with the original text in
// parentheses, followed by the command to run once space is free.
std::string semantic_failed_line(const std::string& message, const std::string& slug, const fs::path& table_dir) {
  if (!failure_text::says_disk_full(message)) return FAILED_PREFIX + message;
  // SQLite says only "database or disk is full": the device is named by the table it could not write.
  std::string named = failure_text::without_errno_markers(message);
  // Compared in lower case so that a message already carrying the phrase, in any casing, does not
  // get it twice.
  if (text::lower(named).find("no space left on device") == std::string::npos) {
    named = "No space left on device: " + text::quote_literal(table_dir.string()) + " (" + named + ")";
  }
  return FAILED_PREFIX + named + " \xE2\x80\x94 free space on the full disk, then `tavrin reindex " +
         text::shell_quote(slug) + " --semantic`";
}

fs::path vector_table_dir(const std::string& slug, const Root& root) {
  return semantic::SemanticStore(config::lancedb_dir(root)).table_dir(slug);
}

// A problem with a local model directory is looked for first, because such a model cannot be
// downloaded and the advice to run `tavrin index` at a terminal would lead nowhere.
std::string model_missing_line(const fs::path& repo_path, const embeddings::ModelIdentity& identity, bool declined) {
  if (const std::optional<std::string> problem = embeddings::local_model_problem(identity)) {
    return SKIPPED_PREFIX + "the embedding model directory " +
           text::quote_literal(embeddings::model_dir(identity).string()) + " set in TAVRIN_EMBEDDING_MODEL " + *problem;
  }
  const std::string path = text::shell_quote(repo_path.string());
  // The command needs --semantic here: offer_semantic_support returns without asking for a
  // declined repository unless that flag is given.
  if (declined) {
    return SKIPPED_PREFIX +
           "the embedding model is not installed and its download was declined for this repository; run `tavrin "
           "index " + path + " --semantic` in a terminal to be offered it again, or " + LOCAL_MODEL_ROUTE;
  }
  return SKIPPED_PREFIX + "the embedding model is not installed; run `tavrin index " + path +
         "` in a terminal to download it, or " + LOCAL_MODEL_ROUTE;
}

// An empty result means the reason is already on the console, so the caller just stops. A null
// manifest is accepted, as run_semantic_stage passes one.
std::optional<semantic::SemanticWork> prepare_semantic_stage(const fs::path& repo_path, const std::string& slug,
                                                             const Root& root,
                                                             const std::vector<std::string>& include_prefixes,
                                                             const snapshot_builder::SourceManifest* manifest,
                                                             const Console& console) {
  try {
    embeddings::EmbeddingModel& model = embeddings::default_model();
    // Checked before any preparation so that an absent model ends in advice on getting it, not in
    // a failure line. The registry is consulted only on this path.
    if (!embeddings::model_installed(model.identity())) {
      console(model_missing_line(repo_path, model.identity(), download_declined(slug, root)));
      return std::nullopt;
    }
    semantic::SemanticWork work = semantic::prepare_semantic(
        repo_path, slug, {.root = root, .model = nullptr, .include_prefixes = include_prefixes, .manifest = manifest});
    // A damaged table does not end the stage: the work is still returned after the warning.
    if (work.damaged_table) {
      console("warning: semantic: " + *work.damaged_table + " \xE2\x80\x94 rebuilding it from scratch");
    }
    return work;
  } catch (const std::exception& e) {
    console(semantic_failed_line(message_of(e), slug, vector_table_dir(slug, root)));
    return std::nullopt;
  }
}

void ChunkCollector::operator()(const snapshot_builder::CapturedFile& captured, std::string_view data,
                                const syntax::Tree& tree) {
  // The first failure is kept and later files are passed over, so error_message() reports the
  // original cause.
  if (error_) return;
  try {
    const std::string text = text::decode_utf8_replace(data);
    // The right side of an assignment is evaluated first, so a throw from chunk_file leaves no
    // empty entry under this path. The raw bytes go along as tree_source because decoding can
    // change lengths: one invalid byte replaced by U+FFFD takes three bytes and shifts what
    // follows.
    prepared_[captured.file_path] =
        chunker::chunk_file(captured.file_path, text, captured.file_hash.value_or(""), captured.language.value_or(""),
                            {.tree = &tree, .tree_source = data, .pool = &pool_});
  } catch (const std::exception&) {
    error_ = std::current_exception();
  }
}

std::string ChunkCollector::error_message() const {
  if (!error_) return "";
  try {
    // An exception_ptr gives no direct access to its exception, so it is rethrown to reach what().
    // operator() stores one only from a std::exception handler, which is why this single catch is
    // enough.
    std::rethrow_exception(error_);
  } catch (const std::exception& e) {
    return e.what();
  }
}

void print_semantic_report(const semantic::SemanticIndexReport& report, const Console& console) {
  console("semantic: " + std::to_string(report.rows) + " chunks from " + std::to_string(report.files) + " files");
  for (const auto& skipped : report.skipped) {
    console("semantic: skipped " + skipped.file_path + " (" + skipped.reason + ")");
  }
  if (report.token_stats) {
    console("semantic: chunk tokens p50=" + std::to_string(report.token_stats->p50) +
            " p90=" + std::to_string(report.token_stats->p90) + " max=" + std::to_string(report.token_stats->max));
  }
  if (report.prefix_warning && !report.prefix_warning->empty()) console("warning: " + *report.prefix_warning);
  // Unset and zero differ: unset prints that truncation was not measured, 0 prints nothing, and 3
  // warns of 3 chunks.
  if (!report.truncated) {
    console("semantic: could not measure truncation");
  } else if (*report.truncated > 0) {
    console("warning: " + std::to_string(*report.truncated) +
            " chunks exceeded the model's token limit and were truncated");
  }
}

bool finish_semantic_stage(semantic::SemanticWork& work, const semantic::PreparedChunks& prepared_chunks,
                           syntax::ParserPool& pool, const Console& console,
                           semantic::SemanticIndexReport* report_out) {
  // This loop only reports; the map goes on to finish_semantic unchanged. Files without an entry
  // are passed over silently, so an empty map prints nothing here.
  for (const semantic::SemanticInput& input : work.inputs) {
    const auto entry = prepared_chunks.find(input.file_path);
    if (entry != prepared_chunks.end() && semantic::prepared_chunks_stale(entry->second, input)) {
      console("debug: semantic: discarding prepared chunks for " + input.file_path +
              " \xE2\x80\x94 file hash changed between syntax capture and semantic finish; re-chunking from source");
    }
  }
  try {
    semantic::SemanticIndexReport report = semantic::finish_semantic(work, prepared_chunks, pool);
    print_semantic_report(report, console);
    // Moved out only after printing, since the move may empty it. On failure the caller's report
    // stays untouched, so the return value has to be checked first.
    if (report_out) *report_out = std::move(report);
    // True also covers a table with no rows; offer_semantic_support therefore tests report.rows
    // itself before marking the repository indexed.
    return true;
  } catch (const embeddings::SemanticExtraMissingError& e) {
    // This handler must stay ahead of the std::exception one: handlers are tried in order, and the
    // general one would report a missing model as a failure.
    console(SKIPPED_PREFIX + message_of(e));
    return false;
  } catch (const std::exception& e) {
    console(semantic_failed_line(message_of(e), work.slug, work.store.table_dir(work.slug)));
    return false;
  }
}

bool run_semantic_stage(const fs::path& repo_path, const std::string& slug, const Root& root,
                        const std::vector<std::string>& include_prefixes, const Console& console,
                        semantic::SemanticIndexReport* report_out) {
  // Declared outside the try so that the lock lives until the function returns and covers both
  // preparing and finishing the table.
  std::optional<jobs::BuildLock> lock;
  try {
    lock.emplace(jobs::build_lock(slug, jobs::Options{.root = root}));
  } catch (const jobs::BuildLockHeld&) {
    console("note: semantic indexing skipped \xE2\x80\x94 another index of " + slug +
            " is running; its own semantic stage builds the table");
    return false;
  }
  std::optional<semantic::SemanticWork> work =
      prepare_semantic_stage(repo_path, slug, root, include_prefixes, nullptr, console);
  if (!work) return false;
  syntax::ParserPool pool;
  // No syntax build ran here, so there are no prepared chunks to hand over.
  return finish_semantic_stage(*work, semantic::PreparedChunks{}, pool, console, report_out);
}

}  // namespace tavrin::conductor
