#pragma once
// The syntax snapshot builder: captures a repository's tracked sources with a manifest and its
// digest, builds the snapshot's syntax tables (reusing the rows of the previous snapshot), merges
// them into the converted SCIP database with the coverage facts and the snapshot row, and serves
// snapshot facts and declaration look-ups to readers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/common/errors.h"
#include "tavrin/common/json.h"
#include "tavrin/symbols.h"
#include "tavrin/syntax/syntax.h"

namespace tavrin::sqlite {
class Connection;
class Statement;
}

namespace tavrin::snapshot_builder {

// ---------------------------------------------------------------------------------------------
// Source capture and manifest
// ---------------------------------------------------------------------------------------------

// Largest file, in bytes, that is hashed, copied and extracted.
inline constexpr int64_t MAX_SOURCE_BYTES = 1048576;

// The capture of the tracked sources failed.
TAVRIN_ERROR_KIND(SourceCaptureError, RuntimeError);
// A tracked eligible source changed between capture and validation.
TAVRIN_ERROR_KIND(SourceChangedError, RuntimeError);

// One tracked entry of the repository's index.
struct CapturedFile {
  std::string file_path;                                // as git lists it
  std::optional<std::string> language;                  // captured and oversized files only
  std::optional<std::string> file_hash;                 // SHA-256 hex of the bytes read
  std::optional<std::filesystem::path> source_path;     // scratch copy of exactly those bytes
  bool in_scope;                                        // false: gitlink, symlink, ignored path
  std::optional<std::string> reason;                    // why there is no captured content
  bool operator==(const CapturedFile&) const = default;
};

struct SourceManifest {
  std::vector<CapturedFile> files;  // git's order
  std::string source_hash;          // digest of the ordered fact lines
  bool operator==(const SourceManifest&) const = default;
};

// Lists, classifies, reads, hashes and copies the tracked sources into `scratch_dir` (created with
// its parents). Copies are named 00000001.src, 00000002.src, ... in git's order. A tracked entry
// that the working tree no longer holds (deleted but not yet staged) gets no record, like a
// deleted file; its fact line still records the absence.
SourceManifest capture_sources(const std::filesystem::path& repo_path, const std::filesystem::path& scratch_dir);
// Scans the working tree again without copying; SourceChangedError when the digest differs.
void validate_sources(const std::filesystem::path& repo_path, const SourceManifest& manifest);

namespace detail {

inline constexpr std::string_view GITLINK_MODE = "160000";
inline constexpr std::string_view SYMLINK_MODE = "120000";

struct Classification {
  bool in_scope;
  std::optional<std::string> reason;
  std::optional<std::string> language;
  bool operator==(const Classification&) const = default;
};

// (mode, path) of every stage-0 entry of the index, in git's order.
std::vector<std::pair<std::string, std::string>> list_tracked_stage0(const std::filesystem::path& repo_path);
// Parses the output of `git ls-files --stage -z`; malformed records and other stages are skipped.
std::vector<std::pair<std::string, std::string>> parse_ls_files_stage(std::string_view output);
Classification classify(std::string_view mode, std::string_view path);
bool is_ignored_path(std::string_view path);
std::filesystem::path resolve_safe(const std::filesystem::path& repo_path, const std::string& rel_path);
// resolve_safe for the entries of one scan: the root is resolved once, and each parent directory
// once, however many entries it holds.
class SafeResolver {
 public:
  explicit SafeResolver(const std::filesystem::path& repo_path);
  // The entry's path below the repository; SourceCaptureError when its parent resolves outside it.
  std::filesystem::path operator()(const std::string& rel_path);

