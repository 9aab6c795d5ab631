// Snapshot facts: the singleton snapshot row read back strictly, or, for a snapshot published
// before that row existed, facts derived from the converter's tables and cached per file.
#include <algorithm>
#include <cmath>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "tavrin/common/json.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/text.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace tavrin::snapshot_builder {

namespace {

// Produces one SnapshotFacts for either snapshot layout. read_snapshot_facts chooses by whether
// the tavrin_snapshot table exists; a table with a missing or malformed row raises
// SnapshotCorruptionError and does not fall back to derivation. Derived facts go through a
// process-wide cache, guarded by a mutex and keyed by database path, that drops the entry unused
// for longest. The coverage code is separate: it matches syntax_files against documents per
// language, adds the setting stored by record_scip_scope, and renders the result as text or JSON.
constexpr std::string_view MALFORMED_COUNTS = "tavrin_snapshot.syntax_counts is malformed: ";

// Python's name of a JSON value's type once loaded.
const char* json_type_name(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null: return "NoneType";
    case json::Json::value_t::object: return "dict";
    case json::Json::value_t::array: return "list";
    case json::Json::value_t::string: return "str";
    case json::Json::value_t::boolean: return "bool";
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned: return "int";
    case json::Json::value_t::number_float: return "float";
    default: return "object";
  }
}

// int(value) of one counts member, as Python converts it.
int64_t count_value(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case json::Json::value_t::number_integer: return v.get<int64_t>();
    case json::Json::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      // Checked before the cast, since a larger unsigned value would turn negative.
      if (u > static_cast<uint64_t>(INT64_MAX)) throw ValueError("integer out of range: " + std::to_string(u));
      return static_cast<int64_t>(u);
    }
    case json::Json::value_t::number_float: {
      const double d = v.get<double>();
      // NaN has to be caught first: it fails both range comparisons below and would reach the
      // cast, which is undefined for it.
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
      // Rounds toward zero, so 3.9 gives 3 and -3.9 gives -3.
      const double t = std::trunc(d);
      // The bounds are -2^63 and 2^63 as doubles. The lower one fits int64_t and is accepted; the
      // upper one is one past the maximum and is refused.
      if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) {
        throw ValueError("integer out of range: " + json::python_float_repr(d));
      }
      return static_cast<int64_t>(t);
    }
    case json::Json::value_t::string: {
      const std::string s = v.get<std::string>();
      if (std::optional<int64_t> n = timeutil::parse_int(s)) return *n;
      throw ValueError("invalid literal for int() with base 10: " + text::quote_literal(s));
    }
    default:
      throw ValueError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                       json_type_name(v) + "'");
  }
}

CoverageCounts parse_syntax_counts(const sqlite::Value& value) {
  std::string text;
  // Text and blob columns are both read as JSON; null and numeric columns are refused with the
  // type named in the message.
  if (const auto* s = std::get_if<std::string>(&value)) {
    text = *s;
  } else if (const auto* b = std::get_if<sqlite::Blob>(&value)) {
    text = b->bytes;
  } else {
    const char* type = std::holds_alternative<std::nullptr_t>(value) ? "NoneType"
                       : std::holds_alternative<int64_t>(value)     ? "int"
                                                                    : "float";
    throw ValueError(std::string("the JSON object must be str, bytes or bytearray, not ") + type);
  }
  const json::Json parsed = json::parse(text);
  // Valid JSON of another kind, such as a list or null, is refused here, before the key lookups.
  if (!parsed.is_object()) {
    switch (parsed.type()) {
      case json::Json::value_t::array: throw ValueError("list indices must be integers or slices, not str");
      case json::Json::value_t::string: throw ValueError("string indices must be integers, not 'str'");
      default: throw ValueError(std::string("'") + json_type_name(parsed) + "' object is not subscriptable");
    }
  }
  int64_t values[5];
  // The values are passed on by position, so the order of STATE_KEYS has to match the member order
  // of CoverageCounts, and the array needs a slot for each key. Keys outside that list are
  // ignored.
  for (size_t i = 0; i < detail::STATE_KEYS.size(); ++i) {
    const std::string key(detail::STATE_KEYS[i]);
    auto it = parsed.find(key);
    // A missing count is an error, not a zero; read_new_format_facts turns it into a corruption
    // error.
    if (it == parsed.end()) throw LookupError("'" + key + "'");
    values[i] = count_value(*it);
  }
  return CoverageCounts{values[0], values[1], values[2], values[3], values[4]};
}

