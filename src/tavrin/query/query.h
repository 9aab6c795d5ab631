#pragma once
// The navigation query service: document symbols, definitions, references, call and type
// hierarchy and index status over a repository's published snapshot, each answer carrying the
// snapshot's freshness.
//
// Every operation takes the repository's bare slug, acquires the snapshot connection once through
// config::get_connection and the service's connection cache, and answers from that one
// connection, so one call never mixes two publications. The service keeps nothing between calls
// and takes no lock of its own: any number of threads may call one service at once.
//
// Errors (none is caught or converted by the service):
//   IndexNotFoundError          nothing is published for the slug (all but get_index_status)
//   SymbolNotFoundError,
//   AmbiguousSymbolError        name resolution
//   CapabilityUnavailableError  find_references, call_hierarchy, type_hierarchy
//   OccurrenceDecodeError       a damaged blob or range
//   SnapshotCorruptionError     a snapshot row that cannot be trusted
//   DatabaseError               any statement
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/blobwire.h"
#include "tavrin/common/errors.h"
#include "tavrin/common/json.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/models.h"
#include "tavrin/query/relationships.h"
#include "tavrin/store_access.h"
#include "tavrin/symbols.h"

namespace tavrin::snapshot_builder {
struct SnapshotFacts;
struct ScipFileCoverage;
}