 private:
  std::filesystem::path repo_path_;
  std::filesystem::path root_;
  std::unordered_map<std::string, bool> parent_inside_;
};
std::string fact(std::string_view path, std::string_view mode, bool in_scope,
                 const std::optional<std::string>& file_hash);
// The bytes of a working-tree file, read without following a final symbolic link and without
// blocking on special files: anything but a regular file is refused (OSError), and at most
// `limit` + 1 bytes are read, so a file that grew past the limit is seen as oversize.
struct TrackedRead {
  std::string bytes;
  bool oversize = false;
};
TrackedRead read_tracked_file(const std::filesystem::path& path, int64_t limit);
struct ScanOptions {
  std::optional<std::filesystem::path> scratch_dir;
  bool strict;
};
SourceManifest scan(const std::filesystem::path& repo_path, const ScanOptions& options);

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Snapshot syntax schema
// ---------------------------------------------------------------------------------------------

// Version of the snapshot row's format.
inline constexpr int FORMAT_VERSION = 1;

namespace detail {

// Creates syntax_files, syntax_symbols with its three indexes, and tavrin_snapshot; plain CREATEs,
// so it succeeds only on a database holding none of them.
extern const std::string_view SYNTAX_SCHEMA;
// The 18 columns of syntax_symbols in table order; every whole-row statement is built from it.
inline constexpr std::string_view SYNTAX_SYMBOL_COLUMNS =
    "symbol, file_path, name, qualified_name, kind, parent_symbol, declaration_start_byte, "
    "declaration_end_byte, declaration_start_line, declaration_start_character, declaration_end_line, "
    "declaration_end_character, selection_start_byte, selection_end_byte, selection_start_line, "
    "selection_start_character, selection_end_line, selection_end_character";
// The syntax states in their fixed order (also the field order of CoverageCounts).
inline constexpr std::array<std::string_view, 5> STATE_KEYS = {"parsed", "partial", "failed", "skipped",
                                                               "unsupported"};
// Whether a table of exactly that name exists in the main schema.
bool has_table(sqlite::Connection& conn, std::string_view name);

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Syntax table build with reuse
// ---------------------------------------------------------------------------------------------

// In-scope files per syntax state.
struct CoverageCounts {
  int64_t parsed = 0;
  int64_t partial = 0;
  int64_t failed = 0;
  int64_t skipped = 0;
  int64_t unsupported = 0;
  bool operator==(const CoverageCounts&) const = default;
};

// "parsed=N partial=N failed=N skipped=N unsupported=N", as status and progress lines show them.
std::string counts_text(const CoverageCounts& counts);

struct SyntaxBuildReport {
  CoverageCounts counts;
  int64_t reused_files = 0;
  bool operator==(const SyntaxBuildReport&) const = default;
};

// Called with a selected file's entry, its bytes and its parse tree (valid only during the call).
using OnParsed = std::function<void(const CapturedFile&, std::string_view, const syntax::Tree&)>;

struct BuildOptions {
  syntax::ParserPool& pool;
  // The previously published snapshot, read only; never written or closed here.
  sqlite::Connection* previous = nullptr;
  // Paths whose bytes and tree go to on_parsed.
  std::set<std::string, std::less<>> parse_for = {};
  OnParsed on_parsed = nullptr;
  // Threads that read and extract the files not copied forward, each with its own parser pool on
  // options.pool's registry (which must then answer from several threads at once, as the static
  // registry does); rows are still written by the calling thread in manifest order. 0: one per
  // core, at most 8.
  size_t parse_workers = 0;
};

// Builds a fresh syntax-only database at `db_path` from the manifest, copying forward the rows of
// files whose hash and grammar identity match the previous snapshot.
SyntaxBuildReport build_snapshot_builder(const std::filesystem::path& db_path, const SourceManifest& manifest,
                                         const BuildOptions& options);

namespace detail {
// The 7 leading columns of a syntax_files row, in table order.
struct PreviousRow {
  std::string file_path;
  std::optional<std::string> language;
  std::optional<std::string> file_hash;
  std::optional<std::string> parser_identity;
  int64_t in_scope;
  std::string state;
  std::optional<std::string> reason;
  bool operator==(const PreviousRow&) const = default;
};
std::optional<PreviousRow> previous_syntax_file_row(sqlite::Connection& conn, std::string_view file_path);
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Merge and snapshot row
// ---------------------------------------------------------------------------------------------

// The `scip` converter that built a snapshot's SCIP tables: the first line of its `--version`
// output, and whether it keeps symbol relationships (tried on a one-symbol index: the converter as
// published drops them, the build setup.sh installs keeps them). With a converter that keeps them,
// a snapshot without relationships is code without inheritance; with one that drops them, or no
// record (a snapshot built before the record existed), it says nothing about the code.
struct ScipConverter {
  std::string version;
  bool keeps_relationships = false;
  bool operator==(const ScipConverter&) const = default;
};

// Facts of one published snapshot.
struct SnapshotFacts {
  std::optional<std::string> generation{};
  std::optional<std::string> commit_sha{};
  std::optional<std::string> source_hash{};
  std::string scip_state{};
  std::optional<CoverageCounts> syntax_counts{};
  bool scip_outlines = false;
  bool scip_definitions = false;
  bool scip_references = false;
  bool scip_calls = false;
  bool scip_types = false;
  // Recorded with the SCIP attempt (absent in snapshots built before the record existed): the
  // converter of an available attempt, the stored reason of a failed or unavailable one.
  std::optional<ScipConverter> scip_converter{};
  std::optional<std::string> scip_failure_reason{};
  bool operator==(const SnapshotFacts&) const = default;
};

// Copies every syntax_files and syntax_symbols row of the syntax database at `source_path` into
// `target` in one transaction, creating the syntax schema there first when it is absent. In the
// same transaction the converter's data is cut down to the files the capture admitted (see
// detail::drop_unadmitted_scip_documents): an indexer reads the working tree, links and submodule
// checkouts included, while only in-scope regular files may reach a snapshot.
void copy_syntax_tables(const std::filesystem::path& source_path, sqlite::Connection& target);

namespace detail {
// Removes every converter document whose path is no in-scope entry of syntax_files (a link and
// what lies behind it, a submodule's files, an ignored directory, a file git does not track),
// with its chunks, mentions and enclosing ranges, and the symbols that appear in no admitted
// document. A symbol defined only outside the admitted documents but used in one (generated build
// output that git ignores, a definition behind a link) keeps its row, stripped of what the outside
// document said of it, and its admitted mentions, so that its uses are still found; table
// tavrin_dropped_definitions(symbol_id, path) records where it was defined.
// Returns the number of documents removed. Runs inside the caller's transaction.
int64_t drop_unadmitted_scip_documents(sqlite::Connection& conn);
}  // namespace detail

// The captured bytes of a repository-relative path; absent where nothing was captured (an
// oversized file, a path the capture did not admit).
using SourceText = std::function<std::optional<std::string>(const std::string& path)>;
// The bytes that the capture copied for each path of the manifest (read from its scratch copies,
// which must outlive the result).
SourceText captured_text(const SourceManifest& manifest);

struct FinalizeOptions {
  std::string generation;
  std::string commit_sha;
  std::string published_at;
  std::string source_hash;
  std::string scip_state;
  std::optional<ScipConverter> scip_converter{};
  std::optional<std::string> scip_failure_reason{};
  // The run's captured sources. With them, the SCIP references that the source shows as calls are
  // marked (table scip_call_sites(document_id, sites), see encode_call_sites); a snapshot sealed
  // without them has no marks, and its call hierarchy reads every reference as before.
  SourceText source_text = nullptr;
};

// The call sites of one document as scip_call_sites stores them: the (line, character) starts of
// its call-shaped references in ascending order, each as two little-endian 32-bit integers.
using CallSitePositions = std::vector<std::pair<int64_t, int64_t>>;
std::string encode_call_sites(CallSitePositions sites);  // sorts; a repeated site is kept once
// Trailing bytes short of a whole site are ignored.
CallSitePositions decode_call_sites(std::string_view blob);

// Derives the per-file SCIP coverage bits and the capability flags, counts the in-scope files and
// writes the singleton snapshot row and the SCIP attempt's record (table tavrin_scip_attempt), all
// in one transaction. Type relationships count as served (scip_types) when a symbol carries one,
// or when the converter is known to keep them: then their absence is an empty hierarchy.
SnapshotFacts finalize_snapshot(sqlite::Connection& conn, const FinalizeOptions& options);

// The declared dependencies that the indexer's environment could not find, kept in the snapshot
// (table missing_dependencies(name)) so that status readers can say the package graph lacks them.
// Recording replaces what was recorded; reading a snapshot without the table gives none.
void record_missing_dependencies(sqlite::Connection& conn, const std::vector<std::string>& names);
std::vector<std::string> recorded_missing_dependencies(sqlite::Connection& conn);

namespace detail {
struct ScipCapabilityFacts {
  std::set<std::string> outline_paths;
  std::set<std::string> definition_paths;
  bool has_references = false;
  bool has_calls = false;
  bool has_types = false;
  bool operator==(const ScipCapabilityFacts&) const = default;
};
// With `source`, also marks the call-shaped references of every document in scip_call_sites.
ScipCapabilityFacts scip_capability_facts(sqlite::Connection& conn, const SourceText* source = nullptr);

CoverageCounts coverage_counts_from_syntax_files(sqlite::Connection& conn);
// {"parsed": 1, "partial": 0, "failed": 0, "skipped": 0, "unsupported": 0}
std::string syntax_counts_text(const CoverageCounts& counts);
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Snapshot facts
// ---------------------------------------------------------------------------------------------

// The snapshot row is missing or cannot be trusted.
TAVRIN_ERROR_KIND(SnapshotCorruptionError, RuntimeError);

// The facts of the snapshot row, or, for a snapshot without that table, facts derived from the
// converter's tables (SCIP state "legacy", cached per database file).
SnapshotFacts read_snapshot_facts(sqlite::Connection& conn);
bool has_syntax_tables(sqlite::Connection& conn);
bool has_scip_tables(sqlite::Connection& conn);
// The languages the syntax pass read files of (parsed or partial, in scope), most files first;
// empty for a snapshot without syntax tables.
std::vector<std::string> read_syntax_languages(sqlite::Connection& conn);

// How far the snapshot's SCIP documents cover the files of the languages SCIP covered. A language
// counts as covered when one of its in-scope files has a SCIP document; its in-scope files without
// one are uncovered (an indexer configured to read part of the project, as a pyright `include`
// does, leaves the rest out). References and calls in uncovered files are missing from SCIP
// answers, which must say so.
struct ScipFileCoverage {
  // A place the uncovered files are in: a top-level directory ("tests/") or a file at the root.
  struct Place {
    std::string path{};
    int64_t files = 0;
    bool operator==(const Place&) const = default;
  };
  std::vector<std::string> languages{};  // covered languages, by name
  int64_t covered_files = 0;
  int64_t uncovered_files = 0;
  // The places of the uncovered files, most files first (then by path), at most PLACES_SHOWN.
  std::vector<Place> uncovered_places{};
  // The project setting that narrows what the indexer reads, as the run recorded it.
  std::optional<std::string> scope_setting{};
  static constexpr size_t PLACES_SHOWN = 5;
  bool complete() const { return uncovered_files == 0; }
  bool operator==(const ScipFileCoverage&) const = default;
  // "12 of 45 python files"; "12 of 45 python and typescript files".
  std::string count_text() const;
  // "tests/ (30 files), noxfile.py", the places as answers name them.
  std::string places_text() const;
  // {"languages", "coveredFiles", "uncoveredFiles", "complete", "uncovered": [{"path", "files"}],
  // "reason" (the scope setting or null)}
  json::Json to_json() const;
};
// Derived from syntax_files and the converter's documents in one pass over the files; nothing is
// covered in a snapshot without either table.
ScipFileCoverage scip_file_coverage(sqlite::Connection& conn);
// Keeps in the snapshot (table scip_scope(setting)) the project setting that narrows what the SCIP
// indexer read ("pyproject.toml's [tool.pyright] include limits the files scip-python reads").
void record_scip_scope(sqlite::Connection& conn, const std::string& setting);

namespace detail {
inline constexpr size_t LEGACY_FACTS_CACHE_MAX_SIZE = 64;
bool has_scip_conversion_tables(sqlite::Connection& conn);
SnapshotFacts read_new_format_facts(sqlite::Connection& conn);
SnapshotFacts legacy_snapshot_facts(sqlite::Connection& conn);
// Fills the facts' SCIP attempt record from table tavrin_scip_attempt, when the snapshot has one.
void read_scip_attempt_record(sqlite::Connection& conn, SnapshotFacts& facts);
std::string conn_db_path(sqlite::Connection& conn);
// Inspection of the legacy facts cache, for tests.
bool legacy_facts_cached(const std::string& path);
size_t legacy_facts_cache_size();
void clear_legacy_facts_cache();
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Declaration look-ups
// ---------------------------------------------------------------------------------------------

// One file's syntax_files row as the per-file routing signal.
struct FileProviderCoverage {
  std::string state;
  std::optional<std::string> reason;
  bool scip_outline;
  bool scip_definition;
  bool operator==(const FileProviderCoverage&) const = default;
};

// The file's declarations ordered by selection start byte.
std::vector<syntax::SyntaxSymbol> file_symbols(sqlite::Connection& conn, std::string_view file_path);
std::optional<syntax::SyntaxSymbol> get_syntax_symbol(sqlite::Connection& conn, std::string_view symbol);

struct FindOptions {
  // Only declarations of files without SCIP definition coverage.
  bool uncovered_only = true;
};
// Declarations whose qualified name is `query` or ends with "." + `query`, in matcher order.
std::vector<syntax::SyntaxSymbol> find_syntax_symbols(sqlite::Connection& conn, std::string_view query,
                                                      const FindOptions& options = {});
std::optional<FileProviderCoverage> file_provider_coverage(sqlite::Connection& conn, std::string_view path);
// (state, reason); ("unknown", absent) when the path has no row.
std::pair<std::string, std::optional<std::string>> file_coverage(sqlite::Connection& conn, std::string_view path);

namespace detail {
syntax::SyntaxSymbol row_to_syntax_symbol(const sqlite::Statement& row);
symbols::NameMap syntax_name_map(sqlite::Connection& conn, bool uncovered_only);
}  // namespace detail

}  // namespace tavrin::snapshot_builder
