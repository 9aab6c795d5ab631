// The index run: entry under the build lock and the staged body.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "tavrin/common/failure_text.h"
#include "tavrin/common/interrupt.h"
#include "tavrin/common/hash.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/text.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"
#include "tavrin/graph.h"
#include "tavrin/jobs.h"
#include "tavrin/publication.h"
#include "tavrin/registry.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"
#include "tavrin/syntax/syntax.h"

namespace fs = std::filesystem;

namespace tavrin::conductor {

namespace detail {

// The run's private scratch directory; removed (best effort) if the run leaves without remove().
class Scratch {
 public:
  explicit Scratch(std::string_view slug) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / (scratch_dir_prefix(slug, ::getpid()) + "XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) throw OSError(errno, templ);
    path_ = templ;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  const fs::path& path() const { return path_; }
  // Removes the directory; a failure propagates.
  void remove() {
    fs::path p = std::move(path_);
    path_.clear();
    fs::remove_all(p);
  }

 private:
  fs::path path_;
};

// Whether the pointer of the snapshot directory names `name` (a flip whose last sync failed).
bool pointer_names(const fs::path& target_dir, const std::string& name) {
  try {
    std::ifstream in(target_dir / store_access::POINTER_FILENAME, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return in.good() || in.eof() ? text::strip(content) == name : false;
  } catch (...) {
    return false;
  }
}

void crash_point(std::string_view point) {
  const char* at = std::getenv("TAVRIN_CRASH_AT");
  if (at != nullptr && point == at) ::kill(::getpid(), SIGKILL);
}

}  // namespace detail

namespace {

// Wall-clock seconds per stage, appended to the outcome as each stage ends. The stages a user waits
// for also end with one progress line; its seconds run from the previous line, so that the lines
// add up to the whole run (the checks count with the capture, everything after the semantic stage
// with the publication).
class StageClock {
 public:
  StageClock(std::vector<std::pair<std::string, double>>& out, std::string slug, Console progress)
      : out_(out), slug_(std::move(slug)), progress_(std::move(progress)) {}
  // `detail` says what the stage made, for its progress line.
  void done(const char* stage, const std::string& detail = "") {
    const auto now = std::chrono::steady_clock::now();
    out_.emplace_back(stage, std::chrono::duration<double>(now - last_).count());
    last_ = now;
    detail::crash_point(stage);
    const std::optional<std::string_view> label = progress_label(stage);
    if (!label || !progress_) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(now - reported_).count());
    reported_ = now;
    progress_("progress: " + slug_ + ": " + std::string(*label) + " done in " + seconds + " s" +
              (detail.empty() ? "" : " \xE2\x80\x94 " + detail));
  }

 private:
  static std::optional<std::string_view> progress_label(std::string_view stage) {
    static constexpr std::pair<std::string_view, std::string_view> LABELS[] = {
        {"capture", "capture"}, {"syntax", "syntax"},     {"scip", "SCIP"},
        {"zoekt", "zoekt"},     {"semantic", "semantic"}, {"retire", "publication"}};
    for (const auto& [name, label] : LABELS) {
      if (name == stage) return label;
    }
    return std::nullopt;
  }

