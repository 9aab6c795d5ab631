#pragma once
// The query module's own building blocks, shared by its operations and reached by its tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/blobwire.h"
#include "tavrin/models.h"
#include "tavrin/query/query.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"
#include "tavrin/store_access.h"
#include "tavrin/symbols.h"
#include "tavrin/syntax/syntax.h"

namespace tavrin::query::detail {

inline constexpr std::string_view SYNTAX_PREFIX = "syntax:";
inline constexpr std::string_view LOCAL_PREFIX = "local ";
// How long `git rev-parse HEAD` may take before the HEAD is taken as unknown.
inline constexpr int GIT_HEAD_TIMEOUT_MS = 5000;

// ---- freshness -----------------------------------------------------------------------------

// The freshness of a published snapshot from its metadata; reads the clock and nothing else.
FreshnessSnapshot freshness_snapshot(const std::optional<store_access::IndexMetadata>& metadata);
// A publication time as written in a metadata file ("Z" read as "+00:00"); absent when it does
// not parse.
std::optional<Timestamp> parse_published_at(std::string_view text);
// HEAD of the working tree at `repo_path`: read from the repository files when that is plainly
// safe (gitfiles::read_head_commit), else from `git rev-parse HEAD`, absent when git cannot be
// started, exits non-zero, prints nothing or takes longer than 5 s.
std::optional<std::string> git_head(const std::string& repo_path);

// ---- SCIP occurrence reading ---------------------------------------------------------------

struct OccurrencePair {
  std::string path;
  blobwire::ScipOccurrence occurrence;
};
struct OccurrenceTriple {
  int64_t document_id;
  std::string path;
  blobwire::ScipOccurrence occurrence;
};
struct EnclosingDefinition {
  std::string symbol;
  std::optional<std::string> display_name;
  std::optional<int64_t> kind;
};

// The occurrences of exactly `symbol` in the chunks that mention it (with `role_bit`: only chunks
// whose mention role has that bit), by document path, chunk index, then stored order.
std::vector<OccurrencePair> occurrences_for_symbol(sqlite::Connection& conn, std::string_view symbol,
                                                   std::optional<int32_t> role_bit = std::nullopt);
// The same without a role filter, with each chunk's document id.
std::vector<OccurrenceTriple> occurrences_for_symbol_with_doc(sqlite::Connection& conn, std::string_view symbol);
// A SCIP location (source "scip", no position encoding) of one occurrence.
models::Location occurrence_to_location(std::string path, const blobwire::ScipOccurrence& occ);
std::optional<std::string> document_path(sqlite::Connection& conn, int64_t document_id);
// The definition of the document whose enclosing range covers `line` with the fewest lines.
std::optional<EnclosingDefinition> innermost_enclosing_definition(sqlite::Connection& conn, int64_t document_id,
                                                                  int64_t line);
struct CallSite {
  int64_t document_id;
  int64_t line;
};
// innermost_enclosing_definition of every site, in order: the ranges are found in the snapshot's
// enclosing ranges (read once per snapshot file) and the definitions read with one statement. Of
// ranges of equal length the one that starts first wins, then the one written first: the order in
// which the single look-up's statement meets them (the index on document, start and end line).
std::vector<std::optional<EnclosingDefinition>> innermost_enclosing_definitions(sqlite::Connection& conn,
                                                                                std::span<const CallSite> sites);

// ---- SCIP symbol display and kind ----------------------------------------------------------

// (display_name, kind) of the symbol's global_symbols row as stored; both absent without a row.
std::pair<std::optional<std::string>, std::optional<int64_t>> symbol_display_and_kind(sqlite::Connection& conn,
                                                                                      std::string_view symbol);
// Stored values where usable, each completed from the symbol string's last descriptor otherwise.
std::pair<std::optional<std::string>, std::optional<std::string>> display_and_kind(
    std::string_view symbol, const std::optional<std::string>& display_name, std::optional<int64_t> kind);
models::SymbolInfo symbol_info(sqlite::Connection& conn, std::string_view symbol);

// ---- hierarchies ---------------------------------------------------------------------------

// A Python function whose SCIP definition is its first `@overload` stub, and the implementation
// that the same scope declares after the stubs (the declaration without `@overload`, which SCIP
// records as a mere reference): where its name stands and the lines of its declaration.
struct OverloadImplementation {
  int64_t document_id;
  std::string path;
  blobwire::ScipOccurrence name;
  int64_t start_line;
  int64_t end_line;
  // The stubs' names in order, the SCIP definition among them.
  std::vector<models::Location> stubs;
};
std::optional<OverloadImplementation> overload_implementation(sqlite::Connection& conn, std::string_view symbol);

std::vector<models::CallHierarchyEntry> call_hierarchy_incoming(sqlite::Connection& conn, std::string_view symbol);
std::vector<models::CallHierarchyEntry> call_hierarchy_outgoing(sqlite::Connection& conn, std::string_view symbol);
// The symbol's first enclosing range (lowest row id), else its first definition occurrence.
std::optional<models::Location> resolve_symbol_location(sqlite::Connection& conn, std::string_view symbol);
// The related types of one side of a type hierarchy: those located in this snapshot, and how many
// were left out for having no location here (defined outside the index).
struct RelatedTypes {
  std::vector<models::TypeHierarchyEntry> located;
  int64_t without_location = 0;
};
RelatedTypes related_supertypes(sqlite::Connection& conn, std::string_view symbol);
RelatedTypes related_subtypes(sqlite::Connection& conn, std::string_view symbol);
std::vector<models::TypeHierarchyEntry> type_hierarchy_supertypes(sqlite::Connection& conn, std::string_view symbol);
std::vector<models::TypeHierarchyEntry> type_hierarchy_subtypes(sqlite::Connection& conn, std::string_view symbol);

// ---- SCIP coverage -------------------------------------------------------------------------

// The snapshot's SCIP file coverage, derived once per snapshot file (every answer of a SCIP-only
// operation shows it).
using CoveragePtr = std::shared_ptr<const snapshot_builder::ScipFileCoverage>;
CoveragePtr file_coverage(sqlite::Connection& conn);
// The gap an answer of `capability` ("findReferences" or "callHierarchy") reports for the snapshot
// on `conn`, or absent when SCIP covers every file of its languages. The coverage is derived once
// per snapshot file.
std::optional<ScipCoverageGap> scip_coverage_gap(sqlite::Connection& conn, std::string_view capability);

// ---- syntax adapters -----------------------------------------------------------------------

models::Range span_to_range(const syntax::Span& span);
struct SyntaxLocationOptions {
  bool use_declaration = false;  // the whole declaration instead of its identifier
};
models::Location syntax_location(const syntax::SyntaxSymbol& sym, SyntaxLocationOptions options = {});
models::DocumentSymbolEntry syntax_symbol_to_entry(const syntax::SyntaxSymbol& sym);

// ---- what a snapshot holds -----------------------------------------------------------------

// Which tables a snapshot has and the facts it records. A published snapshot never changes under
// its name, so this is read once per database file (every query asks; the reads cost more than
// most answers) and kept like the name maps: the newest snapshot of a repository retires the
// older ones' values. In-memory databases are read on every call.
// Closes every refusal of typeHierarchy for missing relationship data.
inline constexpr std::string_view NOT_AN_EMPTY_HIERARCHY =
    " Do not read this as 'this type has no supertypes' \u2014 it is missing data, not an empty hierarchy.";

struct SnapshotShape {
  bool has_syntax;
  bool has_scip;
  snapshot_builder::SnapshotFacts facts;
};
using SnapshotShapePtr = std::shared_ptr<const SnapshotShape>;
SnapshotShapePtr snapshot_shape(sqlite::Connection& conn);
// The database files whose shapes are cached, least recently used first.
std::vector<std::string> snapshot_shape_cache_paths();

// ---- document symbols and definitions ------------------------------------------------------

models::Coverage coverage_from_facts(const std::optional<snapshot_builder::FileProviderCoverage>& file_row,
                                     const snapshot_builder::SnapshotFacts& facts);
// How many decompressed bytes of checked SCIP chunks the process keeps at most, over all snapshots
// (beyond it a chunk read again is decompressed again), and the setter that changes that budget
// (tests); it returns the budget it replaced.
inline constexpr size_t CHECKED_CHUNK_BYTES_MAX = size_t{64} << 20;
size_t set_checked_chunk_budget(size_t bytes);
// The SCIP outline of one file, ordered by range start.
std::vector<models::DocumentSymbolEntry> scip_document_symbols(sqlite::Connection& conn, std::string_view path);
// SCIP symbols matching the name that have a definition, each at its first definition location.
std::vector<symbols::Candidate> genuine_scip_candidates(sqlite::Connection& conn, std::string_view query);
// Syntax declarations matching the name in files without SCIP definition coverage, in the order
// find_syntax_symbols(conn, query, uncovered_only) gives them.
std::vector<symbols::Candidate> syntax_candidates(sqlite::Connection& conn, std::string_view query);
// The same candidates without their locations (no row is read back), and the look-up that adds one:
// a name with thousands of matches costs one look-up per candidate actually reported.
std::vector<symbols::Candidate> unlocated_syntax_candidates(sqlite::Connection& conn, std::string_view query);
void locate_syntax_candidate(sqlite::Connection& conn, symbols::Candidate& candidate);
// The name maps of the declarations in files without SCIP definition coverage are cached per
// published database file (a published snapshot never changes under its name).
inline constexpr size_t SYNTAX_NAME_MAP_CACHE_MAX_SIZE = 64;
void clear_syntax_name_map_cache();
// The database files whose maps are cached, least recently used first.
std::vector<std::string> syntax_name_map_cache_paths();

// ---- SCIP-only operations without their data -------------------------------------------

// Whether the syntax pass's language is one a SCIP indexer covers.
bool syntax_language_has_scip_indexer(std::string_view syntax_language);
// The refusal of a SCIP-only operation for a name that only syntax declarations know
// (`candidates`, the declarations in files without SCIP definition coverage): the languages of
// those files have no SCIP indexer (no recovery), or their files merely lack SCIP data (reindex).
CapabilityUnavailableError declared_only_in_syntax(sqlite::Connection& conn, std::string_view symbol,
                                                   std::vector<symbols::Candidate> candidates,
                                                   std::string_view capability, std::string_view repo,
                                                   FreshnessSnapshot freshness);

}  // namespace tavrin::query::detail
