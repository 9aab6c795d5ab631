/*
 * Keeps one row per repository in a SQLite table and turns rows into records for callers. Opening
 * a registry brings the table to the current layout, converts two older choice columns, re-creates
 * rows from published snapshots and then stamps the file, so that later opens can skip that work.
 * Writes and reads share one connection, and full reads select a fixed column list that
 * row_to_repo decodes by position. The free functions at the end work on a record alone and pick
 * the language, failure cause and recovery command to show. Once closed, a registry throws on
 * further use of its connection.
 */
#include "tavrin/registry.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <variant>

#include "tavrin/common/errors.h"
#include "tavrin/common/failure_text.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/store_access.h"

namespace tavrin::registry {

namespace fs = std::filesystem;

namespace detail {

// The first six columns are the first layout; the other fifteen also stand in LATER_COLUMNS. A new
// column has to go into both, because IF NOT EXISTS leaves an existing table as it is and only
// ensure_column can extend it.
const char* const SCHEMA = R"(
CREATE TABLE IF NOT EXISTS repos (
    slug TEXT PRIMARY KEY,
    path TEXT NOT NULL,
    language TEXT NOT NULL,
    commit_sha TEXT,
    last_indexed TEXT NOT NULL,
    status TEXT NOT NULL,
    scheme_override TEXT,
    semantic_indexed_at TEXT,
    semantic_include TEXT,
    language_override TEXT,
    tracked_files INTEGER,
    status_origin TEXT,
    status_reason TEXT,
    status_stderr TEXT,
    scip_enabled INTEGER NOT NULL DEFAULT 1,
    scip_state TEXT,
    scip_failure_reason TEXT,
    scip_failure_stderr TEXT,
    scip_failed_at_sha TEXT,
    semantic_declined INTEGER,
    status_cause TEXT
)
)";

// The order is a contract with row_to_repo, which reads values by index: slug is 0, status is 5,
// status_cause is 20. Naming the columns also makes the result independent of their order in the
// file, which differs between a new table and one extended by ALTER TABLE.
const char* const SELECT_COLUMNS =
    "slug, path, language, commit_sha, last_indexed, status, scheme_override, semantic_indexed_at, "
    "semantic_include, language_override, tracked_files, status_origin, status_reason, status_stderr, "
    "scip_enabled, scip_state, scip_failure_reason, scip_failure_stderr, scip_failed_at_sha, "
    "semantic_declined, status_cause";

// The table counts as a mark only once it holds a row; restore_published_rows creates it empty
// first and fills it at the end.
const char* const RESTORED_MARK_TABLE = "registry_restored";

const char* const LEGACY_OPT_OUT_NOTE =
    "indexed by an earlier tavrin version without the syntax baseline; reindex to publish one";

}  // namespace detail