  std::vector<std::pair<std::string, double>>& out_;
  std::string slug_;
  Console progress_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point reported_ = last_;
};

std::vector<ShardFile> published_shards(const std::vector<ShardMove>& moves) {
  std::vector<ShardFile> files;
  for (const ShardMove& move : moves) files.push_back(move.published);
  return files;
}

// Searches serve only the files of the commit a snapshot records, which must then be the commit the
// shards were built from: a HEAD that moved while the run worked fails the run.
void require_head_unmoved(const fs::path& repo_path, const std::string& sha) {
  const std::string now = git_head(repo_path);
  if (now != sha) {
    throw IndexingError("HEAD moved from " + sha + " to " + now +
                        " while the repository was being indexed \xE2\x80\x94 index it again");
  }
}

// The live snapshot for the syntax build to reuse rows from, or null. One that cannot be read is
// left out with a warning: the build starts from scratch and its publication replaces the file.
sqlite::ConnectionPtr open_reusable_snapshot(const std::string& slug, const Root& root, const Console& console) {
  try {
    return publication::open_previous_snapshot(slug, root);
  } catch (const publication::DamagedSnapshotError& e) {
    console("warning: " + slug + ": " + e.what() +
            " \xE2\x80\x94 building from scratch; this run's snapshot replaces it");
    return nullptr;
  }
}

// The commit of the snapshot a failed run leaves served, or absent when nothing is published.
std::optional<std::string> served_commit(const std::string& slug, const Root& root) {
  return config::served_snapshot(slug, root).commit;
}

// "off" (not asked), "skipped" (no model, or preparation failed), "failed", or the table's rows.
std::string semantic_detail(bool asked, bool prepared, const std::optional<semantic::SemanticIndexReport>& report) {
  if (!asked) return "off";
  if (!prepared) return "skipped";
  return report ? std::to_string(report->rows) + " chunks" : "failed";
}

IndexOutcome index_repo_locked(const fs::path& repo_path, const std::string& slug, const IndexOptions& options,
                               const Console& console) {
  const Root& root = options.root;
  IndexOutcome out;
  StageClock clock(out.stage_seconds, slug, options.progress);
  remove_dead_run_leftovers(slug, root);
  // Git input first: nothing has been opened or written yet.
  const std::string sha = git_head(repo_path);

  registry::Registry reg(config::registry_path(root));
  try {
    reject_duplicate_slug_for_path(reg, slug, repo_path);
    reject_slug_bound_to_another_path(reg, slug, repo_path);
  } catch (...) {
    reg.close();
    throw;
  }

  // Settings.
  std::optional<std::string> resolved_language;
  const std::optional<std::string>& explicit_language = options.language;
  const std::optional<std::string>& explicit_scheme = options.scheme;
  std::optional<std::string> language_override;
  std::optional<std::string> scheme;
  std::vector<std::string> semantic_include;
  bool scip_enabled = true;
  std::optional<registry::RegisteredRepo> existing;
  bool suppressed = false;
  try {
    language_override = resolve_language(reg, slug, options.language);
    if (language_override) {
      if (!has_indexer(*language_override)) {
        std::vector<std::string> keys;
        for (const auto& [lang, argv] : indexer_by_language()) keys.push_back(text::quote_literal(lang));
        throw UnsupportedLanguageError(text::quote_literal(slug) + " has a persisted language override " +
                                       text::quote_literal(*language_override) +
                                       " that is no longer supported (expected one of [" + text::join(keys, ", ") +
                                       "])");
      }
      resolved_language = language_override;
    } else {
      try {
        resolved_language = detect_language(repo_path).first;
      } catch (const UnsupportedLanguageError&) {
        resolved_language = registry::UNKNOWN_LANGUAGE;
      }
    }
    scheme = resolve_scheme(reg, slug, options.scheme);
    semantic_include = resolve_semantic_include(reg, slug, options.semantic_include);
    scip_enabled = resolve_scip_enabled(reg, slug, options.scip);
    existing = reg.get(slug);
    suppressed = scip_suppressed(existing ? &*existing : nullptr,
                                 SuppressionInputs{.watch = options.watch,
                                                   .scip_enabled = scip_enabled,
                                                   .explicit_scip = options.scip,
                                                   .language = explicit_language,
                                                   .scheme = explicit_scheme,
                                                   .head = sha});
  } catch (const std::exception& e) {
    record_failure_best_effort(reg, slug, repo_path, resolved_language.value_or(registry::UNKNOWN_LANGUAGE),
                               failure_reason(e), failure_text::without_errno_markers(e.what()), console,
                               served_commit(slug, root));
    reg.close();
    throw;
  }
  const std::string language = *resolved_language;

  // Decision and transitional record.
  const bool scip_supported = has_indexer(language);
  const bool attempt_wanted = scip_enabled && scip_supported && !suppressed;
  reg.upsert(slug, repo_path.string(), language, std::nullopt, registry::INDEXING_STATUS,
             registry::UpsertOptions{.scheme_override = scheme,
                                     .semantic_include = semantic_include,
                                     .language_override = language_override,
                                     .scip_enabled = scip_enabled});

  clock.done("checks");
  // Ctrl-C is honoured between stages, per file in the syntax build and inside every step process,
  // up to publication.
  interrupt::check();
  out.slug = slug;
  out.repo_path = repo_path;
  out.commit_sha = sha;
  out.language = language;
  out.scip_suppressed = suppressed;

  bool published = false;
  const fs::path target_dir = config::index_dir(slug, root);
  std::vector<ShardMove> shard_moves;
  bool shards_moved_in = false;
  try {
    std::optional<ScipAttempt> attempt;
    bool has_nav = false;
    {
      detail::Scratch scratch(slug);
      const snapshot_builder::SourceManifest manifest = snapshot_builder::capture_sources(repo_path, scratch.path());
      clock.done("capture", std::to_string(manifest.files.size()) + " files");
      interrupt::check();
      const fs::path syntax_db = scratch.path() / SYNTAX_DB_NAME;
      snapshot_builder::SyntaxBuildReport build_report;
      // One parser pool for the syntax build and the semantic stage, so grammars load once.
      syntax::ParserPool pool;
      semantic::PreparedChunks prepared_chunks;
      ChunkCollector collect_chunks(prepared_chunks, pool);
      std::optional<semantic::SemanticWork> sem_work;
      {
        sqlite::ConnectionPtr previous = open_reusable_snapshot(slug, root, console);
        if (options.semantic) {
          sem_work = prepare_semantic_stage(repo_path, slug, root, semantic_include, &manifest, console);
        }
        snapshot_builder::BuildOptions build{.pool = pool, .previous = previous.get()};
        if (sem_work) {
          build.parse_for = semantic::semantic_parse_paths(*sem_work);
          build.on_parsed = std::ref(collect_chunks);
        }
        build_report = snapshot_builder::build_snapshot_builder(syntax_db, manifest, build);
      }
      const auto& counts = build_report.counts;
      clock.done("syntax", snapshot_builder::counts_text(counts));
      interrupt::check();
      const bool syntax_gap = counts.failed != 0 || counts.partial != 0 || counts.skipped != 0;

      if (attempt_wanted) attempt = attempt_scip(repo_path, language, scheme, slug, scratch.path(), root);
      if (attempt && attempt->state == "available" && language == "python") {
        DependencyCheck check = missing_python_dependencies(repo_path);
        out.missing_dependencies = std::move(check.missing);
        out.dependencies_unasked = std::move(check.unasked);
      }

      clock.done("scip", attempt ? attempt->state : !scip_enabled ? "disabled" : "not attempted");
      interrupt::check();
      // Zoekt shards: required.
      const fs::path zoekt_dir = config::zoekt_dir(root);
      fs::create_directories(zoekt_dir);
      pin_zoekt_repo_name(repo_path, slug);
      const int64_t tracked = tracked_blob_count(repo_path);
      const fs::path zoekt_repo = zoekt_repository(repo_path, sha, slug, scratch.path());
      // Built aside: the web server loads whatever appears in the shard directory, and these
      // shards may appear there only with their snapshot.
      const ShardStaging staging(zoekt_dir, slug);
      // The shard indexer's ctags writes its temporary files where the run's scratch directory
      // takes them away, also when the run is killed.
      process::RunResult zoekt_result = run_step(zoekt_index_cmd(staging.path(), zoekt_repo), repo_path,
                                                 "zoekt-git-index", indexer_temp_env(scratch.path()));
      require_head_unmoved(repo_path, sha);
      warn_on_coverage_shortfall(slug, tracked, zoekt_result.stderr_text(), console);
      sweep_zoekt_tmp_orphans(slug, root);
      shard_moves = plan_shard_moves(staging.path(), zoekt_dir, slug);

      clock.done("zoekt");
      interrupt::check();
      // Semantic completion: optional, after the required stages, before anything is published.
      bool semantic_ok = false;
      if (sem_work && collect_chunks.failed()) {
        console(semantic_failed_line(collect_chunks.error_message(), slug, vector_table_dir(slug, root)));
      } else if (sem_work) {
        semantic::SemanticIndexReport report;
        semantic_ok = finish_semantic_stage(*sem_work, prepared_chunks, pool, console, &report);
        if (semantic_ok) out.semantic_report = std::move(report);
      }
      clock.done("semantic", semantic_detail(options.semantic, sem_work.has_value(), out.semantic_report));
      interrupt::check();
      snapshot_builder::validate_sources(repo_path, manifest);

      clock.done("validate");
      interrupt::check();
      const std::string generation = hash::uuid4_hex();
      const std::string versioned_name = publication::versioned_db_name(sha, generation);
      const std::string published_at = timeutil::utc_now_iso();

      // Finalise the snapshot database.
      const bool scip_path = attempt && attempt->db_path.has_value();
      const fs::path final_db = scip_path ? *attempt->db_path : syntax_db;
      std::string snapshot_state;
      if (scip_path) {
        snapshot_state = attempt->state;
      } else if (attempt) {
        snapshot_state = attempt->state;
      } else if (!scip_enabled) {
        snapshot_state = "disabled";
      } else if (suppressed && existing && existing->scip_state && !existing->scip_state->empty()) {
        snapshot_state = *existing->scip_state;
      } else {
        snapshot_state = "unsupported";
      }
      const std::optional<snapshot_builder::ScipConverter> scip_converter =
          scip_path ? attempt->converter : std::nullopt;
      std::optional<std::string> scip_reason;
      if (attempt && !scip_path) {
        scip_reason = attempt->reason;
      } else if (!attempt && suppressed && existing) {
        scip_reason = existing->scip_failure_reason;
      }
      {
        sqlite::ConnectionPtr conn = sqlite::Connection::open(final_db);
        if (scip_path) snapshot_builder::copy_syntax_tables(syntax_db, *conn);
        record_search_shards(*conn, published_shards(shard_moves));
        if (!out.missing_dependencies.empty()) snapshot_builder::record_missing_dependencies(*conn, out.missing_dependencies);
        // What narrowed the indexer's reading, for answers that miss the files it left out.
        if (scip_path) {
          if (auto setting = scip_scope_setting(repo_path, language)) {
            snapshot_builder::record_scip_scope(*conn, *setting);
          }
        }
        snapshot_builder::finalize_snapshot(*conn, snapshot_builder::FinalizeOptions{.generation = generation,
                                                                                     .commit_sha = sha,
                                                                                     .published_at = published_at,
                                                                                     .source_hash = manifest.source_hash,
                                                                                     .scip_state = snapshot_state,
                                                                                     .scip_converter = scip_converter,
                                                                                     .scip_failure_reason = scip_reason,
                                                                                     .source_text = snapshot_builder::captured_text(manifest)});
        if (scip_path) has_nav = index_has_navigation_data(*conn);
      }

      clock.done("finalize");
      interrupt::check();
      // Graph update: required.
      {
        graph::GraphStore store(config::registry_path(root));
        if (scip_path) {
          sqlite::ConnectionPtr conn = sqlite::Connection::open(final_db);
          graph::populate_graph_for_repo(store, slug, *conn,
                                         {.unnamed_package_name = own_package_name(repo_path, slug)});
        } else {
          graph::clear_graph_edges_for_repo(store, slug);
        }
        store.close();
      }

      clock.done("graph");
      interrupt::check();  // the last point where Ctrl-C stops the run: nothing is live yet
      // Outcome: the stage decision and status the final record and the snapshot's metadata hold.
      std::optional<registry::ScipStageFields> stage;
      if (attempt && attempt->state == "available") {
        stage = registry::ScipStageFields{.state = "available"};
      } else if (attempt) {
        stage = registry::ScipStageFields{.state = attempt->state,
                                          .failure_reason = attempt->reason,
                                          .failure_stderr = attempt->stderr_text,
                                          .failed_at_sha = sha};
      } else if (!scip_enabled) {
        stage = registry::ScipStageFields{.state = "disabled"};
      } else if (!scip_supported) {
        stage = registry::ScipStageFields{.state = "unsupported"};
      }
      std::string status;
      if (attempt && (attempt->state == "failed" || attempt->state == "unavailable")) {
        status = registry::DEGRADED_STATUS;
      } else if (suppressed) {
        status = registry::DEGRADED_STATUS;
      } else if (syntax_gap || (attempt && !has_nav)) {
        status = registry::PARTIAL_STATUS;
      } else {
        status = registry::INDEXED_STATUS;
      }
      std::optional<std::string> reason;
      std::optional<std::string> cause;
      if (status == registry::DEGRADED_STATUS) {
        // The cause every status surface shows is read from the output once, now.
        if (attempt) {
          reason = attempt->reason;
          if (reason) cause = failure_text::shown_reason(*reason, attempt->stderr_text.value_or(""));
        } else if (existing) {
          reason = existing->scip_failure_reason;
          if (reason) cause = failure_text::shown_reason(*reason, existing->scip_failure_stderr.value_or(""));
        }
      }
      // The registry row this run leaves, for a registry rebuilt from the published snapshots. A
      // run without a stage decision keeps the stored stage fields, as its final record does.
      store_access::RecordedRow recorded{.status = status,
                                         .status_reason = reason,
                                         .scip_enabled = scip_enabled,
                                         .language_override = language_override,
                                         .scheme_override = scheme,
                                         .semantic_include = semantic_include,
                                         .tracked_files = tracked};
      if (stage) {
        recorded.scip_state = stage->state;
        recorded.scip_failure_reason = stage->failure_reason;
        recorded.scip_failure_stderr = stage->failure_stderr;
        recorded.scip_failed_at_sha = stage->failed_at_sha;
      } else if (existing) {
        recorded.scip_state = existing->scip_state;
        recorded.scip_failure_reason = existing->scip_failure_reason;
        recorded.scip_failure_stderr = existing->scip_failure_stderr;
        recorded.scip_failed_at_sha = existing->scip_failed_at_sha;
      }
      // Publication: copy, metadata, pointer flip.
      fs::create_directories(target_dir);
      out.versioned_name = versioned_name;
      out.db_path = publication::copy_database(final_db, target_dir, versioned_name);
      detail::crash_point("published-copy");
      publication::write_metadata(target_dir, versioned_name,
                                  store_access::IndexMetadata{.project = config::PROJECT,
                                                              .repo = slug,
                                                              .branch = config::BRANCH,
                                                              .commit_sha = sha,
                                                              .published_at = published_at,
                                                              .generation = generation,
                                                              .source_hash = manifest.source_hash,
                                                              .repo_path = repo_path.string(),
                                                              .language = language,
                                                              .registry = std::move(recorded)});
      detail::crash_point("published-metadata");
      // The new set stands beside the published one until the pointer names its snapshot;
      // searches keep the files of the published commit only.
      move_shards_in(staging.path(), zoekt_dir, shard_moves);
      shards_moved_in = true;
      out.search_shards = published_shards(shard_moves);
      detail::crash_point("shards-moved");
      publication::publish_atomically(target_dir, versioned_name);
      published = true;

      clock.done("publish");
      out.generation = generation;
      out.published_at = published_at;
      out.snapshot_scip_state = snapshot_state;
      out.scip_attempt = attempt;
      out.has_navigation_data = has_nav;
      out.tracked_files = tracked;
      out.semantic_ok = semantic_ok;

      scratch.remove();

      clock.done("scratch");
      // Final record.
      reg.upsert(slug, repo_path.string(), language, sha, status,
                 registry::UpsertOptions{.scheme_override = scheme,
                                         .semantic_include = semantic_include,
                                         .language_override = language_override,
                                         .status_reason = reason,
                                         .status_cause = cause,
                                         .scip_enabled = scip_enabled,
                                         .scip_stage = stage});
      reg.mark_tracked_files(slug, tracked);
      // Only a table that holds rows makes semantic search available.
      if (semantic_ok && out.semantic_report && out.semantic_report->rows > 0) reg.mark_semantic_indexed(slug);
      out.status = status;
      out.status_reason = reason;

      if (suppressed && existing) {
        console("note: " + slug + ": SCIP skipped \xE2\x80\x94 the previous attempt (" +
                existing->scip_state.value_or("None") + ") failed at this commit (" +
                existing->scip_failure_reason.value_or("None") +
                "). Syntax and search were refreshed; force a SCIP retry with: tavrin index " + repo_path.string() +
                " --scip");
      } else if (attempt && attempt->state != "available") {
        // A reason that ends its own sentence (an error line usually does) gets no second full stop.
        const std::string reason_text = attempt->reason.value_or("");
        console("warning: " + slug + ": SCIP enrichment " + attempt->state + " \xE2\x80\x94 " + reason_text +
                (reason_text.ends_with('.') ? "" : ".") +
                " The syntax baseline and search were still published (exit-0 degraded).");
        // When the output has no line that states the error, the reason is only the step and its
        // command: point at the output, which the registry keeps and `status` shows.
        const std::string output = attempt->stderr_text.value_or("");
        if (const std::optional<std::string> last = last_output_line(output);
            last && !error_line(output) && text::strip(*last) != text::strip(attempt->reason.value_or(""))) {
          console("note: " + slug + ": the SCIP step's output ends with: " +
                  failure_text::shown_line(text::strip(*last)) + " \xE2\x80\x94 `tavrin status " +
                  text::shell_quote(slug) + "` shows its last lines");
        }
      }
      if (!out.missing_dependencies.empty()) console(missing_dependencies_line(slug, out.missing_dependencies));
      if (out.dependencies_unasked) console(unasked_dependencies_line(slug, *out.dependencies_unasked));
      if (attempt && attempt->state == "available" && !has_nav) {
        console("warning: " + slug +
                " published with symbols but no navigable positions (chunks/mentions empty) \xE2\x80\x94 per-file "
                "navigation will return no results. Check that the indexer emits occurrence ranges and that scip "
                "is >= v0.9.0.");
      }
    }
  } catch (const std::exception& e) {
    const std::string text = failure_text::without_errno_markers(e.what());
    const std::string reason = failure_reason(e);
    if (!published && !out.versioned_name.empty() && detail::pointer_names(target_dir, out.versioned_name)) {
      published = true;  // the flip happened but a later sync reported an error
    }
    if (!published) {
      if (shards_moved_in) withdraw_shards(config::zoekt_dir(root), shard_moves);
      record_failure_best_effort(reg, slug, repo_path, language, reason, text, console, served_commit(slug, root));
      throw IndexingError(text, std::current_exception());
    }
    const std::string note = reason + " \xE2\x80\x94 the navigation snapshot is already live (" + out.versioned_name +
                             "); recording its registry state failed";
    record_failure_best_effort(reg, slug, repo_path, language, note, text, console, served_commit(slug, root));
    throw IndexingError(note, std::current_exception());
  }

  clock.done("record");
  // Retirement, after the final record.
  try {
    retire_superseded_shards(slug, root, out.search_shards);
  } catch (const std::exception& e) {
    console("warning: retiring superseded search shards for " + slug + " failed \xE2\x80\x94 " +
            std::string(e.what()) + ". The new snapshot is live and recorded; the next index of " + slug +
            " removes them.");
  }
  try {
    out.retired = publication::retire_superseded_snapshots(slug, root, out.versioned_name);
  } catch (const std::exception& e) {
    try {
      console("warning: retiring superseded snapshots for " + slug + " failed \xE2\x80\x94 " + std::string(e.what()) +
              ". The new snapshot is live and recorded; the next successful index cleans them up.");
    } catch (...) {
      reg.close();
      throw;
    }
  }
  reg.close();
  clock.done("retire", out.status);
  return out;
}

}  // namespace

IndexOutcome index_repo(const fs::path& repo_path, const IndexOptions& options) {
  const Console console = options.console ? options.console : Console(stderr_console);
  const fs::path resolved = detail::resolve_path(repo_path);
  const std::string name =
      options.slug && !options.slug->empty() ? *options.slug : resolved.filename().string();
  const std::string slug = config::repo_slug(name);
  jobs::BuildLock lock = jobs::build_lock(slug, jobs::Options{.root = options.root});
  try {
    return index_repo_locked(resolved, slug, options, console);
  } catch (const NotAGitRepositoryError&) {
    // A mistyped path: the run stopped before it wrote anything, and leaves no lock file either.
    lock.release_and_remove();
    throw;
  }
}

}  // namespace tavrin::conductor