// Truth follows the stored type: numbers are true when not zero, text and blobs when not empty,
// null is false. The text `0` therefore counts as true.
bool flag_value(const sqlite::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i != 0;
  if (const auto* d = std::get_if<double>(&v)) return *d != 0.0;
  if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
  if (const auto* b = std::get_if<sqlite::Blob>(&v)) return !b->bytes.empty();
  return false;
}

// Least recently used first; the map points into the list.
struct LegacyCache {
  // Held for every access to `order` and `index`, which must change together.
  std::mutex mutex;
  std::list<std::pair<std::string, SnapshotFacts>> order;
  // List iterators stay valid when a node is spliced or another is erased, so moving an entry to
  // the back needs no update here.
  std::unordered_map<std::string, std::list<std::pair<std::string, SnapshotFacts>>::iterator> index;
};

LegacyCache& legacy_cache() {
  // Built on first use; the language makes that initialization safe between threads.
  static LegacyCache cache;
  return cache;
}

}  // namespace

namespace detail {

bool has_scip_conversion_tables(sqlite::Connection& conn) { return has_table(conn, "documents"); }

std::string conn_db_path(sqlite::Connection& conn) {
  sqlite::Statement stmt = conn.prepare("PRAGMA database_list");
  // SQLite lists the main database first, with its file in column 2. An in-memory or temporary
  // database has no file name, and the empty result tells legacy_snapshot_facts not to cache.
  if (!stmt.step()) return "";
  if (stmt.is_null(2)) return "";
  return stmt.column_text(2);
}

SnapshotFacts read_new_format_facts(sqlite::Connection& conn) {
  sqlite::Statement stmt = conn.prepare(
      "SELECT generation, commit_sha, source_hash, scip_state, scip_outlines, scip_definitions, scip_references, "
      "scip_calls, scip_types, syntax_counts FROM tavrin_snapshot WHERE singleton = 1");
  if (!stmt.step()) throw SnapshotCorruptionError("tavrin_snapshot table exists but has no singleton row");
  // The first four columns are required. The flags after them may be null, which flag_value reads
  // as false.
  for (int col = 0; col < 4; ++col) {
    if (stmt.is_null(col)) throw SnapshotCorruptionError("tavrin_snapshot row is missing required fields");
  }
  CoverageCounts counts;
  try {
    counts = parse_syntax_counts(stmt.column(9));
  } catch (const std::exception& e) {
    // Bad JSON, a wrong type, a missing key and an out-of-range number all end here as one error
    // type, with the first exception kept as the cause.
    throw SnapshotCorruptionError(std::string(MALFORMED_COUNTS) + e.what(), std::current_exception());
  }
  SnapshotFacts facts{
      .generation = stmt.column_text(0),
      .commit_sha = stmt.column_text(1),
      .source_hash = stmt.column_text(2),
      .scip_state = stmt.column_text(3),
      .syntax_counts = counts,
      .scip_outlines = flag_value(stmt.column(4)),
      .scip_definitions = flag_value(stmt.column(5)),
      .scip_references = flag_value(stmt.column(6)),
      .scip_calls = flag_value(stmt.column(7)),
      .scip_types = flag_value(stmt.column(8)),
  };
  // Runs last because it fills fields of the finished struct and leaves them alone when there is
  // no attempt record.
  read_scip_attempt_record(conn, facts);
  return facts;
}

void read_scip_attempt_record(sqlite::Connection& conn, SnapshotFacts& facts) {
  // The table is optional, so its absence is no error.
  if (!has_table(conn, "tavrin_scip_attempt")) return;
  sqlite::Statement stmt = conn.prepare(
      "SELECT converter_version, keeps_relationships, failure_reason FROM tavrin_scip_attempt WHERE singleton = 1");
  if (!stmt.step()) return;
  // A null version leaves the converter unset, while the failure reason is still read below.
  if (!stmt.is_null(0)) {
    facts.scip_converter = ScipConverter{.version = stmt.column_text(0), .keeps_relationships = flag_value(stmt.column(1))};
  }
  facts.scip_failure_reason = stmt.column_optional_text(2);
}

SnapshotFacts legacy_snapshot_facts(sqlite::Connection& conn) {
  const std::string path = conn_db_path(conn);
  LegacyCache& cache = legacy_cache();
  // An empty path names no particular database, so two unnamed ones would share an entry if it
  // were used as a key.
  if (!path.empty()) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.index.find(path);
    if (it != cache.index.end()) {
      // Moves the node to the back, the most recently used end, without copying it; the iterator
      // in the index still points to it. The facts are then copied out before the lock is
      // released.
      cache.order.splice(cache.order.end(), cache.order, it->second);
      return it->second->second;
    }
  }
  // Derived outside the lock: a slow derivation never holds up readers of other snapshots.
  const ScipCapabilityFacts derived = scip_capability_facts(conn);
  SnapshotFacts facts{
      .generation = std::nullopt,
      .commit_sha = std::nullopt,
      .source_hash = std::nullopt,
      .scip_state = "legacy",
      .syntax_counts = std::nullopt,
      .scip_outlines = !derived.outline_paths.empty(),
      .scip_definitions = !derived.definition_paths.empty(),
      .scip_references = derived.has_references,
      .scip_calls = derived.has_calls,
      .scip_types = derived.has_types,
  };
  if (!path.empty()) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Looked up again because another thread may have stored the same path while the lock was
    // free. Adding a second node would leave one in the list that the index does not reach.
    auto it = cache.index.find(path);
    if (it != cache.index.end()) {
      it->second->second = facts;
      cache.order.splice(cache.order.end(), cache.order, it->second);
    } else {
      cache.order.emplace_back(path, facts);
      cache.index.emplace(path, std::prev(cache.order.end()));
    }
    while (cache.order.size() > LEGACY_FACTS_CACHE_MAX_SIZE) {
      // The index entry goes first, since its key is read from the node that the next line
      // destroys.
      cache.index.erase(cache.order.front().first);
      cache.order.pop_front();
    }
  }
  return facts;
}