namespace {

// The columns added after the first layout, in the order an older file gains them.
struct LaterColumn {
  const char* name;
  const char* decl;
};
// SQLite accepts an added NOT NULL column only with a non-null default, so scip_enabled carries
// DEFAULT 1. Rows that existed before therefore read as enabled, while the other columns start out
// NULL in them.
constexpr LaterColumn LATER_COLUMNS[] = {
    {"scheme_override", "TEXT"},
    {"semantic_indexed_at", "TEXT"},
    {"semantic_include", "TEXT"},
    {"language_override", "TEXT"},
    {"tracked_files", "INTEGER"},
    {"status_origin", "TEXT"},
    {"status_reason", "TEXT"},
    {"status_stderr", "TEXT"},
    {"scip_enabled", "INTEGER NOT NULL DEFAULT 1"},
    {"scip_state", "TEXT"},
    {"scip_failure_reason", "TEXT"},
    {"scip_failure_stderr", "TEXT"},
    {"scip_failed_at_sha", "TEXT"},
    {"semantic_declined", "INTEGER"},
    {"status_cause", "TEXT"},
};

// Used when the caller gives no SCIP stage. On conflict it leaves the scip_state and scip_failure
// columns, semantic_indexed_at, tracked_files and semantic_declined as they were. The literal NULL
// for semantic_indexed_at applies to a new row only and takes no bound value.
constexpr const char* UPSERT_HEAD =
    "INSERT INTO repos (slug, path, language, commit_sha, last_indexed, status, scheme_override, "
    "semantic_indexed_at, semantic_include, language_override, status_origin, status_reason, "
    "status_stderr, status_cause, scip_enabled) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?) ON "
    "CONFLICT(slug) DO UPDATE SET path=excluded.path, language=excluded.language, "
    "commit_sha=excluded.commit_sha, last_indexed=excluded.last_indexed, status=excluded.status, "
    "scheme_override=excluded.scheme_override, semantic_include=excluded.semantic_include, "
    "language_override=excluded.language_override, ";
// The same statement with four stage columns placed before scip_enabled, so the binding order in
// upsert matches both variants up to status_cause.
constexpr const char* UPSERT_STAGE_HEAD =
    "INSERT INTO repos (slug, path, language, commit_sha, last_indexed, status, scheme_override, "
    "semantic_indexed_at, semantic_include, language_override, status_origin, status_reason, "
    "status_stderr, status_cause, scip_state, scip_failure_reason, scip_failure_stderr, scip_failed_at_sha, "
    "scip_enabled) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON "
    "CONFLICT(slug) DO UPDATE SET path=excluded.path, language=excluded.language, "
    "commit_sha=excluded.commit_sha, last_indexed=excluded.last_indexed, status=excluded.status, "
    "scheme_override=excluded.scheme_override, semantic_include=excluded.semantic_include, "
    "language_override=excluded.language_override, ";
// Goes between a head and a tail, each of which relies on the trailing comma here and in the head;
// the tails end the statement without one.
constexpr const char* CONFLICT_SUCCESS_FIELDS =
    "status_origin=excluded.status_origin, status_reason=excluded.status_reason, "
    "status_stderr=excluded.status_stderr, status_cause=excluded.status_cause, ";
constexpr const char* UPSERT_TAIL = "scip_enabled=excluded.scip_enabled";
constexpr const char* UPSERT_STAGE_TAIL =
    "scip_state=excluded.scip_state, scip_failure_reason=excluded.scip_failure_reason, "
    "scip_failure_stderr=excluded.scip_failure_stderr, scip_failed_at_sha=excluded.scip_failed_at_sha, "
    "scip_enabled=excluded.scip_enabled";

// On conflict this changes only the columns it lists, so the overrides, the semantic settings and
// the SCIP switch of an existing repository survive a failed run. A new row takes the table's
// defaults, which means SCIP enabled.
constexpr const char* RECORD_FAILURE_SQL =
    "INSERT INTO repos (slug, path, language, commit_sha, last_indexed, status, status_origin, "
    "status_reason, status_stderr, status_cause) VALUES (?, ?, ?, ?, ?, 'failed', ?, ?, ?, ?) ON CONFLICT(slug) DO "
    "UPDATE SET path=excluded.path, language=excluded.language, commit_sha=excluded.commit_sha, "
    "last_indexed=excluded.last_indexed, status='failed', status_origin=excluded.status_origin, "
    "status_reason=excluded.status_reason, status_stderr=excluded.status_stderr, "
    "status_cause=excluded.status_cause";

// Accepts each storage type, since SQLite column types are affinities and a TEXT column can still
// hold a blob. NULL becomes nullopt, the integer 42 becomes "42", the real 1.5 becomes "1.500000",
// and a blob gives its bytes unchanged.
std::optional<std::string> optional_text(const sqlite::Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          return x.bytes;
        }
      },
      v);
}

// For columns declared NOT NULL or used as the key: a NULL reads as an empty string instead of
// failing here.
std::string required_text(const sqlite::Value& v) { return optional_text(v).value_or(std::string()); }

// A real is cut toward zero, so 3.9 gives 3. Text goes through parse_int, and NULL or a blob gives
// nullopt.
std::optional<int64_t> optional_int(const sqlite::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return timeutil::parse_int(*s);
  return std::nullopt;
}

// NULL reads as false, which is how semantic_declined looks in a row where it was never set.
bool flag(const sqlite::Value& v) {
  const auto i = optional_int(v);
  return i.has_value() && *i != 0;
}

}  // namespace

bool is_scip_state(std::string_view state) {
  return std::find(SCIP_STATES.begin(), SCIP_STATES.end(), state) != SCIP_STATES.end();
}

