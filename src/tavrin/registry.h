#pragma once
// The registry of indexed repositories: one SQLite file (registry.db in the data directory) with
// one row per repository in the table `repos`. Constructing a Registry brings any earlier layout of
// the file up to date. A Registry and its connection belong to the thread that opened it; every
// writer runs one statement and commits it at once.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/sqlite.h"
#include "tavrin/common/timeutil.h"

namespace tavrin::registry {

using timeutil::TimePoint;

// Run status vocabulary: "indexing", "indexed", "partial", "degraded", "failed".
inline const std::string INDEXING_STATUS = "indexing";
inline const std::string INDEXED_STATUS = "indexed";
inline const std::string PARTIAL_STATUS = "partial";
inline const std::string DEGRADED_STATUS = "degraded";
inline const std::string FAILED_STATUS = "failed";
// Shown by status readers in place of the stored status, never stored: a row left at "indexing" by
// a run that is no longer in flight, and a repository whose published snapshot cannot be read.
inline const std::string INTERRUPTED_STATUS = "interrupted";
inline const std::string DAMAGED_STATUS = "damaged";

// Origins of a status (status_origin). Only "failed_hard" is written today; the others occur in
// rows kept from earlier registry versions.
inline const std::string ORIGIN_FAILED_HARD = "failed_hard";
inline const std::string ORIGIN_SIGNATURE = "signature";
inline const std::string ORIGIN_MANUAL = "manual";
inline const std::string ORIGIN_FALLBACK = "fallback";

// SCIP stage states, in ascending order.
inline constexpr std::array<std::string_view, 6> SCIP_STATES = {
    "available", "disabled", "failed", "partial", "unavailable", "unsupported"};
bool is_scip_state(std::string_view state);
// What a read gives for a stored stage state outside SCIP_STATES; never stored.
inline const std::string SCIP_UNKNOWN_STATE = "unknown";
inline const std::string UNKNOWN_LANGUAGE = "unknown";

namespace detail {
extern const char* const SCHEMA;
extern const char* const SELECT_COLUMNS;
extern const char* const LEGACY_OPT_OUT_NOTE;
// The table whose one row says that the rows of the published repositories were restored.
extern const char* const RESTORED_MARK_TABLE;
}  // namespace detail

// One row of `repos`, fields in column order.
struct RegisteredRepo {
  std::string slug;
  std::string path;
  std::string language;
  std::optional<std::string> commit_sha;
  TimePoint last_indexed{};
  std::string status;
  std::optional<std::string> scheme_override{};
  std::optional<TimePoint> semantic_indexed_at{};
  std::vector<std::string> semantic_include{};
  std::optional<std::string> language_override{};
  std::optional<int64_t> tracked_files{};
  std::optional<std::string> status_origin{};
  std::optional<std::string> status_reason{};
  std::optional<std::string> status_stderr{};
  bool scip_enabled = true;
  // A member of SCIP_STATES, "unknown" for a stored value outside them, or absent.
  std::optional<std::string> scip_state{};
  std::optional<std::string> scip_failure_reason{};
  std::optional<std::string> scip_failure_stderr{};
  std::optional<std::string> scip_failed_at_sha{};
  bool semantic_declined = false;
  // The cause every status surface shows for a failed or degraded run, derived from the reason and
  // its output when the run recorded them; absent in rows recorded before it was stored.
  std::optional<std::string> status_cause{};

  bool operator==(const RegisteredRepo&) const = default;
};

// The terminal SCIP stage decision of one run; upsert writes the four stage columns iff given one.
struct ScipStageFields {
  std::string state;
  std::optional<std::string> failure_reason{};
  std::optional<std::string> failure_stderr{};
  std::optional<std::string> failed_at_sha{};