bool legacy_facts_cached(const std::string& path) {
  LegacyCache& cache = legacy_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  // A plain lookup that does not count as a use, so asking does not delay an entry's eviction.
  return cache.index.contains(path);
}

size_t legacy_facts_cache_size() {
  LegacyCache& cache = legacy_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.order.size();
}

void clear_legacy_facts_cache() {
  LegacyCache& cache = legacy_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  // Both containers are emptied under one lock, so no reader can find an index entry whose node is
  // gone.
  cache.index.clear();
  cache.order.clear();
}

}  // namespace detail

SnapshotFacts read_snapshot_facts(sqlite::Connection& conn) {
  // The table alone decides. One without its row is reported as corrupt and is not mistaken for a
  // legacy snapshot.
  if (detail::has_table(conn, "tavrin_snapshot")) return detail::read_new_format_facts(conn);
  return detail::legacy_snapshot_facts(conn);
}

bool has_syntax_tables(sqlite::Connection& conn) { return detail::has_table(conn, "syntax_files"); }

bool has_scip_tables(sqlite::Connection& conn) { return detail::has_scip_conversion_tables(conn); }

std::vector<std::string> read_syntax_languages(sqlite::Connection& conn) {
  std::vector<std::string> languages;
  if (!has_syntax_tables(conn)) return languages;
  // Languages come with the largest file count first and ties by name, which keeps the order the
  // same between runs. Files in other states do not count.
  sqlite::Statement stmt = conn.prepare(
      "SELECT language FROM syntax_files WHERE in_scope = 1 AND state IN ('parsed', 'partial') "
      "AND language IS NOT NULL GROUP BY language ORDER BY COUNT(*) DESC, language");
  while (stmt.step()) languages.push_back(stmt.column_text(0));
  return languages;
}