namespace detail {

// Throws rather than substituting a time, so one unreadable timestamp fails the decoding of its
// whole row.
TimePoint parse_time(const std::string& text) {
  if (auto t = timeutil::parse_iso(text)) return *t;
  throw ValueError("Invalid isoformat string: " + text::quote_literal(text));
}

// Undoes join_include. NULL and empty text both give an empty list, and empty segments are
// dropped: "src\n\nlib" gives "src" and "lib".
std::vector<std::string> split_include(const std::optional<std::string>& raw) {
  std::vector<std::string> out;
  if (!raw || raw->empty()) return out;
  for (auto& segment : text::split(*raw, '\n')) {
    if (!segment.empty()) out.push_back(std::move(segment));
  }
  return out;
}

// The prefixes share one column, separated by newlines, so a prefix that itself holds a newline
// would come back as two. An empty list is stored as NULL, not as empty text.
std::optional<std::string> join_include(const std::vector<std::string>& prefixes) {
  std::string joined = text::join(prefixes, "\n");
  if (joined.empty()) return std::nullopt;
  return joined;
}

// NULL stays NULL, meaning no stage was recorded. Text outside SCIP_STATES maps to the unknown
// state, so a reader gets a known value whatever the file holds.
std::optional<std::string> normalize_scip_state(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  if (is_scip_state(*raw)) return raw;
  return SCIP_UNKNOWN_STATE;
}

// Decodes by position and therefore needs the exact order of SELECT_COLUMNS. A column added there
// also needs a new index here and a new count in the check below.
RegisteredRepo row_to_repo(const std::vector<sqlite::Value>& row) {
  // Stops a mismatch between the column list and this decoder before row[20] could be read out of
  // range.
  if (row.size() != 21) {
    throw ValueError("a registry row needs 21 values, got " + std::to_string(row.size()));
  }
  RegisteredRepo r{
      .slug = required_text(row[0]),
      .path = required_text(row[1]),
      .language = required_text(row[2]),
      .commit_sha = optional_text(row[3]),
      .last_indexed = parse_time(required_text(row[4])),
      .status = required_text(row[5]),
  };
  r.scheme_override = optional_text(row[6]);
  // Unlike last_indexed, this time may be NULL, which leaves the field unset; text that is present
  // must still parse.
  if (auto t = optional_text(row[7])) r.semantic_indexed_at = parse_time(*t);
  r.semantic_include = split_include(optional_text(row[8]));
  r.language_override = optional_text(row[9]);
  r.tracked_files = optional_int(row[10]);
  r.status_origin = optional_text(row[11]);
  r.status_reason = optional_text(row[12]);
  r.status_stderr = optional_text(row[13]);
  r.scip_enabled = flag(row[14]);
  r.scip_state = normalize_scip_state(optional_text(row[15]));
  r.scip_failure_reason = optional_text(row[16]);
  r.scip_failure_stderr = optional_text(row[17]);
  r.scip_failed_at_sha = optional_text(row[18]);
  r.semantic_declined = flag(row[19]);
  r.status_cause = optional_text(row[20]);
  return r;
}

// Tries the change and treats a duplicate as success, so it can run on a file of any earlier
// layout without looking at the columns first. The name and declaration are pasted into the SQL
// because identifiers cannot be bound, so they must come from constants such as LATER_COLUMNS.
void ensure_column(sqlite::Connection& conn, std::string_view name, std::string_view decl) {
  try {
    conn.exec("ALTER TABLE repos ADD COLUMN " + std::string(name) + " " + std::string(decl));
  } catch (const DatabaseError& e) {
    // Present already (a new file, or an earlier open added it). Anything else, "database is
    // locked" included, would leave the column missing and must fail the open.
    if (std::string_view(e.what()).find("duplicate column name") == std::string_view::npos) throw;
  }
}

std::vector<std::string> column_names(sqlite::Connection& conn) {
  std::vector<std::string> names;
  // Each table_info row describes one column, and its field 1 is the column name; field 0 is the
  // position.
  for (const auto& row : conn.query("PRAGMA table_info(repos)")) names.push_back(required_text(row.at(1)));
  return names;
}

// Turns the older search_only and fallback_enabled columns into the SCIP stage columns, then drops
// them. Their presence is the sign that there is work to do. It has to run after ensure_column,
// because the updates write columns that an older file gains only there.
void migrate_legacy_choice_columns(sqlite::Connection& conn) {
  const auto columns = column_names(conn);
  const auto has = [&](const char* name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
  };
  const bool search_only = has("search_only");
  const bool fallback_enabled = has("fallback_enabled");
  if (!search_only && !fallback_enabled) return;

  // The updates and the drops commit together, so a stop in between leaves the old columns in
  // place and the conversion is done again at the next open. Immediate mode takes the write lock
  // at the start instead of at the first update.
  conn.transaction(
      [&] {
        // The two updates split the search_only rows by origin. A NULL origin becomes '' in the
        // first test and 'manual' in the second, so it counts as the user's choice. The first
        // update leaves status_origin alone, so its rows still fail the second test.
        if (search_only) {
          // An automatic fallback: SCIP stays enabled and its failure is kept as stage evidence.
          conn.execute(
              "UPDATE repos SET scip_state = 'failed', scip_failure_reason = status_reason, "
              "scip_failure_stderr = status_stderr, scip_failed_at_sha = commit_sha, status = 'degraded' "
              "WHERE search_only = 1 AND COALESCE(status_origin, '') IN ('signature', 'fallback')");
          // The user's own search-only choice: SCIP switched off.
          conn.execute(
              "UPDATE repos SET scip_enabled = 0, scip_state = 'disabled', status = 'degraded', "
              "status_reason = COALESCE(NULLIF(status_reason, ''), ?) WHERE search_only = 1 AND "
              "COALESCE(status_origin, 'manual') NOT IN ('signature', 'fallback')",
              {std::string(LEGACY_OPT_OUT_NOTE)});
        }
        // Has to come after the search_only step, which gives the rows it handles a scip_state;
        // the IS NULL test then leaves them alone. Evidence already in the SCIP columns is
        // preferred, and the general status columns fill in only where it is missing or empty.
        if (fallback_enabled) {
          conn.execute(
              "UPDATE repos SET scip_state = 'failed', scip_failure_reason = "
              "COALESCE(NULLIF(scip_failure_reason, ''), status_reason), scip_failure_stderr = "
              "COALESCE(NULLIF(scip_failure_stderr, ''), status_stderr), scip_failed_at_sha = "
              "COALESCE(scip_failed_at_sha, commit_sha) WHERE status = 'degraded' AND scip_state IS NULL");
        }
        if (search_only) conn.exec("ALTER TABLE repos DROP COLUMN search_only");
        if (fallback_enabled) conn.exec("ALTER TABLE repos DROP COLUMN fallback_enabled");
      },
      /*immediate=*/true);
}

// Whether the mark is there; the mark's table is made only when it is not, so that a registry
// that has it pays one cached statement per open.
bool rows_restored(sqlite::Connection& conn) {
  // The table test has to come first, because selecting from a missing table is an error. An empty
  // table does not count, so a restore stopped after creating it is repeated.
  return sqlite::table_exists(conn, RESTORED_MARK_TABLE) &&
         conn.scalar(std::string("SELECT 1 FROM ") + RESTORED_MARK_TABLE + " LIMIT 1").has_value();
}

// The row of a repository published with `metadata`, from what the metadata records, unless the
// repository has one.
void insert_published_row(sqlite::Connection& conn, const fs::path& data, const std::string& slug,
                          const store_access::IndexMetadata& metadata) {
  // The current time stands in when the metadata has no publication time or one that does not
  // parse. A time that parses is formatted again, so the column holds the form that format_iso
  // writes.
  std::string published = timeutil::format_iso(timeutil::now());
  if (metadata.published_at) {
    if (const auto when = timeutil::parse_iso(*metadata.published_at)) published = timeutil::format_iso(*when);
  }
  std::error_code table_ec;
  // A CURRENT file in the slug's .lance directory is taken as the sign that vectors exist. With an
  // error code passed, a path that cannot be examined gives false instead of throwing.
  const bool vectors = fs::exists(config::lancedb_dir(data) / (slug + ".lance") / "CURRENT", table_ec);
  // Metadata without a registry record falls back to the indexed status and the defaults of
  // RecordedRow; restore_published_rows adds a note for that case.
  const store_access::RecordedRow row = metadata.registry.value_or(store_access::RecordedRow{.status = INDEXED_STATUS});
  sqlite::Statement stmt = conn.prepare(
      "INSERT OR IGNORE INTO repos (slug, path, language, commit_sha, last_indexed, status, scheme_override, "
      "semantic_indexed_at, semantic_include, language_override, tracked_files, status_reason, scip_enabled, "
      "scip_state, scip_failure_reason, scip_failure_stderr, scip_failed_at_sha) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // SQLite numbers parameters from 1, hence the increment before each use. The calls must keep the
  // order of the column list above, as nothing checks names.
  int index = 0;
  stmt.bind(++index, slug);
  // Dereferenced without a test: the caller has to rule out a missing or empty repo_path first.
  stmt.bind(++index, *metadata.repo_path);
  stmt.bind(++index, metadata.language.value_or(UNKNOWN_LANGUAGE));
  if (metadata.commit_sha && !metadata.commit_sha->empty()) {
    stmt.bind(++index, *metadata.commit_sha);
  } else {
    stmt.bind(++index, nullptr);
  }
  stmt.bind(++index, published);
  stmt.bind(++index, row.status);
  stmt.bind(++index, row.scheme_override);
  // The metadata used here gives no separate time for the vectors, so the publication time serves
  // for semantic_indexed_at as well. Without vectors the column is NULL.
  if (vectors) {
    stmt.bind(++index, published);
  } else {
    stmt.bind(++index, nullptr);
  }
  stmt.bind(++index, join_include(row.semantic_include));
  stmt.bind(++index, row.language_override);
  stmt.bind(++index, row.tracked_files);
  stmt.bind(++index, row.status_reason);
  stmt.bind(++index, int64_t{row.scip_enabled ? 1 : 0});
  stmt.bind(++index, row.scip_state);
  stmt.bind(++index, row.scip_failure_reason);
  stmt.bind(++index, row.scip_failure_stderr);
  stmt.bind(++index, row.scip_failed_at_sha);
  stmt.run();
}

// Lists the slugs with a directory under the published snapshots and adds a row for those the
// registry lacks. Returns the notes to show the user and prints nothing itself. Once the mark is
// written, later calls return at the first test, so the directory is scanned again only if a run
// did not commit.
std::vector<std::string> restore_published_rows(sqlite::Connection& conn, const fs::path& data) {
  std::vector<std::string> notes;
  if (rows_restored(conn)) return notes;
  conn.exec(std::string("CREATE TABLE IF NOT EXISTS ") + RESTORED_MARK_TABLE + " (finished_at TEXT NOT NULL)");
  const std::string root = data.string();
  std::vector<std::string> slugs;
  std::error_code ec;
  // With the error code, a directory that is missing or cannot be opened gives an empty range, so
  // a fresh data directory simply has nothing to restore.
  for (const auto& entry : fs::directory_iterator(data / "scip" / config::PROJECT, ec)) {
    std::string slug = entry.path().filename().string();
    if (config::is_valid_slug(slug)) slugs.push_back(std::move(slug));
  }
  // Directory order is unspecified; sorting gives the inserts and the notes a stable order.
  std::sort(slugs.begin(), slugs.end());
  conn.transaction(
      [&] {
        // Another process may have finished it while this one waited for the write lock.
        if (rows_restored(conn)) return;
        // Problems with one slug lead to continue, not to a failed restore, so one unreadable
        // snapshot does not keep the others out. Rows already present are left untouched.
        for (const std::string& slug : slugs) {
          if (conn.scalar("SELECT 1 FROM repos WHERE slug = ?", {slug})) continue;
          std::optional<store_access::IndexMetadata> metadata;
          try {
            const std::string live = store_access::read_pointer(root, config::PROJECT, slug, config::BRANCH);
            std::error_code db_ec;
            if (!fs::exists(config::index_dir(slug, data) / live, db_ec)) continue;  // nothing is served
            metadata = store_access::read_metadata(root, config::PROJECT, slug, config::BRANCH, live);
          } catch (const std::exception&) {
            continue;  // nothing published
          }
          // The path column is NOT NULL and the recovery commands are built from it, so without a
          // working tree path no row is made and the user gets the command that registers it.
          if (!metadata || !metadata->repo_path || metadata->repo_path->empty()) {
            notes.push_back("note: " + slug +
                            " stays served but unlisted: its snapshot does not record the working tree it was "
                            "built from; `tavrin index <its working tree> --slug " + text::shell_quote(slug) +
                            "` registers it again");
            continue;
          }
          insert_published_row(conn, data, slug, *metadata);
          // The row was inserted, but its settings are defaults and not recorded choices, which
          // the user has to be told.
          if (!metadata->registry) {
            const std::string path = text::shell_quote(*metadata->repo_path);
            notes.push_back("note: " + slug +
                            " is listed as indexed with SCIP enabled and no language, scheme or semantic-include "
                            "setting: its snapshot does not record the choices it was indexed with or how its last "
                            "run ended; `tavrin index " + path +
                            "` with the options it was indexed with (--no-scip, --language, --scheme, "
                            "--semantic-include) records them again");
          }
        }
        // Written in the same transaction as the rows, so the mark cannot exist without them. It
        // is also written when no slug was found.
        conn.execute(std::string("INSERT INTO ") + RESTORED_MARK_TABLE + " (finished_at) VALUES (?)",
                     {timeutil::format_iso(timeutil::now())});
      },
      /*immediate=*/true);
  return notes;
}

}  // namespace detail

// Carries the code of the original error and a copy of that error as an exception pointer, so the
// SQLite detail stays available behind the advice in the message.
RegistryDamagedError::RegistryDamagedError(const fs::path& path, const DatabaseError& found)
    : DatabaseError("the registry " + path.string() + " is damaged (" + found.what() +
                        ") \xE2\x80\x94 move it aside; the next tavrin command rebuilds it from the published snapshots",
                    found.code(), std::make_exception_ptr(found)) {}

// Computed once per process from the schema text, the later columns and the mark table's name. A
// change to any of these, even to spacing in SCHEMA, gives another number and makes each file go
// through setup again. The statements in migrate_legacy_choice_columns are not part of it, so
// changing them alone does not reach files already marked.
int64_t detail::layout_mark() {
  static const int64_t mark = [] {
    // FNV-1a over the layout's text, kept to a positive 31-bit number (0 is a file never marked).
    uint32_t hash = 2166136261u;
    const auto add = [&hash](std::string_view text) {
      for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
      }
      // Without it, the parts "ab" and "c" would hash the same as "a" and "bc". The byte 0xff does
      // not occur in UTF-8 text.
      hash ^= 0xffu;  // a separator, so that moving text between parts changes the mark
      hash *= 16777619u;
    };
    add(SCHEMA);
    for (const LaterColumn& column : LATER_COLUMNS) {
      add(column.name);
      add(column.decl);
    }
    add(RESTORED_MARK_TABLE);
    // user_version is a signed 32-bit field, so clearing the top bit makes the stored number read
    // back unchanged. A result of 0 is turned into 1, since 0 is what a new file reports.
    const int64_t kept = hash & 0x7fffffffu;
    return kept == 0 ? 1 : kept;
  }();
  return mark;
}

