#pragma once
// The index run: one repository from its working tree to a published snapshot and registry record,
// under the repository's build lock. Git checks and slug ownership, settings, capture of the tracked
// sources, the syntax baseline, the optional SCIP attempt (tool checks, the language's indexer,
// `scip expt-convert`), the zoekt name pin and shards, revalidation, merge and seal, the graph
// update, publication (copy, metadata, pointer flip), the final registry record and the retirement
// of superseded snapshots. A failed required stage records a failed run and publishes nothing; a
// failed, unavailable or suppressed SCIP attempt degrades the run and still publishes.
//
// The run writes nothing to the console itself: every diagnostic line ("warning: ...", "note: ...")
// goes to the Console given in its options (standard error by default), without its line end.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/common/errors.h"
#include "tavrin/common/failure_text.h"
#include "tavrin/common/process.h"
#include "tavrin/config.h"
#include "tavrin/embeddings/embeddings.h"
#include "tavrin/semantic/stage.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"
#include "tavrin/status/status.h"

namespace tavrin::registry {
class Registry;
struct RegisteredRepo;
}  // namespace tavrin::registry
namespace tavrin::sqlite {
class Connection;
}
namespace tavrin::snapshot_builder {
struct CapturedFile;
}
namespace tavrin::syntax {
class Tree;
}