namespace tavrin::query {

// The errors a query can raise, reachable through this module (the same types, not copies).
using blobwire::OccurrenceDecodeError;
using store_access::IndexNotFoundError;
using symbols::AmbiguousSymbolError;
using symbols::SymbolNotFoundError;

using json::Json;

// A date-time as read from a metadata file: the instant, and the offset it was written with
// (absent for a text without offset, whose wall time is then kept as `utc`).
struct Timestamp {
  timeutil::TimePoint utc;
  std::optional<int> utc_offset_seconds = std::nullopt;
  bool operator==(const Timestamp&) const = default;
  // ISO-8601 as Python's isoformat writes it: "2024-05-01T12:00:00.250000+00:00", microseconds
  // left out when 0, the offset left out for a zone-less value.
  std::string iso() const;
};

// How fresh the published snapshot behind an answer is.
struct FreshnessSnapshot {
  std::optional<std::string> commit;
  std::optional<Timestamp> generated_at;
  bool stale;
  models::Freshness freshness;
  timeutil::TimePoint checked_at;  // UTC
  std::optional<std::string> generation = std::nullopt;
  bool operator==(const FreshnessSnapshot&) const = default;
  // The six freshness keys in field order: commit, generated_at (ISO text or null), stale,
  // freshness (its text), checked_at (ISO text), generation.
  Json to_json() const;
};

// The answer of get_document_symbols. `entries` is absent exactly when `error` is present; a
// per-file gap of the syntax baseline is such an answer (with its coverage), never an exception.
struct DocumentSymbolsResult {
  std::optional<std::vector<models::DocumentSymbolEntry>> entries;
  std::optional<std::string> error;
  std::optional<models::Coverage> coverage;
  FreshnessSnapshot freshness;
  bool operator==(const DocumentSymbolsResult&) const = default;
  // {"entries": [..] or null, "error", "coverage": {..} or null, "freshness": {six keys}}.
  Json to_json() const;
};

// The answers with several parts are records whose fields come in the order of the parts; they
// unpack with structured bindings: auto [resolved, definitions, freshness] = svc.resolve_definition(..).
// `resolved` is the symbol the answer belongs to (the asked text itself for an exact SCIP symbol or
// a syntax identifier). to_json() writes one key per field, in field order, the lists as arrays of
// record objects and the freshness as a nested object of its six keys.

// get_definitions.
struct DefinitionsAnswer {
  std::vector<models::Location> definitions;
  FreshnessSnapshot freshness;
  bool operator==(const DefinitionsAnswer&) const = default;
  Json to_json() const;  // {"definitions", "freshness"}
};

// resolve_definition (goToDefinition).
struct DefinitionAnswer {
  std::string resolved;
  std::vector<models::Location> definitions;
  FreshnessSnapshot freshness;
  // Why the definitions are empty, where the snapshot knows: the symbol is used in tracked files
  // but defined in code the index does not hold (generated at build time, untracked, a link).
  std::optional<std::string> note = std::nullopt;
  bool operator==(const DefinitionAnswer&) const = default;
  Json to_json() const;  // {"resolved", "definitions", "freshness"}
};

// What a SCIP answer cannot see: files of the languages SCIP covered that have no SCIP data, so
// that their references and calls are missing from it (a project whose indexer reads only part of
// it). Answers carry it only when such files exist.
struct ScipCoverageGap {
  struct Place {
    std::string path{};  // a top-level directory ("tests/") or a file at the root
    int64_t files = 0;
    bool operator==(const Place&) const = default;
  };
  std::vector<std::string> languages{};
  int64_t covered_files = 0;
  int64_t uncovered_files = 0;
  std::vector<Place> uncovered{};  // the places with most uncovered files first, a few of them
  // Why, where the index run knew it: the project setting that narrows what the indexer reads.
  std::optional<std::string> reason{};
  std::string note{};  // the sentence an answer shows
  bool operator==(const ScipCoverageGap&) const = default;
  // {"complete": false, "languages", "coveredFiles", "uncoveredFiles", "uncovered": [{"path",
  // "files"}], "reason" (text or null), "note"}
  Json to_json() const;
};

// find_references (findReferences).
struct ReferencesAnswer {
  std::string resolved;
  std::vector<models::Location> references;
  FreshnessSnapshot freshness;
  std::optional<ScipCoverageGap> coverage_gap = std::nullopt;
  bool operator==(const ReferencesAnswer&) const = default;
  Json to_json() const;  // {"resolved", "references", "freshness"[, "scipCoverage"]}
};

// call_hierarchy (callHierarchy).
struct CallHierarchyAnswer {
  std::string resolved;
  std::vector<models::CallHierarchyEntry> incomingCalls;
  std::vector<models::CallHierarchyEntry> outgoingCalls;
  FreshnessSnapshot freshness;
  std::optional<ScipCoverageGap> coverage_gap = std::nullopt;
  bool operator==(const CallHierarchyAnswer&) const = default;
  Json to_json() const;  // {"resolved", "incomingCalls", "outgoingCalls", "freshness"[, "scipCoverage"]}
};

// type_hierarchy (typeHierarchy). Related symbols without a location in this snapshot (defined
// outside the index, as a base class from a dependency) are not listed; the counts say how many.
struct TypeHierarchyAnswer {
  std::string resolved;
  std::vector<models::TypeHierarchyEntry> supertypes;
  std::vector<models::TypeHierarchyEntry> subtypes;
  FreshnessSnapshot freshness;
  int64_t supertypes_left_out = 0;
  int64_t subtypes_left_out = 0;
  bool operator==(const TypeHierarchyAnswer&) const = default;
  // {"resolved", "supertypes", "subtypes", "freshness"[, "leftOut": {"supertypes", "subtypes",
  // "reason"}]}, the last only when something was left out.
  Json to_json() const;
  // The "leftOut" object, or absent when nothing was left out.
  std::optional<Json> left_out_json() const;
};

// get_index_status (getIndexStatus).
struct IndexStatus {
  bool indexed;
  FreshnessSnapshot freshness;
  bool operator==(const IndexStatus&) const = default;
  Json to_json() const;  // {"indexed", "freshness"}
};

// A SCIP-only operation cannot answer: the snapshot lacks the data, or the symbol is a syntax
// identifier. Its text is `message`; the other fields are exposed for the tool server's payload.
class CapabilityUnavailableError : public Error {
 public:
  struct Fields {
    std::string capability;  // "findReferences", "callHierarchy" or "typeHierarchy"
    std::string message;
    std::string reason;
    // The command that recovers the capability; absent where reindexing cannot (the repository's
    // language has no SCIP indexer, or its indexer never records the data).
    std::optional<std::string> recovery;
    std::optional<FreshnessSnapshot> freshness = std::nullopt;
  };
  // CapabilityUnavailableError({.capability = .., .message = .., .reason = .., .recovery = ..})
  explicit CapabilityUnavailableError(Fields fields);
  const char* type_name() const noexcept override { return "CapabilityUnavailableError"; }
  const std::string& capability() const noexcept { return capability_; }
  const std::string& reason() const noexcept { return reason_; }
  const std::optional<std::string>& recovery() const noexcept { return recovery_; }
  const std::optional<FreshnessSnapshot>& freshness() const noexcept { return freshness_; }