// The setup order matters: the table, then its later columns, then the conversion that fills them,
// then the restore that inserts into them, and the mark last. An exception at any step but the
// marking itself leaves the constructor.
Registry::Registry(const fs::path& db_path) : path_(db_path) {
  if (db_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(db_path.parent_path(), ec);
    if (ec) throw OSError(ec.value(), db_path.parent_path().string());
  }
  guarded([&] {
    auto conn = sqlite::Connection::open(db_path);
    // Set before anything that may need a lock, so a registry held by another process is waited
    // for up to five seconds instead of failing at once.
    conn->exec("PRAGMA busy_timeout = 5000");
    // A file this build has set up already: every read of the registry opens it, and the layout's
    // statements below would be parsed and run again each time for nothing.
    const std::optional<sqlite::Value> mark = conn->scalar("PRAGMA user_version");
    // Equality is required, so a mark left by a build with a different layout leads to the full
    // setup, just like an unmarked file.
    if (mark && std::holds_alternative<int64_t>(*mark) && std::get<int64_t>(*mark) == detail::layout_mark()) {
      conn_ = std::move(conn);
      return;
    }
    conn->exec(detail::SCHEMA);
    for (const auto& column : LATER_COLUMNS) detail::ensure_column(*conn, column.name, column.decl);
    detail::migrate_legacy_choice_columns(*conn);
    // A registry made anew beside published snapshots (the old one was moved aside or lost, or a
    // rebuild was stopped before it finished) takes their repositories back, so that none stays
    // served but unlisted and unforgettable.
    if (db_path.has_parent_path()) {
      // The directory that holds the registry is also the data root under which the snapshots are
      // looked up.
      const std::vector<std::string> notes = detail::restore_published_rows(*conn, db_path.parent_path());
      if (!notes.empty()) {
        std::string text = "note: the registry " + db_path.string() + " was rebuilt from the published snapshots\n";
        for (const std::string& note : notes) text += note + "\n";
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
      }
      // Only once the restore has finished: a restore stopped half way is done again. A file that
      // cannot take the mark (read-only) is set up at every open, as it was before marks.
      try {
        conn->exec("PRAGMA user_version = " + std::to_string(detail::layout_mark()));
      } catch (const DatabaseError&) {
      }
    }
    conn_ = std::move(conn);
  });
}