namespace tavrin::conductor {

using Root = std::optional<std::filesystem::path>;

// Receives one diagnostic line (no line end).
using Console = std::function<void(const std::string& line)>;
// Writes the line and a line end to standard error.
void stderr_console(const std::string& line);

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

// A step of an index run failed; the message is the whole explanation shown to the user.
TAVRIN_ERROR_KIND(IndexingError, Error);
// The program of a step is not on PATH.
TAVRIN_ERROR_KIND(MissingBinaryError, IndexingError);
// The path is not a git working tree (not an IndexingError).
TAVRIN_ERROR_KIND(NotAGitRepositoryError, Error);
// No supported source suffix is tracked, or a persisted language override has no SCIP indexer.
TAVRIN_ERROR_KIND(UnsupportedLanguageError, Error);

// ---------------------------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------------------------

using Argv = std::vector<std::string>;
using Version = std::array<int64_t, 3>;

// Source suffix -> (language, indexer argv), in table order.
const std::vector<std::pair<std::string, std::pair<std::string, Argv>>>& language_indexers();
// Language -> indexer argv; keys "java", "python", "swift", "typescript" (the --language choices).
const std::map<std::string, Argv>& indexer_by_language();
bool has_indexer(std::string_view language);
// Detection tie-break order: ".ts", ".tsx", ".py", ".java", ".kt", ".swift".
inline constexpr std::array<std::string_view, 6> EXT_PRIORITY = {".ts", ".tsx", ".py", ".java", ".kt", ".swift"};

inline constexpr Version MIN_SCIP_VERSION = {0, 9, 0};
inline constexpr Version MIN_SCIP_SWIFT_VERSION = {0, 3, 0};
inline constexpr std::array<std::string_view, 2> BASH_SHIM_TOKENS = {"LAUNCHER_ARGS[@]", "unbound variable"};
extern const std::string BASH_SHIM_REMEDY;
inline const std::string NO_DOCUMENTS_TABLE_TEXT =
    "scip expt-convert produced no SCIP documents table \xE2\x80\x94 the indexer output was empty or invalid";

inline const std::string SCRATCH_PREFIX = "tavrin-index-";
inline const std::string SYNTAX_DB_NAME = "syntax.db";
inline const std::string SCIP_INDEX_NAME = "index.scip";
inline const std::string SCIP_DB_NAME = "index.db";

// ---------------------------------------------------------------------------------------------
// SCIP attempt record and failure reasons
// ---------------------------------------------------------------------------------------------

// The outcome of the optional SCIP attempt: "available" (db_path set), "failed" or "unavailable"
// (reason: one line; stderr: the complete text).
struct ScipAttempt {
  std::string state;
  std::optional<std::string> reason{};
  std::optional<std::string> stderr_text{};
  std::optional<std::filesystem::path> db_path{};
  // The converter of an available attempt; absent when the probe could not tell.
  std::optional<snapshot_builder::ScipConverter> converter{};
  bool operator==(const ScipAttempt&) const = default;
};

// The first line (split at every line boundary) holding a non-white-space character, unchanged;
// absent when there is none.
std::optional<std::string> one_line_reason(std::string_view text);
// The last line holding a non-white-space character, unchanged; absent when there is none.
std::optional<std::string> last_output_line(std::string_view text);
using failure_text::error_line;
// The one-line reason of an error's message, else its type name.
std::string failure_reason(const std::exception& e);
// The type name of an error (tavrin::Error::type_name, else "Exception").
std::string error_type_name(const std::exception& e);

ScipAttempt attempt_from_text(const std::string& text, const std::string& state,
                              const std::optional<std::string>& fallback_reason = std::nullopt);
ScipAttempt attempt_from_exception(const std::exception& e, const std::string& state);

// ---------------------------------------------------------------------------------------------
// Repository inspection, language detection and slug ownership
// ---------------------------------------------------------------------------------------------

// Whether `repo_path` is the top of a git working tree (a linked worktree's included), asked with
// `git -C <path> rev-parse --is-inside-work-tree ...`. NotAGitRepositoryError on a non-zero exit,
// for a bare repository ("<path> is a bare git repository: it has no working tree to index. ..."),
// for a path inside a git directory, and for a subdirectory of a working tree ("<path> is a
// subdirectory of the git repository <top>; index the top-level directory instead: tavrin index
// <top>"), so that nothing is registered under the name of a part of a repository.
void ensure_git_repo(const std::filesystem::path& repo_path);
// The full HEAD commit; NotAGitRepositoryError, or IndexingError "<path> has no commits yet (...)".
std::string git_head(const std::filesystem::path& repo_path);
// Tracked paths (bytes as git prints them, NUL-separated listing).
std::vector<std::string> git_tracked_files(const std::filesystem::path& repo_path);
// Tracked entries without submodule links: what zoekt should index.
int64_t tracked_blob_count(const std::filesystem::path& repo_path);
// (language, indexer argv) of the most frequent supported suffix; UnsupportedLanguageError when no
// supported suffix is tracked, or when that language is no substantial share of the tracked source
// files (is_substantial_share): a C repository with a few Python scripts has no SCIP language.
std::pair<std::string, Argv> detect_language(const std::filesystem::path& repo_path);
// Whether `language` is a substantial share of a repository's source files, counted by language
// over every language the syntax pass knows: it has the most files (ties count), or at least a
// quarter of them all. A SCIP indexer runs only over such a language.
bool is_substantial_share(std::string_view language, const std::map<std::string, int64_t>& files_by_language);
// Whether the repository's top directory holds a *.xcodeproj or *.xcworkspace entry.
bool prefers_xcodebuild(const std::filesystem::path& repo_path);
// The distribution name of a Python project in the working tree: `name` of [project] (else of
// [tool.poetry]) in pyproject.toml, else of [metadata] in setup.cfg, else the literal `name=`
// argument of setup() in setup.py; absent when none holds a valid distribution name. Reads the
// files as text and runs nothing.
std::optional<std::string> distribution_name(const std::filesystem::path& repo_path);
// What the graph calls a repository's own package where its indexer left it unnamed: its
// distribution name, else its slug.
std::string own_package_name(const std::filesystem::path& repo_path, const std::string& slug);
// The names of the distributions a Python project's packaging files declare it depends on
// (pyproject.toml's [project] dependencies and Poetry dependencies, setup.cfg's install_requires),
// in the order declared, each once; read without executing anything.
std::vector<std::string> declared_dependencies(const std::filesystem::path& repo_path);

namespace detail {
// Absolute, symbolic links followed as far as the path exists, "." and ".." removed, no trailing
// separator: the form in which repository paths are compared and stored.
std::filesystem::path resolve_path(const std::filesystem::path& p);
}  // namespace detail

// The slug a run for `repo_path` must use: the registered slug of that directory (first in slug
// order), else the slug of its name after the one-path-per-slug check.
std::string resolve_slug_for_path(registry::Registry& registry, const std::filesystem::path& repo_path);
// IndexingError when another slug is registered for `repo_path` (already resolved).
void reject_duplicate_slug_for_path(registry::Registry& registry, const std::string& slug,
                                    const std::filesystem::path& repo_path);
// IndexingError when `slug` is registered for another existing directory.
void reject_slug_bound_to_another_path(registry::Registry& registry, const std::string& slug,
                                       const std::filesystem::path& repo_path);
// What to do about a registered repository whose directory no longer exists (it moved or is gone),
// for every route that would index it again; absent while the directory exists.
std::optional<std::string> vanished_repository_advice(const registry::RegisteredRepo& row);

// ---------------------------------------------------------------------------------------------
// Settings and SCIP stage decisions
// ---------------------------------------------------------------------------------------------

std::optional<std::string> resolve_language(registry::Registry& registry, const std::string& slug,
                                            const std::optional<std::string>& language);
std::optional<std::string> resolve_scheme(registry::Registry& registry, const std::string& slug,
                                          const std::optional<std::string>& scheme);
std::vector<std::string> resolve_semantic_include(registry::Registry& registry, const std::string& slug,
                                                  const std::optional<std::vector<std::string>>& include);
bool resolve_scip_enabled(registry::Registry& registry, const std::string& slug, std::optional<bool> cli);

struct SuppressionInputs {
  bool watch = false;
  bool scip_enabled = true;
  std::optional<bool> explicit_scip{};
  std::optional<std::string> language{};
  std::optional<std::string> scheme{};
  std::string head;
};
// True when a watch-triggered run must skip the SCIP attempt (stored failure at this commit,
// unchanged settings).
bool scip_suppressed(const registry::RegisteredRepo* entry, const SuppressionInputs& in);

// Writes a failed row (origin failed_hard) that keeps the commit of the snapshot still served; a
// failing write becomes one warning line.
void record_failure_best_effort(registry::Registry& registry, const std::string& slug,
                                const std::filesystem::path& repo_path, const std::string& language,
                                const std::string& reason, const std::string& text, const Console& console,
                                const std::optional<std::string>& served_commit = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Steps, tools and the SCIP attempt
// ---------------------------------------------------------------------------------------------

// Runs one step: MissingBinaryError "<step> failed: <prog> not found on PATH — run setup.sh", or
// IndexingError "<step> failed (<argv>):\n<stdout>\n<stderr>" on a non-zero exit. `env` entries are
// laid over the process environment.
process::RunResult run_step(const Argv& cmd, const std::filesystem::path& cwd, const std::string& step,
                            const std::optional<process::Environment>& env = std::nullopt);

std::optional<Version> parse_scip_version(std::string_view output);
std::string dotted_version(const Version& v);
// IndexingError when the tool is missing or older than its minimum; unparsable output passes.
void check_scip_version();
void check_scip_swift_version();
bool bash_shim_failure(std::string_view output);
Argv swift_indexer_cmd(const Argv& base_cmd, const std::filesystem::path& repo_path,
                       const std::optional<std::string>& scheme, const std::filesystem::path& cache_dir);
process::Environment java_indexer_env(const Root& root = std::nullopt);
// Whether the converted database's chunks and mentions tables both hold rows.
bool index_has_navigation_data(sqlite::Connection& conn);

// Below the run's scratch directory: the indexers' temporary directory and the node guard module.
inline const std::string INDEXER_TMP_DIR_NAME = "indexer-tmp";
inline const std::string INDEXER_GUARD_NAME = "indexer-guard.js";
// TMPDIR, TMP and TEMP for the SCIP indexer and converter runs, naming a directory inside
// `scratch` (created here), so that what a killed indexer leaves there (pyright's
// `pyright-<pid>-*` directories) goes with the scratch directory.
process::Environment indexer_temp_env(const std::filesystem::path& scratch);
// Whether the language's SCIP indexer is a node program (scip-python, scip-typescript).
bool indexer_runs_on_node(std::string_view language);
// NODE_OPTIONS (after any inherited options) loading a guard, written into `scratch`, that hides
// from a node-based indexer the paths below `repo_path` whose real location lies outside it (links
// to other places), outside IGNORED_DIRS; TAVRIN_INDEXER_ROOT names the repository for it.
process::Environment node_guard_env(const std::filesystem::path& repo_path, const std::filesystem::path& scratch);

// The directories at a repository's root that are taken for its own Python virtual environment, in
// the order they are tried.
inline constexpr const char* PYTHON_VIRTUALENV_DIRS[] = {".venv", "venv"};
// The repository's own virtual environment: the first of PYTHON_VIRTUALENV_DIRS holding a
// `pyvenv.cfg` and `bin/python`; absent when it has none.
std::optional<std::filesystem::path> repository_virtualenv(const std::filesystem::path& repo_path);
// The directory the project's importable packages live in when it keeps them apart from the
// root: `src/` when it is not itself a package; absent otherwise.
std::optional<std::filesystem::path> python_source_root(const std::filesystem::path& repo_path);
// What scip-python runs with: PATH (laid over the inherited one) and VIRTUAL_ENV naming the
// repository's own virtual environment where it has one, and PYTHONPATH holding python_source_root
// alone (empty without one), whatever the inherited value.
process::Environment python_indexer_env(const std::filesystem::path& repo_path);
// What the Python scip-python runs with (python_indexer_env) says of the dependencies the project
// declares (declared_dependencies).
struct DependencyCheck {
  // Those it cannot find, in the order declared: the imports of those packages are missing from
  // the package graph.
  std::vector<std::string> missing{};
  // Why the environment could not be asked (no `python3`, or the interpreter failed: its error
  // line); `missing` then says nothing.
  std::optional<std::string> unasked{};
  bool operator==(const DependencyCheck&) const = default;
};
// Asks the environment in isolated mode from outside the repository, so that no file of the
// repository is run.
DependencyCheck missing_python_dependencies(const std::filesystem::path& repo_path);
// The project setting that narrows the files the SCIP indexer of `language` reads (a pyright
// `include` in pyproject.toml or pyrightconfig.json, a tsconfig.json `include`), as the reason
// answers give for files without SCIP data; absent when the project sets none.
std::optional<std::string> scip_scope_setting(const std::filesystem::path& repo_path, std::string_view language);
namespace detail {
// The text of a project file a run reads settings from (a packaging or an indexer's configuration
// file): absent when it is missing, a link, not a regular file, unreadable, or over 1 MiB.
std::optional<std::string> read_packaging_file(const std::filesystem::path& path);
// The lines of the TOML or INI section headed `[section]`, stripped, without blank lines and
// comments.
std::vector<std::string> section_lines(std::string_view file, std::string_view section);
}  // namespace detail
// The warning line of a run whose package graph lacks `missing` (missing_python_dependencies).
std::string missing_dependencies_line(const std::string& slug, const std::vector<std::string>& missing);
// The warning line of a run whose environment could not be asked, and why.
std::string unasked_dependencies_line(const std::string& slug, const std::string& why);

// The SCIP attempt: never throws for a missing or too-old tool, a failed build or conversion.
// The `scip` converter on PATH: its version line, and whether it keeps relationships, tried by
// converting a one-symbol index written in `scratch`. Absent when the converter cannot be run.
std::optional<snapshot_builder::ScipConverter> probe_scip_converter(const std::filesystem::path& scratch);

ScipAttempt attempt_scip(const std::filesystem::path& repo_path, const std::string& language,
                         const std::optional<std::string>& scheme, const std::string& slug,
                         const std::filesystem::path& scratch, const Root& root = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Zoekt shards
// ---------------------------------------------------------------------------------------------

// The shard-name rules live with the data directory's layout.
using config::is_zoekt_shard_name;
using config::is_zoekt_temp_shard_name;
void pin_zoekt_repo_name(const std::filesystem::path& repo_path, const std::string& slug);
// The most distinct trigrams zoekt-git-index indexes a file with, ten times its own default: lock
// files and generated tables, whose hashes and identifiers give them tens of thousands of trigrams,
// stay searchable, while mostly random data of some hundreds of kilobytes stays out (each such
// file would cost seconds of indexing and megabytes of shard). A file left out is still listed by
// the status (search::zoekt_skipped_files).
inline constexpr int64_t ZOEKT_MAX_TRIGRAMS = 200'000;
Argv zoekt_index_cmd(const std::filesystem::path& zoekt_dir, const std::filesystem::path& repo_path);
inline const std::string ZOEKT_REPOSITORY_NAME = "zoekt-repository.git";

// The Java indexer builds the project (Maven's `clean verify`, Gradle's compile tasks), which would
// delete the user's build output and leave its own in every module: it builds a copy of the tracked
// files in the run's scratch directory instead, whose relative paths are the repository's.
inline const std::string JAVA_BUILD_TREE_NAME = "java-build-tree";
// Copies the tracked files (regular files and symbolic links, as the working tree holds them) of
// `repo_path` to `scratch`/JAVA_BUILD_TREE_NAME and returns that directory.
std::filesystem::path copy_tracked_tree(const std::filesystem::path& repo_path, const std::filesystem::path& scratch);
// The repository to give zoekt-git-index for the working tree at `repo_path`: the working tree
// itself when its git directory is the `.git` directory inside it; otherwise (a linked worktree, a
// separate git directory, which zoekt cannot open) a git directory made in `scratch` whose HEAD is
// `head`, whose objects are the repository's common objects and whose zoekt.name is `slug`, so
// that zoekt indexes the checked-out commit and no other branch.
std::filesystem::path zoekt_repository(const std::filesystem::path& repo_path, const std::string& head,
                                       const std::string& slug, const std::filesystem::path& scratch);
std::optional<int64_t> parse_indexed_file_count(std::string_view output);
void warn_on_coverage_shortfall(const std::string& slug, int64_t expected, std::string_view output,
                                const Console& console);
// Deletes this slug's stranded temporary shards; returns the deleted paths in sorted order.
std::vector<std::filesystem::path> sweep_zoekt_tmp_orphans(const std::string& slug, const Root& root = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Shard sets: built aside, moved in at publication
//
// The web server loads every "*.zoekt" file that appears directly in the shard directory, so a run
// builds its shards in a staging directory and moves them in at publication, under shard numbers
// that the published set does not use: the two sets stand side by side from the move until the
// previous one is retired after the pointer flip, and the snapshot records the names of its own
// set. Searches keep only the files of the published commit (see the server's search tools), so a
// kill at any point leaves the published snapshot searchable; the next run of the slug removes the
// shards its published snapshot does not record.
// ---------------------------------------------------------------------------------------------

// One shard file of a snapshot's set: its name in the shard directory and its size in bytes.
using ShardFile = status::ShardFile;

// A staged shard and the shard file it becomes in the shard directory.
struct ShardMove {
  std::string staged;
  ShardFile published;
  bool operator==(const ShardMove&) const = default;
};

// The directory a run's zoekt-git-index writes into: inside the shard directory, so that its
// shards move in by rename on one file system, and out of the web server's sight (it reads no
// subdirectory). Named ".staging-<slug>-<pid>-<6 random characters>"; removed with its content when
// the object goes.
class ShardStaging {
 public:
  ShardStaging(const std::filesystem::path& zoekt_dir, std::string_view slug);
  ~ShardStaging();
  ShardStaging(const ShardStaging&) = delete;
  ShardStaging& operator=(const ShardStaging&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string shard_staging_prefix(std::string_view slug, pid_t pid);
// Whether `filename` is the staging directory of a run of `slug`; its process id when so.
std::optional<pid_t> shard_staging_owner(std::string_view slug, std::string_view filename);

// The shard files that the staged shards of `slug` become: each keeps its "<slug>_v<version>."
// head and takes, in order, the lowest shard numbers that no shard of the slug in `zoekt_dir` uses.
std::vector<ShardMove> plan_shard_moves(const std::filesystem::path& staging, const std::filesystem::path& zoekt_dir,
                                        std::string_view slug);
// Moves the planned shards into `zoekt_dir` (each synced first, never over an existing file) and
// syncs the directory. On failure the shards it moved are taken out again before the error
// propagates.
void move_shards_in(const std::filesystem::path& staging, const std::filesystem::path& zoekt_dir,
                    const std::vector<ShardMove>& moves);
// Takes the moved shards out of `zoekt_dir` again (a publication that failed before its pointer
// flip); best effort.
void withdraw_shards(const std::filesystem::path& zoekt_dir, const std::vector<ShardMove>& moves);
// Deletes every shard of `slug` in the shard directory that `keep` does not name, in name order;
// returns the deleted paths. A file already gone counts as deleted; other errors propagate.
std::vector<std::filesystem::path> retire_superseded_shards(const std::string& slug, const Root& root,
                                                            const std::vector<ShardFile>& keep);

// The snapshot's record of its shard set, table search_shards(name, size).
void record_search_shards(sqlite::Connection& conn, const std::vector<ShardFile>& shards);
// Absent when the snapshot has no record (it was published before snapshots kept one).
using status::recorded_search_shards;
// The shard set the published snapshot of `slug` records: empty when nothing is published (no
// pointer), absent when the snapshot cannot be read or keeps no record.
std::optional<std::vector<ShardFile>> published_search_shards(const std::string& slug, const Root& root = std::nullopt);

// ---------------------------------------------------------------------------------------------
// What killed runs leave behind
// ---------------------------------------------------------------------------------------------

// The name of a run's scratch directory under the temporary directory names its slug and its
// process, "tavrin-index-<slug>-<pid>-<6 random characters>", so that a later run of the slug can
// tell a dead run's directory from a live one's.
std::string scratch_dir_prefix(std::string_view slug, pid_t pid);
// Whether `filename` is the scratch directory of a run of `slug`; its process id when so.
std::optional<pid_t> scratch_dir_owner(std::string_view slug, std::string_view filename);
// Whether `filename` is a temporary file of the publication steps (".<name>.tmp-<pid>"); its
// process id when so.
std::optional<pid_t> publication_temp_owner(std::string_view filename);
// Removes what runs of `slug` that died without cleaning up left: their scratch directories under
// the temporary directory (only those this user owns), their shard staging directories, their
// temporary copies in the slug's snapshot directory, and the shards of the slug that its published
// snapshot does not record (a set moved in before a pointer flip that never came, or the previous
// set not yet retired). Files of a process that is still alive are kept, and so are the shards when
// the published snapshot cannot tell its set. Called under the slug's build lock; best effort.
// Returns the removed paths.
std::vector<std::filesystem::path> remove_dead_run_leftovers(const std::string& slug, const Root& root = std::nullopt);

// ---------------------------------------------------------------------------------------------
// The index run
// ---------------------------------------------------------------------------------------------

struct IndexOptions {
  // Slug to publish under; absent or empty: derived from the directory name.
  std::optional<std::string> slug{};
  // Data-directory override; absent: the configured data directory.
  Root root{};
  // Xcode scheme (Swift); absent: the persisted choice.
  std::optional<std::string> scheme{};
  // Path prefixes forced into the semantic index; absent: the persisted prefixes.
  std::optional<std::vector<std::string>> semantic_include{};
  // SCIP language override; absent: the persisted override, else detection.
  std::optional<std::string> language{};
  // Explicit SCIP choice; absent: the persisted choice (enabled for a new repository).
  std::optional<bool> scip{};
  // False skips the semantic stage.
  bool semantic = true;
  // A debounced watch run (only the SCIP suppression looks at it).
  bool watch = false;
  // Diagnostics; absent: standard error.
  Console console{};
  // Progress: "progress: <slug>: <stage> done in <seconds> s[ — <what it made>]" as each of capture,
  // syntax, SCIP, zoekt, semantic and publication ends, the seconds counted from the previous line;
  // absent: none.
  Console progress{};
};

// What a successful run published and recorded.
struct IndexOutcome {
  std::string slug;
  std::filesystem::path repo_path;    // resolved
  std::string commit_sha;
  std::string language;               // resolved language, "unknown" without a SCIP language
  std::string status;                 // "indexed", "partial" or "degraded"
  std::optional<std::string> status_reason{};
  std::string versioned_name;         // the live database's file name
  std::filesystem::path db_path;      // its path in the snapshot directory
  std::string generation;
  std::string published_at;
  std::string snapshot_scip_state;    // the SCIP state written into the snapshot row
  std::optional<ScipAttempt> scip_attempt{};
  bool scip_suppressed = false;
  bool has_navigation_data = false;
  int64_t tracked_files = 0;
  bool semantic_ok = false;
  // The semantic stage's report when it replaced the table.
  std::optional<semantic::SemanticIndexReport> semantic_report{};
  std::vector<std::filesystem::path> retired{};
  // The published snapshot's shard set.
  std::vector<ShardFile> search_shards{};
  // Declared dependencies the indexer's Python environment could not find (Python repositories
  // with SCIP data): the package graph lacks them.
  std::vector<std::string> missing_dependencies{};
  // Why that environment could not be asked, when it could not.
  std::optional<std::string> dependencies_unasked{};
  // Wall-clock seconds of each stage in run order: checks, capture, syntax, scip, zoekt, semantic, validate,
  // finalize, graph, publish, scratch, record, retire.
  std::vector<std::pair<std::string, double>> stage_seconds{};
};

// Runs one index run under the slug's build lock. Throws the slug rule's ValueError,
// jobs::BuildLockHeld, NotAGitRepositoryError, UnsupportedLanguageError, IndexingError (every
// failed check or build stage; after the pointer flip its message says the snapshot is live), and
// the registry's errors from opening it or from the transitional record.
IndexOutcome index_repo(const std::filesystem::path& repo_path, const IndexOptions& options = {});

namespace detail {
// For the kill tests: when TAVRIN_CRASH_AT names `point`, the process kills itself there with
// SIGKILL, exactly as a `kill -9` from outside would, but at a known place of the run.
void crash_point(std::string_view point);
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The semantic stage (optional: every failure is one console line, never a failed run)
// ---------------------------------------------------------------------------------------------

// "warning: semantic indexing failed (index still published): <message>". A message that says the
// disk is full names the device of the repository's vector table `table_dir` as every stage names a
// full disk ("No space left on device: '<dir>'") and ends with the recovery: "— free space on the
// full disk, then `tavrin reindex <slug> --semantic`".
std::string semantic_failed_line(const std::string& message, const std::string& slug,
                                 const std::filesystem::path& table_dir);
// The directory of the repository's vector table.
std::filesystem::path vector_table_dir(const std::string& slug, const Root& root);
// The line of a run whose embedding model is not installed. It names what works: for a local model
// directory, the directory and what is wrong with it; for a hub model, the command that offers the
// download (with --semantic when the repository declined it before) and the local directory setting.
std::string model_missing_line(const std::filesystem::path& repo_path, const embeddings::ModelIdentity& identity,
                               bool declined);

// The first half, before the syntax build: the semantic work, or none (after its one line) when
// the configured model is not installed or preparation failed. `manifest` is the run's capture,
// or null for the stand-alone stage.
std::optional<semantic::SemanticWork> prepare_semantic_stage(const std::filesystem::path& repo_path,
                                                             const std::string& slug, const Root& root,
                                                             const std::vector<std::string>& include_prefixes,
                                                             const snapshot_builder::SourceManifest* manifest,
                                                             const Console& console);

// The syntax build's per-file callback: chunks a file from the tree the build already parsed and
// keeps the chunks by path. The first error is kept instead of raised, and ends all further
// chunking of the run.
class ChunkCollector {
 public:
  ChunkCollector(semantic::PreparedChunks& prepared, syntax::ParserPool& pool) : prepared_(prepared), pool_(pool) {}
  void operator()(const snapshot_builder::CapturedFile& captured, std::string_view data, const syntax::Tree& tree);
  bool failed() const noexcept { return error_ != nullptr; }
  // The first error's message; empty when none.
  std::string error_message() const;

 private:
  semantic::PreparedChunks& prepared_;
  syntax::ParserPool& pool_;
  std::exception_ptr error_;
};

// The report's lines: rows and files, skipped files, token figures, the prefix warning, truncation.
void print_semantic_report(const semantic::SemanticIndexReport& report, const Console& console);

// The second half: notes prepared chunks that no longer match their file, completes the stage and
// prints its report. True when the table was replaced; false after one line on failure. The
// report is copied to `report_out` when given.
bool finish_semantic_stage(semantic::SemanticWork& work, const semantic::PreparedChunks& prepared_chunks,
                           syntax::ParserPool& pool, const Console& console,
                           semantic::SemanticIndexReport* report_out = nullptr);

// Both halves on their own, files read from the working tree, under the repository's build lock
// taken without waiting (held: one note and false).
bool run_semantic_stage(const std::filesystem::path& repo_path, const std::string& slug, const Root& root,
                        const std::vector<std::string>& include_prefixes, const Console& console,
                        semantic::SemanticIndexReport* report_out = nullptr);

}  // namespace tavrin::conductor