ScipFileCoverage scip_file_coverage(sqlite::Connection& conn) {
  ScipFileCoverage coverage;
  // Without both tables there is nothing to compare, so the coverage is returned with its initial
  // values.
  if (!has_syntax_tables(conn) || !has_scip_tables(conn)) return coverage;
  // Per language: files with a document, and the places of those without one.
  struct LanguageFiles {
    int64_t covered = 0;
    int64_t uncovered = 0;
    std::map<std::string, int64_t> places;
  };
  // Ordered by name, which also fixes the order of coverage.languages.
  std::map<std::string, LanguageFiles> by_language;
  sqlite::Statement stmt = conn.prepare(
      "SELECT f.file_path, f.language, EXISTS (SELECT 1 FROM documents d WHERE d.relative_path = f.file_path) "
      "FROM syntax_files f WHERE f.in_scope = 1 AND f.language IS NOT NULL");
  while (stmt.step()) {
    LanguageFiles& files = by_language[stmt.column_text(1)];
    if (stmt.column_int(2) != 0) {
      ++files.covered;
      continue;
    }
    ++files.uncovered;
    const std::string path = stmt.column_text(0);
    const size_t slash = path.find('/');
    // Files are grouped by top-level directory, with the slash kept: `src/a/b.py` counts under
    // `src/`, while `setup.py` at the root is its own place. places_text relies on that slash to
    // tell the two apart.
    ++files.places[slash == std::string::npos ? path : path.substr(0, slash + 1)];
  }
  std::map<std::string, int64_t> places;
  for (auto& [language, files] : by_language) {
    // A language with no file covered at all is left out of the names, totals and places. With 8
    // of 10 Python files covered and 0 of 5 Go files, the result is 8 covered and 2 uncovered.
    if (files.covered == 0) continue;
    coverage.languages.push_back(language);
    coverage.covered_files += files.covered;
    coverage.uncovered_files += files.uncovered;
    for (const auto& [place, count] : files.places) places[place] += count;
  }
  if (detail::has_table(conn, "scip_scope")) {
    sqlite::Statement setting = conn.prepare("SELECT setting FROM scip_scope LIMIT 1");
    // No table, no row or a null setting leaves scope_setting unset, which to_json writes as null.
    if (setting.step() && !setting.is_null(0)) coverage.scope_setting = setting.column_text(0);
  }
  for (const auto& [place, count] : places) coverage.uncovered_places.push_back({.path = place, .files = count});
  // The list arrives in path order from the map, and a stable sort keeps that order between places
  // with equal counts.
  std::stable_sort(
      coverage.uncovered_places.begin(), coverage.uncovered_places.end(),
      [](const ScipFileCoverage::Place& a, const ScipFileCoverage::Place& b) { return a.files > b.files; });
  // Cut after the totals are summed, so uncovered_files still includes the places dropped here.
  if (coverage.uncovered_places.size() > ScipFileCoverage::PLACES_SHOWN) {
    coverage.uncovered_places.resize(ScipFileCoverage::PLACES_SHOWN);
  }
  return coverage;
}

void record_scip_scope(sqlite::Connection& conn, const std::string& setting) {
  conn.exec("CREATE TABLE IF NOT EXISTS scip_scope (setting TEXT NOT NULL)");
  // Old rows are removed first, so the table holds one setting and the unordered `LIMIT 1` read
  // has a single answer.
  conn.exec("DELETE FROM scip_scope");
  conn.execute("INSERT INTO scip_scope (setting) VALUES (?)", {setting});
}

std::string ScipFileCoverage::count_text() const {
  std::string names;
  for (size_t i = 0; i < languages.size(); ++i) {
    // Three languages with 8 files covered and 2 not give `8 of 10 go, python and typescript
    // files`: a comma between names, and `and` before the last.
    if (i > 0) names += i + 1 == languages.size() ? " and " : ", ";
    names += languages[i];
  }
  return std::to_string(covered_files) + " of " + std::to_string(covered_files + uncovered_files) + " " + names +
         " files";
}

std::string ScipFileCoverage::places_text() const {
  std::vector<std::string> shown;
  int64_t listed = 0;
  for (const Place& place : uncovered_places) {
    listed += place.files;
    // A directory shows its count; a root file stands for itself and needs none.
    shown.push_back(place.path.ends_with('/') ? place.path + " (" + std::to_string(place.files) +
                                                    (place.files == 1 ? " file)" : " files)")
                                              : place.path);
  }
  // The remainder counts files, not places. With `src/` at 3 files, `setup.py` at 1 and 6
  // uncovered in all, the text is `src/ (3 files), setup.py, and 2 more`.
  if (listed < uncovered_files) shown.push_back("and " + std::to_string(uncovered_files - listed) + " more");
  return text::join(shown, ", ");
}

json::Json ScipFileCoverage::to_json() const {
  json::Json j = json::Json::object();
  j["languages"] = languages;
  j["coveredFiles"] = covered_files;
  j["uncoveredFiles"] = uncovered_files;
  j["complete"] = complete();
  json::Json places = json::Json::array();
  // This is the shortened list, so its file counts can add up to less than uncoveredFiles.
  for (const Place& place : uncovered_places) {
    places.push_back(json::Json{{"path", place.path}, {"files", place.files}});
  }
  j["uncovered"] = std::move(places);
  j["reason"] = scope_setting ? json::Json(*scope_setting) : json::Json(nullptr);
  return j;
}

std::string counts_text(const CoverageCounts& counts) {
  // States with a zero count are printed too, so the text has the same five fields for any counts.
  return "parsed=" + std::to_string(counts.parsed) + " partial=" + std::to_string(counts.partial) +
         " failed=" + std::to_string(counts.failed) + " skipped=" + std::to_string(counts.skipped) +
         " unsupported=" + std::to_string(counts.unsupported);
}

}  // namespace tavrin::snapshot_builder