// The methods reach the database through here, so use after close gives an error rather than a
// null dereference.
sqlite::Connection& Registry::connection() {
  if (!conn_) throw DatabaseError("Cannot operate on a closed database.");
  return *conn_;
}

// Inserts the row or updates it in place. The returned record is built from the arguments and not
// read back, so columns the statement leaves alone on conflict, such as semantic_indexed_at and
// tracked_files, are not filled in; use get for the full row.
RegisteredRepo Registry::upsert(const std::string& slug, const std::string& path,
                                const std::string& language,
                                const std::optional<std::string>& commit_sha,
                                const std::string& status, const UpsertOptions& options) {
  // Checked before any write, so a rejected state leaves the row unchanged. Reading is more
  // lenient: normalize_scip_state maps unknown text instead of throwing.
  if (options.scip_stage && !is_scip_state(options.scip_stage->state)) {
    std::vector<std::string> quoted;
    for (auto s : SCIP_STATES) quoted.push_back(text::quote_literal(s));
    throw ValueError("invalid scip_state " + text::quote_literal(options.scip_stage->state) +
                     " (expected one of [" + text::join(quoted, ", ") + "])");
  }
  // An unset option means enabled, not unchanged: the update overwrites scip_enabled, so a caller
  // that wants to keep SCIP off has to pass false.
  const bool scip_enabled = options.scip_enabled.value_or(true);
  const TimePoint written = timeutil::now();
  const std::string sql = options.scip_stage
                              ? std::string(UPSERT_STAGE_HEAD) + CONFLICT_SUCCESS_FIELDS + UPSERT_STAGE_TAIL
                              : std::string(UPSERT_HEAD) + CONFLICT_SUCCESS_FIELDS + UPSERT_TAIL;
  guarded([&] {
    auto stmt = connection().prepare(sql);
    int index = 0;
    stmt.bind(++index, slug);
    stmt.bind(++index, path);
    stmt.bind(++index, language);
    stmt.bind(++index, commit_sha);
    stmt.bind(++index, timeutil::format_iso(written));
    stmt.bind(++index, status);
    stmt.bind(++index, options.scheme_override);
    stmt.bind(++index, detail::join_include(options.semantic_include));
    stmt.bind(++index, options.language_override);
    stmt.bind(++index, options.status_origin);
    stmt.bind(++index, options.status_reason);
    stmt.bind(++index, options.status_stderr);
    stmt.bind(++index, options.status_cause);
    // This condition must match the one that chose the SQL: the stage statement has four more
    // placeholders, and they come before scip_enabled.
    if (options.scip_stage) {
      stmt.bind(++index, options.scip_stage->state);
      stmt.bind(++index, options.scip_stage->failure_reason);
      stmt.bind(++index, options.scip_stage->failure_stderr);
      stmt.bind(++index, options.scip_stage->failed_at_sha);
    }
    stmt.bind(++index, int64_t{scip_enabled ? 1 : 0});
    stmt.run();
  });

  RegisteredRepo record{
      .slug = slug,
      .path = path,
      .language = language,
      .commit_sha = commit_sha,
      .last_indexed = written,
      .status = status,
  };
  record.scheme_override = options.scheme_override;
  record.semantic_include = options.semantic_include;
  record.language_override = options.language_override;
  record.status_origin = options.status_origin;
  record.status_reason = options.status_reason;
  record.status_stderr = options.status_stderr;
  record.status_cause = options.status_cause;
  record.scip_enabled = scip_enabled;
  if (options.scip_stage) {
    record.scip_state = options.scip_stage->state;
    record.scip_failure_reason = options.scip_stage->failure_reason;
    record.scip_failure_stderr = options.scip_stage->failure_stderr;
    record.scip_failed_at_sha = options.scip_stage->failed_at_sha;
  }
  return record;
}