 private:
  std::string capability_;
  std::string reason_;
  std::optional<std::string> recovery_;
  std::optional<FreshnessSnapshot> freshness_;
};

// Why a snapshot lacks the SCIP data of a SCIP-only operation, where the plain "no ... data in this
// snapshot" with a reindex command would mislead: the repository's language has no SCIP indexer
// (SCIP "unsupported"), the indexer never records what the operation needs (scip-java writes no
// enclosing ranges, so there are no call edges), the SCIP step of the index run failed or could not
// run (a reindex fails the same way until its cause is fixed: the stored reason is named, with what
// to fix first), or, for typeHierarchy, the snapshot has no SCIP data at all (the text about a
// converter that drops relationships holds only beside SCIP data).
struct ScipDataGap {
  std::string message;  // the whole sentence, naming the operation and the repository
  std::string reason;   // "no <data> data in this snapshot: <cause>"
  std::optional<std::string> recovery;
  bool operator==(const ScipDataGap&) const = default;
};
// Why a snapshot holds no SCIP data, from the SCIP state its index run recorded ("unsupported",
// "failed", "unavailable", "disabled", ...): a clause such as "SCIP enrichment is disabled for this
// repository".
std::string no_scip_data_cause(std::string_view state);

// `capability` is "findReferences", "callHierarchy" or "typeHierarchy"; `facts` are the snapshot's
// on `conn`. Absent when the operation's data is there, or when the plain text says it right.
std::optional<ScipDataGap> scip_data_gap(sqlite::Connection& conn, const snapshot_builder::SnapshotFacts& facts,
                                         std::string_view capability, std::string_view repo);

// What a capability report reads of the published snapshot of `repo` on `conn`: whether it has the
// syntax tables, the facts it records, the data gap of each SCIP-only operation ("findReferences",
// "callHierarchy", "typeHierarchy", as scip_data_gap gives it) and the declared dependencies its
// indexer could not find. A published snapshot never changes under its name, so this is read once
// per database file (every status read asks); in-memory databases are read on every call.
// DatabaseError when the snapshot cannot be read.
struct SnapshotCapabilities {
  bool has_syntax = false;
  std::shared_ptr<const snapshot_builder::SnapshotFacts> facts;  // never null
  std::optional<ScipDataGap> references_gap;
  std::optional<ScipDataGap> calls_gap;
  std::optional<ScipDataGap> types_gap;
  std::vector<std::string> missing_dependencies;
};
std::shared_ptr<const SnapshotCapabilities> snapshot_capabilities(sqlite::Connection& conn, std::string_view repo);

// A path that answers show alike for several stored files whose names are not UTF-8.
TAVRIN_ERROR_KIND(AmbiguousPathError, ValueError);

// The path the snapshot stores for `requested`, a file path as a caller has it from an answer.
// Stored paths are git's bytes; an answer writes a name that is not UTF-8 with U+FFFD for what does
// not decode (text::displays_as), so a requested path holding U+FFFD that the snapshot does not
// store as it is stands for the one stored name that reads as it. Otherwise `requested` itself.
// AmbiguousPathError when several stored names read as it.
std::string stored_file_path(sqlite::Connection& conn, std::string_view requested);

class QueryService {
 public:
  // The service shares the cache; the cache owns the connections (the service never opens, closes
  // or keeps one). A std::unique_ptr from config::new_connection_cache() converts implicitly.
  explicit QueryService(std::shared_ptr<store_access::IndexConnectionCache> connection_cache);

  // The canonical SCIP symbol of `symbol` on `conn` (symbols::resolve): the symbol itself when the
  // snapshot's global symbol table holds it, else the unique dotted-path match, else the one match
  // defined in this repository (the one goToDefinition answers with).
  static std::string resolved(sqlite::Connection& conn, std::string_view symbol);
  // The same on the repository's published snapshot; no freshness.
  std::string resolve_symbol(std::string_view repo, std::string_view symbol) const;
  // The repository's published snapshot connection, for raw table access (shared; never close it).
  sqlite::ConnectionPtr connection(std::string_view repo) const;

  // Every definition location of the resolved SCIP symbol.
  DefinitionsAnswer get_definitions(std::string_view repo, std::string_view symbol) const;
  // Every occurrence of the resolved SCIP symbol, definitions included.
  ReferencesAnswer find_references(std::string_view repo, std::string_view symbol) const;
  // The outline of one file: SCIP where the file has SCIP outline coverage (or the snapshot has no
  // syntax tables), else the syntax baseline with a coverage object.
  DocumentSymbolsResult get_document_symbols(std::string_view repo, std::string_view path) const;
  // goToDefinition: a syntax identifier, an exact SCIP symbol, or a bare or qualified name.
  DefinitionAnswer resolve_definition(std::string_view repo, std::string_view symbol) const;
  // One level of incoming and outgoing calls, from SCIP data only.
  CallHierarchyAnswer call_hierarchy(std::string_view repo, std::string_view symbol) const;
  // One level of supertypes and subtypes, from SCIP relationship data only.
  TypeHierarchyAnswer type_hierarchy(std::string_view repo, std::string_view symbol) const;
  // Whether anything is published, with the freshness; with `repo_path` the published commit is
  // compared with that working tree's HEAD (at most 5 s of git). Only IndexNotFoundError is caught.
  IndexStatus get_index_status(std::string_view repo,
                               const std::optional<std::string>& repo_path = std::nullopt) const;

  // How far the published snapshot's SCIP documents cover the files of their languages (derived
  // once per snapshot).
  std::shared_ptr<const snapshot_builder::ScipFileCoverage> scip_coverage(std::string_view repo) const;

  const std::shared_ptr<store_access::IndexConnectionCache>& cache() const noexcept { return cache_; }

 private:
  std::shared_ptr<store_access::IndexConnectionCache> cache_;
};

}  // namespace tavrin::query