  bool operator==(const ScipStageFields&) const = default;
};

namespace detail {
// The record of one row selected with SELECT_COLUMNS (exactly twenty-one values).
RegisteredRepo row_to_repo(const std::vector<sqlite::Value>& row);
// Stored include prefixes to the sequence: split at line feeds, empty segments left out.
std::vector<std::string> split_include(const std::optional<std::string>& raw);
// The sequence to its stored form: joined by line feeds; absent when that text is empty.
std::optional<std::string> join_include(const std::vector<std::string>& prefixes);
// Absent stays absent; a member of SCIP_STATES is kept; anything else reads "unknown".
std::optional<std::string> normalize_scip_state(const std::optional<std::string>& raw);
// ISO-8601 date-time to an instant; ValueError "Invalid isoformat string: '<text>'".
TimePoint parse_time(const std::string& text);

void ensure_column(sqlite::Connection& conn, std::string_view name, std::string_view decl);
std::vector<std::string> column_names(sqlite::Connection& conn);
void migrate_legacy_choice_columns(sqlite::Connection& conn);
// Unless RESTORED_MARK_TABLE holds its row: gives every repository published in the data
// directory `data` (by the metadata of the live snapshot under scip/) that has no row one, with
// the choices and outcome its snapshot recorded, and writes the mark, all in one transaction, so
// that a restore stopped half way (a kill, a full disk) leaves no row and is done again by the
// next open. Returns a note for each repository whose snapshot cannot give back its row, or gives
// it back without the choices it was indexed with, naming the command that restores it.
std::vector<std::string> restore_published_rows(sqlite::Connection& conn, const std::filesystem::path& data);
// The mark an open leaves in the file's header (PRAGMA user_version) once the layout of this build
// (SCHEMA and every later column, the legacy columns migrated) and the restore are in place, so
// that a later open of the file has nothing to set up. Derived from the layout's own text: a build
// whose layout differs, older or newer, sets the file up again and leaves its own mark.
int64_t layout_mark();
}  // namespace detail

struct UpsertOptions {
  std::optional<std::string> scheme_override{};
  std::vector<std::string> semantic_include{};
  std::optional<std::string> language_override{};
  std::optional<std::string> status_origin{};
  std::optional<std::string> status_reason{};
  std::optional<std::string> status_stderr{};
  // The shown cause of a failed or degraded status (cause_of gives it back as stored).
  std::optional<std::string> status_cause{};
  // Absent means enabled.
  std::optional<bool> scip_enabled{};
  std::optional<ScipStageFields> scip_stage{};
};

// The registry database cannot be read: SQLite finds it malformed or not a database at all. The
// message names the file and what to do: "the registry <path> is damaged (<SQLite's message>) —
// move it aside; the next tavrin command rebuilds it from the published snapshots" (Registry does,
// when it creates the file).
class RegistryDamagedError : public DatabaseError {
 public:
  RegistryDamagedError(const std::filesystem::path& path, const DatabaseError& found);
  const char* type_name() const noexcept override { return "RegistryDamagedError"; }
};

// Runs `body` on the registry database at `path`; an error that says the file is damaged leaves
// as RegistryDamagedError, every other error unchanged. For every user of registry.db.
template <class F>
decltype(auto) on_registry_file(const std::filesystem::path& path, F&& body) {
  try {
    return body();
  } catch (const RegistryDamagedError&) {
    throw;
  } catch (const DatabaseError& e) {
    if (sqlite::is_damaged_file_error(e)) throw RegistryDamagedError(path, e);
    throw;
  }
}

class Registry {
 public:
  // Creates the directory, the file and the table where missing and migrates earlier layouts. A
  // file that was never given the rows of the repositories published in its directory gets them
  // (detail::restore_published_rows); what that cannot give back is said on standard error.
  // Throws OSError (directory) or DatabaseError. Every operation reports a damaged file as
  // RegistryDamagedError.
  explicit Registry(const std::filesystem::path& db_path);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  Registry(Registry&&) noexcept = default;
  Registry& operator=(Registry&&) noexcept = default;
  ~Registry() = default;

  // Inserts or updates the row of `slug`. The run fields, the settings and scip_enabled are always
  // written; the stage fields only with options.scip_stage (ValueError for a state outside
  // SCIP_STATES, before anything is written). Returns the record built from the arguments.
  RegisteredRepo upsert(const std::string& slug, const std::string& path, const std::string& language,
                        const std::optional<std::string>& commit_sha, const std::string& status,
                        const UpsertOptions& options = {});
  // Records a failed run, creating the row if needed; keeps settings, stage fields and the fields
  // with their own writers. The shown cause is derived from `reason` and `stderr_text` and stored
  // with them. `served_commit` is the commit of the snapshot still served after the
  // failure (absent when nothing is published). Returns the stored row.
  RegisteredRepo record_failure(const std::string& slug, const std::string& path,
                                const std::string& language, const std::string& origin,
                                const std::string& reason, const std::string& stderr_text,
                                const std::optional<std::string>& served_commit = std::nullopt);
  void mark_status(const std::string& slug, const std::string& status);
  void mark_semantic_indexed(const std::string& slug);
  void mark_tracked_files(const std::string& slug, int64_t count);
  void set_scip_enabled(const std::string& slug, bool value);
  void set_semantic_declined(const std::string& slug, bool value);
  // True when a row was deleted.
  bool forget(const std::string& slug);
  std::optional<RegisteredRepo> get(const std::string& slug);
  // Every row in ascending slug order (byte order of the UTF-8 text, i.e. code-point order).
  std::vector<RegisteredRepo> list();
  // The slugs alone, in the same order (no row's captured output is read).
  std::vector<std::string> slugs();
  // Closes the connection; any later operation fails with a DatabaseError.
  void close();

  sqlite::Connection& connection();

 private:
  template <class F>
  decltype(auto) guarded(F&& body) {
    return on_registry_file(path_, std::forward<F>(body));
  }
  std::filesystem::path path_;
  sqlite::ConnectionPtr conn_;
};

// The stored origin of the row's last failure, unchanged.
std::optional<std::string> origin_of(const RegisteredRepo& entry);
// The cause every status surface shows for the row's last run, or absent when it has none: the
// stored cause; in a row recorded before causes were stored, the stored reason of a failed or
// degraded run read with its stored output (failure_text::shown_reason), else the stored reason.
std::optional<std::string> cause_of(const RegisteredRepo& entry);
// Whether a row of this status shows its cause (cause_of) beside it on every surface: failed,
// degraded, interrupted and damaged.
bool shows_cause(std::string_view status);
// The language a status surface shows for the row. The stored language is the one SCIP enrichment
// runs for; a repository no SCIP indexer covers reads "unknown" there, which says nothing of what
// tavrin understands of it, so the languages its published declarations were read in (most files
// first) are shown instead, marked "(syntax only)".
std::string shown_language(const RegisteredRepo& entry, const std::vector<std::string>& syntax_languages);
// The command line a user should run next for a failed or degraded repository, or absent.
// Paths and slugs with characters outside A-Za-z0-9_@%+=:,./- are shown in POSIX single quotes.
std::optional<std::string> recovery_for(const RegisteredRepo& entry);

}  // namespace tavrin::registry