// Unlike upsert, it reads the row back, so the result includes the settings that the failure left
// in place.
RegisteredRepo Registry::record_failure(const std::string& slug, const std::string& path,
                                        const std::string& language, const std::string& origin,
                                        const std::string& reason, const std::string& stderr_text,
                                        const std::optional<std::string>& served_commit) {
  const std::string written = timeutil::format_iso(timeutil::now());
  // Without a served commit the column is set to NULL, even if the row held a commit before.
  const sqlite::Value commit = served_commit ? sqlite::Value(*served_commit) : sqlite::Value(nullptr);
  // The cause is read from the output once, here, so that no status read has to.
  const std::string cause = failure_text::shown_reason(reason, stderr_text);
  guarded([&] {
    connection().execute(RECORD_FAILURE_SQL,
                         {slug, path, language, commit, written, origin, reason, stderr_text, cause});
  });
  // The write and this read are separate statements, so another process can delete the row in
  // between; that is reported as an error.
  auto row = get(slug);
  if (!row) {
    throw RuntimeError("registry row " + text::quote_literal(slug) +
                       " disappeared right after its failure was recorded");
  }
  return *row;
}

// Also moves last_indexed to now, but leaves the reason, origin and cause of the earlier status.
// As with the setters below, an unknown slug matches no row and raises no error.
void Registry::mark_status(const std::string& slug, const std::string& status) {
  guarded([&] {
    connection().execute("UPDATE repos SET status = ?, last_indexed = ? WHERE slug = ?",
                         {status, timeutil::format_iso(timeutil::now()), slug});
  });
}

// Needed after a run that produced vectors, because upsert writes NULL here for a new row and
// leaves the value alone for an existing one.
void Registry::mark_semantic_indexed(const std::string& slug) {
  guarded([&] {
    connection().execute("UPDATE repos SET semantic_indexed_at = ? WHERE slug = ?",
                         {timeutil::format_iso(timeutil::now()), slug});
  });
}

void Registry::mark_tracked_files(const std::string& slug, int64_t count) {
  guarded([&] { connection().execute("UPDATE repos SET tracked_files = ? WHERE slug = ?", {count, slug}); });
}

void Registry::set_scip_enabled(const std::string& slug, bool value) {
  guarded([&] {
    connection().execute("UPDATE repos SET scip_enabled = ? WHERE slug = ?", {int64_t{value ? 1 : 0}, slug});
  });
}

void Registry::set_semantic_declined(const std::string& slug, bool value) {
  guarded([&] {
    connection().execute("UPDATE repos SET semantic_declined = ? WHERE slug = ?", {int64_t{value ? 1 : 0}, slug});
  });
}

bool Registry::forget(const std::string& slug) {
  return guarded([&] {
    auto& conn = connection();
    conn.execute("DELETE FROM repos WHERE slug = ?", {slug});
    // Counts the rows of the statement just run, so nothing may come between it and the DELETE.
    // False means the slug had no row.
    return conn.changes() > 0;
  });
}

// nullopt means there is no such row, while a row that cannot be decoded throws.
std::optional<RegisteredRepo> Registry::get(const std::string& slug) {
  const auto rows = guarded([&] {
    return connection().query(std::string("SELECT ") + detail::SELECT_COLUMNS + " FROM repos WHERE slug = ?", {slug});
  });
  if (rows.empty()) return std::nullopt;
  return detail::row_to_repo(rows.front());
}

// Rows are decoded together, so one with an unreadable time makes the whole call throw.
std::vector<RegisteredRepo> Registry::list() {
  const auto rows = guarded([&] {
    return connection().query(std::string("SELECT ") + detail::SELECT_COLUMNS + " FROM repos ORDER BY slug");
  });
  std::vector<RegisteredRepo> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(detail::row_to_repo(row));
  return out;
}

std::vector<std::string> Registry::slugs() {
  std::vector<std::string> out;
  const auto rows = guarded([&] { return connection().query("SELECT slug FROM repos ORDER BY slug"); });
  for (const auto& row : rows) {
    // Takes the names without decoding rows, so a row that list would reject still gives its slug.
    // A slug that is not text, such as NULL, is left out.
    if (const auto* slug = std::get_if<std::string>(&row[0])) out.push_back(*slug);
  }
  return out;
}

// Closing twice does no harm, as resetting an empty pointer does nothing.
void Registry::close() { conn_.reset(); }

std::optional<std::string> origin_of(const RegisteredRepo& entry) { return entry.status_origin; }

// Without a reason there is no cause, whatever else the row holds. A stored cause wins; otherwise
// it is derived from the reason and the error output.
std::optional<std::string> cause_of(const RegisteredRepo& entry) {
  if (!entry.status_reason || entry.status_reason->empty()) return std::nullopt;
  if (entry.status_cause) return entry.status_cause;
  // A row recorded before its cause was stored with it.
  if (entry.status == FAILED_STATUS) {
    // A failed row keeps its error output in status_stderr, while a degraded one keeps it with the
    // SCIP failure, so each status reads its own column.
    return failure_text::shown_reason(*entry.status_reason, entry.status_stderr.value_or(""));
  }
  if (entry.status == DEGRADED_STATUS) {
    return failure_text::shown_reason(*entry.status_reason, entry.scip_failure_stderr.value_or(""));
  }
  // For other statuses the reason is returned as recorded.
  return entry.status_reason;
}

bool shows_cause(std::string_view status) {
  return status == FAILED_STATUS || status == DEGRADED_STATUS || status == INTERRUPTED_STATUS ||
         status == DAMAGED_STATUS;
}

std::string shown_language(const RegisteredRepo& entry, const std::vector<std::string>& syntax_languages) {
  // A recorded language wins. Only the unknown one gives way to the syntax languages, so "python"
  // and "go" show as "python, go (syntax only)"; with no such languages the unknown value itself
  // is shown.
  if (entry.language != UNKNOWN_LANGUAGE || syntax_languages.empty()) return entry.language;
  return text::join(syntax_languages, ", ") + " (syntax only)";
}

// Status is tested before origin, and the first match decides. The path and slug are shell-quoted
// so that a path with spaces can be pasted as part of the command.
std::optional<std::string> recovery_for(const RegisteredRepo& entry) {
  const std::string path = text::shell_quote(entry.path);
  const std::string slug = text::shell_quote(entry.slug);
  const auto origin = origin_of(entry);
  // A missing origin matches nothing, so such a row falls through to the more general advice.
  const auto origin_is = [&](const std::string& value) { return origin && *origin == value; };

  // Repeating the run cannot help before space is freed.
  if ((entry.status == FAILED_STATUS || entry.status == DEGRADED_STATUS) &&
      failure_text::says_disk_full(cause_of(entry).value_or(""))) {
    return "free space on the full disk, then `tavrin reindex " + slug + "`";
  }

  if (entry.status == FAILED_STATUS) return "tavrin index " + path;
  if (entry.status == INTERRUPTED_STATUS || entry.status == DAMAGED_STATUS) return "tavrin reindex " + slug;
  if (entry.status == DEGRADED_STATUS) {
    // A fallback means the full build failed, and reindex tries that again; for other degraded
    // rows with SCIP enabled only the enrichment has to be retried.
    if (entry.scip_enabled && origin_is(ORIGIN_FALLBACK)) {
      return "fix the indexer failure, then `tavrin reindex " + slug +
             "` (full build retries automatically)";
    }
    if (entry.scip_enabled) {
      return "fix the SCIP failure, then `tavrin index " + path + " --scip` to retry enrichment";
    }
    // Degraded with SCIP switched off, the state that the converted search-only choice ends in, so
    // both ways out are offered.
    return "`tavrin reindex " + slug + "` publishes the syntax baseline; `tavrin index " + path +
           " --scip` re-enables SCIP enrichment";
  }
  // Reached when the status is none of the four handled above; the origin alone then selects the
  // command.
  if (origin_is(ORIGIN_FAILED_HARD)) return "tavrin index " + path;
  if (origin_is(ORIGIN_SIGNATURE)) return "tavrin reindex " + slug;
  if (origin_is(ORIGIN_FALLBACK)) {
    return "fix the indexer failure, then `tavrin reindex " + slug + "` (full build retries automatically)";
  }
  if (origin_is(ORIGIN_MANUAL)) return "tavrin forget " + slug + " && tavrin index " + path;
  // No known status or origin matched, so there is nothing to advise.
  return std::nullopt;
}

}  // namespace tavrin::registry
