// QueryService: one snapshot connection per call, and the routing of each navigation operation.
#include <algorithm>

#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/query/detail.h"

namespace tavrin::query {

namespace sb = snapshot_builder;

namespace {

// Tests the prefix alone and reads no snapshot, so callers can branch on it before any name
// lookup, and an identifier whose declaration is gone still counts as a syntax identifier.
bool is_syntax_identifier(std::string_view symbol) { return symbol.starts_with(detail::SYNTAX_PREFIX); }

// The repository is shell-quoted because the text is a command to paste into a shell. It ends
// right after the repository, so callers append further flags with a leading space, as in `+ "
// --scip"`.
std::string reindex_command(std::string_view repo) { return "tavrin reindex " + text::shell_quote(repo); }

// Expects a full symbol, not a name: callers resolve first. A symbol without definition
// occurrences gives an empty vector, not an error.
std::vector<models::Location> definition_locations(sqlite::Connection& conn, std::string_view symbol) {
  std::vector<models::Location> out;
  for (detail::OccurrencePair& pair :
       detail::occurrences_for_symbol(conn, symbol, blobwire::SymbolRoles::DEFINITION)) {
    // The role is passed to the lookup and tested again on each pair, so an occurrence without the
    // definition role can't reach the answer whatever the lookup returns.
    if (pair.occurrence.is_definition()) {
      // The path is moved out of the pair while the occurrence is read from another member, so the
      // order in which the two arguments are evaluated doesn't matter.
      out.push_back(detail::occurrence_to_location(std::move(pair.path), pair.occurrence));
    }
  }
  return out;
}

// The definitions of a SCIP symbol as goToDefinition answers them: for a Python function whose
// definition is an `@overload` stub, its implementation first and the stubs after it.
std::vector<models::Location> implementation_first(sqlite::Connection& conn, std::string_view symbol,
                                                   std::vector<models::Location> definitions) {
  std::optional<detail::OverloadImplementation> implementation = detail::overload_implementation(conn, symbol);
  // Without an overloaded implementation the caller's list goes back unchanged, an empty one
  // included.
  if (!implementation) return definitions;
  // From here on the passed definitions are dropped, not merged: the list is rebuilt from the
  // implementation and its stubs. An implementation with two stubs gives three locations, the
  // implementation at index 0.
  std::vector<models::Location> out{detail::occurrence_to_location(implementation->path, implementation->name)};
  for (models::Location& stub : implementation->stubs) out.push_back(std::move(stub));
  return out;
}

// Exact match on the stored symbol. A short or dotted name that would need resolving gives false,
// which lets resolve_definition tell a full symbol from a name.
bool global_symbol_exists(sqlite::Connection& conn, std::string_view symbol) {
  sqlite::Statement stmt = conn.prepare("SELECT symbol FROM global_symbols WHERE symbol = ?");
  stmt.bind(1, symbol);
  return stmt.step();
}

// Why a symbol that tracked files use has no definition here: it was defined in a document the
// capture did not admit, whose definition the merge left out. Absent for any other symbol. A
// document behind a tracked entry that the index does not follow (a link, a submodule) is named by
// that entry alone: what lies behind it is no part of the repository.
std::optional<std::string> missing_definition_note(sqlite::Connection& conn, std::string_view symbol) {
  // SQLite refuses to prepare a statement that names a table the database lacks, so a snapshot
  // without this table has to leave before the query below.
  if (!sqlite::table_exists(conn, "tavrin_dropped_definitions")) return std::nullopt;
  std::string path;
  {
    sqlite::Statement stmt = conn.prepare(
        "SELECT t.path FROM tavrin_dropped_definitions t JOIN global_symbols s ON s.id = t.symbol_id "
        "WHERE s.symbol = ?");
    stmt.bind(1, symbol);
    // One row is enough: the note names a single document even if the query would yield more.
    if (!stmt.step()) return std::nullopt;
    path = stmt.column_text(0);
  }
  // The default wording, kept unless the loop below finds an out-of-scope entry at the path or
  // above it.
  std::string where = path + ", which git does not track (code generated at build time, or an untracked file)";
  sqlite::Statement entry = conn.prepare("SELECT reason FROM syntax_files WHERE file_path = ? AND in_scope = 0");
  // Tries each leading part of the path, shortest first, so the outermost matching entry wins. For
  // `vendor/lib/a.py`, `end` is 6, then 10, then npos, which gives `vendor`, `vendor/lib` and the
  // whole path.
  for (size_t end = path.find('/');; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    // The statement is reused for each prefix. SQLite doesn't accept a new binding on a statement
    // that has been stepped until it is reset, so this must come before the bind.
    entry.reset();
    entry.bind(1, prefix);
    if (entry.step()) {
      where = prefix + " (" + entry.column_optional_text(0).value_or("not indexed") +
              "), which the index does not follow";
      break;
    }
    // Must run before the loop's increment: npos + 1 wraps to 0, so the search would start again
    // at the first slash and the loop would not end.
    if (end == std::string::npos) break;
  }
  return "no definition of " + text::quote_literal(symbol) + " in this index: it is defined in " + where +
         "; findReferences lists its uses in the tracked files";
}

// The recovery of a SCIP-only operation asked with a syntax identifier: reindexing with SCIP, unless
// the repository's language has no SCIP indexer. The refusal never depends on the snapshot's facts:
// facts that cannot be read leave the reindex command.
std::optional<std::string> syntax_identifier_recovery(sqlite::Connection& conn, std::string_view repo) {
  try {
    // An absent recovery tells the caller that reindexing wouldn't help. Any other state falls
    // through to the command below.
    if (detail::snapshot_shape(conn)->facts.scip_state == "unsupported") return std::nullopt;
  } catch (const Error&) {
    // A damaged snapshot row: the refusal stands on its own.
  }
  return reindex_command(repo) + " --scip";
}

// The refusal of a snapshot without the operation's data, where the plain text would mislead.
std::optional<CapabilityUnavailableError> gap_error(sqlite::Connection& conn, const detail::SnapshotShape& shape,
                                                    std::string_view capability, std::string_view repo,
                                                    const FreshnessSnapshot& freshness) {
  std::optional<ScipDataGap> gap = scip_data_gap(conn, shape.facts, capability, repo);
  // An absent result means no specific gap was recognised. Callers then throw their own general
  // error, so freshness is copied into the error here and stays usable for them.
  if (!gap) return std::nullopt;
  return CapabilityUnavailableError({.capability = std::string(capability),
                                     .message = std::move(gap->message),
                                     .reason = std::move(gap->reason),
                                     .recovery = std::move(gap->recovery),
                                     .freshness = freshness});
}

// The SCIP symbol a name stands for, for a SCIP-only operation. A name that only syntax declarations
// know (a C function beside the Python that SCIP indexed) is refused with why, instead of as unknown.
std::string resolved_for_scip(sqlite::Connection& conn, const detail::SnapshotShape& shape, std::string_view symbol,
                              std::string_view capability, std::string_view repo, const FreshnessSnapshot& freshness) {
  try {
    // The lookup shared by the whole service runs first. The syntax declarations are consulted
    // after it fails, and then just to choose the error: this function does not return a syntax
    // symbol.
    return QueryService::resolved(conn, symbol);
  } catch (const SymbolNotFoundError&) {
    // The bare `throw` passes on the original not-found error. It is used where there are no
    // syntax declarations to search, and again below where the search finds nothing.
    if (!shape.has_syntax) throw;
    std::vector<symbols::Candidate> declared = detail::unlocated_syntax_candidates(conn, symbol);
    if (declared.empty()) throw;
    throw detail::declared_only_in_syntax(conn, symbol, std::move(declared), capability, repo, freshness);
  }
}

}  // namespace

// The service shares ownership of the cache. Methods dereference it without a check, so it must
// not be null.
QueryService::QueryService(std::shared_ptr<store_access::IndexConnectionCache> connection_cache)
    : cache_(std::move(connection_cache)) {}

// Works on the caller's connection instead of opening one, so that the resolution and the queries
// that follow it read through the same connection.
std::string QueryService::resolved(sqlite::Connection& conn, std::string_view symbol) {
  try {
    return symbols::resolve(conn, symbol);
  } catch (const symbols::AmbiguousSymbolError&) {
    // Of several symbols that answer to the name, the one defined in this repository is meant, as
    // goToDefinition reads it: every tool resolves a name the same way.
    std::vector<symbols::Candidate> defined = detail::genuine_scip_candidates(conn, symbol);
    // Exactly one defined candidate settles the ambiguity. If a name matches three symbols and one
    // is defined here, that one is returned; with none or with two defined here, the original
    // ambiguity error goes on to the caller.
    if (defined.size() == 1) return std::move(defined.front().symbol);
    throw;
  }
}

std::string QueryService::resolve_symbol(std::string_view repo, std::string_view symbol) const {
  auto [conn, metadata] = config::get_connection(*cache_, repo);
  return resolved(*conn, symbol);
}

sqlite::ConnectionPtr QueryService::connection(std::string_view repo) const {
  return config::get_connection(*cache_, repo).first;
}

// The plain SCIP path: unlike resolve_definition it doesn't look at syntax declarations, reorder
// overload stubs or explain an empty result. A symbol that resolves but has no definition gives an
// empty list.
DefinitionsAnswer QueryService::get_definitions(std::string_view repo, std::string_view symbol) const {
  auto [conn, metadata] = config::get_connection(*cache_, repo);
  const std::string resolved_symbol = resolved(*conn, symbol);
  std::vector<models::Location> definitions = definition_locations(*conn, resolved_symbol);
  return DefinitionsAnswer{.definitions = std::move(definitions), .freshness = detail::freshness_snapshot(metadata)};
}

ReferencesAnswer QueryService::find_references(std::string_view repo, std::string_view symbol) const {
  auto [conn, metadata] = config::get_connection(*cache_, repo);
  FreshnessSnapshot freshness = detail::freshness_snapshot(metadata);
  // Refused before any name lookup, so the caller learns that this kind of identifier can't be
  // answered rather than that it is unknown.
  if (is_syntax_identifier(symbol)) {
    throw CapabilityUnavailableError({
        .capability = "findReferences",
        .message = text::quote_literal(symbol) +
                   " is a syntax identifier: findReferences requires real SCIP occurrence data and never treats "
                   "a syntax name match as a reference.",
        .reason = "syntax identifiers carry no SCIP occurrence data",
        .recovery = syntax_identifier_recovery(*conn, repo),
        .freshness = freshness,
    });
  }
  const detail::SnapshotShapePtr shape = detail::snapshot_shape(*conn);
  // Checked before the symbol is resolved: a snapshot without occurrence data is reported as such,
  // not as an unknown symbol or as an empty list that would read as "no references".
  if (!shape->facts.scip_references) {
    // A specific explanation is preferred; the general error below is thrown when gap_error finds
    // none.
    if (auto gap = gap_error(*conn, *shape, "findReferences", repo, freshness)) throw std::move(*gap);
    throw CapabilityUnavailableError({
        .capability = "findReferences",
        .message =
            "findReferences is unavailable for " + std::string(repo) + ": no SCIP occurrence data in this snapshot",
        .reason = "no SCIP occurrence data in this snapshot",
        .recovery = reindex_command(repo) + " --scip",
        .freshness = freshness,
    });
  }
  std::string resolved_symbol = resolved_for_scip(*conn, *shape, symbol, "findReferences", repo, freshness);
  std::vector<models::Location> references;
  // No role is passed and none is tested here, so whatever the lookup yields goes into the list,
  // definitions included.
  for (detail::OccurrencePair& pair : detail::occurrences_for_symbol(*conn, resolved_symbol)) {
    references.push_back(detail::occurrence_to_location(std::move(pair.path), pair.occurrence));
  }
  return ReferencesAnswer{.resolved = std::move(resolved_symbol),
                          .references = std::move(references),
                          .freshness = std::move(freshness),
                          .coverage_gap = detail::scip_coverage_gap(*conn, "findReferences")};
}

// Chooses one source for the outline: SCIP where there is no syntax data or the file's row says
// SCIP outlines it, and syntax declarations otherwise. Problems with the file come back in `error`
// with `entries` absent, while an empty `entries` means an outline without symbols.
DocumentSymbolsResult QueryService::get_document_symbols(std::string_view repo, std::string_view requested) const {
  auto [conn, metadata] = config::get_connection(*cache_, repo);
  FreshnessSnapshot freshness = detail::freshness_snapshot(metadata);
  std::string stored;
  try {
    // Lookups below use the stored spelling of the path, while the error texts quote the path as
    // the caller gave it.
    stored = stored_file_path(*conn, requested);
  } catch (const AmbiguousPathError& e) {
    const detail::SnapshotShapePtr shape = detail::snapshot_shape(*conn);
    // An ambiguous path belongs to no single file, so coverage is built from the snapshot's facts
    // with no file row.
    return DocumentSymbolsResult{
        .entries = std::nullopt,
        .error = e.what(),
        .coverage = shape->has_syntax ? std::optional(detail::coverage_from_facts(std::nullopt, shape->facts))
                                      : std::nullopt,
        .freshness = std::move(freshness)};
  }
  // A view into `stored`, which must not be changed or moved from while the lambdas and queries
  // below use it.
  const std::string_view path = stored;
  // Captures by reference and copies freshness instead of moving it, because the last return of
  // the function still needs it.
  auto scip_outline = [&] {
    return DocumentSymbolsResult{.entries = detail::scip_document_symbols(*conn, path),
                                 .error = std::nullopt,
                                 .coverage = std::nullopt,
                                 .freshness = freshness};
  };
  const detail::SnapshotShapePtr shape = detail::snapshot_shape(*conn);
  if (!shape->has_syntax) return scip_outline();
  const std::optional<sb::FileProviderCoverage> file_row = sb::file_provider_coverage(*conn, path);
  // The choice is made per file: a snapshot with syntax data can still answer this file from SCIP.
  // A file without a row goes on to the untracked error.
  if (file_row && file_row->scip_outline) return scip_outline();

  models::Coverage coverage = detail::coverage_from_facts(file_row, shape->facts);
  // Moves `coverage` out of the enclosing function, so it can be called once at most. Each use
  // below returns at once, which keeps that true.
  auto gap = [&](std::string error) {
    return DocumentSymbolsResult{.entries = std::nullopt,
                                 .error = std::move(error),
                                 .coverage = std::move(coverage),
                                 .freshness = freshness};
  };
  // Must come before the reads of `file_row` below, which dereference it without a further check.
  if (!file_row) return gap(text::quote_literal(requested) + " is not tracked in this snapshot");
  const std::string reason = file_row->reason.value_or("None");
  if (file_row->state == "unsupported") {
    return gap(text::quote_literal(requested) + " has no supported syntax grammar (" + reason + ")");
  }
  if (file_row->state == "skipped" || file_row->state == "failed") {
    return gap(text::quote_literal(requested) + " could not be parsed: " + reason);
  }
  // Any other state is answered from the stored declarations. A file that has none gives an empty
  // list, not an absent one.
  std::vector<models::DocumentSymbolEntry> entries;
  for (const syntax::SyntaxSymbol& sym : sb::file_symbols(*conn, path)) {
    entries.push_back(detail::syntax_symbol_to_entry(sym));
  }
  return DocumentSymbolsResult{.entries = std::move(entries),
                               .error = std::nullopt,
                               .coverage = std::move(coverage),
                               .freshness = std::move(freshness)};
}

// Tries the most exact reading first: a syntax identifier, then a full SCIP symbol, then a name.
// Where the snapshot has syntax data, a name is looked up in both sources and the number of
// candidates decides between an answer, a not-found error and an ambiguity error.
DefinitionAnswer QueryService::resolve_definition(std::string_view repo, std::string_view symbol) const {
  auto [conn, metadata] = config::get_connection(*cache_, repo);
  FreshnessSnapshot freshness = detail::freshness_snapshot(metadata);
  const detail::SnapshotShapePtr shape = detail::snapshot_shape(*conn);
  const bool has_syntax = shape->has_syntax;

  if (is_syntax_identifier(symbol)) {
    if (!has_syntax) {
      throw SymbolNotFoundError("no symbol named " + text::quote_literal(symbol) + " in this index");
    }
    std::optional<syntax::SyntaxSymbol> declaration = sb::get_syntax_symbol(*conn, symbol);
    // Worded apart from an unknown name, because an identifier obtained earlier can stop resolving
    // once the snapshot changes.
    if (!declaration) {
      throw SymbolNotFoundError("syntax identifier " + text::quote_literal(symbol) +
                                " no longer resolves in this snapshot \u2014 its declaration was changed or removed");
    }
    return DefinitionAnswer{.resolved = std::string(symbol),
                            .definitions = {detail::syntax_location(*declaration)},
                            .freshness = std::move(freshness)};
  }

  const bool has_scip = shape->has_scip;
  // A full symbol is taken as it stands, before any name matching. It can therefore be answered
  // with no definitions at all, in which case the note may say why.
  if (has_scip && global_symbol_exists(*conn, symbol)) {
    std::vector<models::Location> definitions = implementation_first(*conn, symbol, definition_locations(*conn, symbol));
    std::optional<std::string> note;
    if (definitions.empty()) note = missing_definition_note(*conn, symbol);
    return DefinitionAnswer{.resolved = std::string(symbol),
                            .definitions = std::move(definitions),
                            .freshness = std::move(freshness),
                            .note = std::move(note)};
  }
  // Without syntax declarations the common resolver decides alone, and its not-found or ambiguity
  // error reaches the caller unchanged.
  if (!has_syntax) {
    std::string resolved_symbol = resolved(*conn, symbol);
    std::vector<models::Location> definitions =
        implementation_first(*conn, resolved_symbol, definition_locations(*conn, resolved_symbol));
    return DefinitionAnswer{.resolved = std::move(resolved_symbol),
                            .definitions = std::move(definitions),
                            .freshness = std::move(freshness)};
  }

  std::vector<symbols::Candidate> candidates;
  // SCIP candidates go in first and syntax ones after them. The stable sort further down keeps
  // that order between candidates with the same dotted path.
  if (has_scip) candidates = detail::genuine_scip_candidates(*conn, symbol);
  for (symbols::Candidate& c : detail::unlocated_syntax_candidates(*conn, symbol)) candidates.push_back(std::move(c));
  // Syntax candidates are located only when reported (SCIP ones carry their location already).
  auto locate = [&](symbols::Candidate& c) {
    // The test spares candidates that already have a location. The single-candidate branch
    // dereferences the location right after this call, so it relies on the lookup having filled
    // it.
    if (!c.location) detail::locate_syntax_candidate(*conn, c);
  };

  if (candidates.empty() && has_scip) {
    // A name used in tracked files whose only definition lies in code the index does not hold.
    std::optional<std::string> used;
    // A failure here isn't reported: it leaves `used` empty and control reaches the not-found
    // error below, which names both sources searched.
    try {
      used = resolved(*conn, symbol);
    } catch (const Error&) {
    }
    if (used) {
      // A symbol that resolves but has no dropped definition to explain also falls through to the
      // not-found error.
      if (std::optional<std::string> note = missing_definition_note(*conn, *used)) {
        return DefinitionAnswer{.resolved = std::move(*used),
                                .definitions = {},
                                .freshness = std::move(freshness),
                                .note = std::move(note)};
      }
    }
  }
  if (candidates.empty()) {
    throw SymbolNotFoundError("no symbol named " + text::quote_literal(symbol) +
                              " in this index (searched SCIP definitions and syntax declarations)");
  }
  if (candidates.size() == 1) {
    symbols::Candidate& only = candidates.front();
    locate(only);
    std::vector<models::Location> definitions{std::move(*only.location)};
    // Overload stubs are handled for SCIP symbols alone. This reads `only.symbol`, so it must stay
    // ahead of the return, which moves the symbol away.
    if (only.source == "scip") definitions = implementation_first(*conn, only.symbol, std::move(definitions));
    return DefinitionAnswer{.resolved = std::move(only.symbol),
                            .definitions = std::move(definitions),
                            .freshness = std::move(freshness)};
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const symbols::Candidate& a, const symbols::Candidate& b) {
                     return a.dotted_path < b.dotted_path;
                   });
  // The total and the hint are taken before the list is cut, so both reflect every match. With a
  // limit of 10 and 25 matches, the error would carry 10 candidates and a total of 25.
  const auto total = static_cast<int64_t>(candidates.size());
  std::string hint = symbols::qualifier_hint(candidates, symbol);
  // The `min` matters for short lists: a plain resize to the limit would pad them with
  // default-constructed candidates.
  candidates.resize(std::min(candidates.size(), symbols::CANDIDATE_LIMIT));
  // Done after the cut, so location lookups are spent just on the candidates that are reported.
  for (symbols::Candidate& c : candidates) locate(c);
  throw AmbiguousSymbolError(std::string(symbol), std::move(candidates), total, std::move(hint));
}

// Goes through the same gates as find_references, in the same order: identifier kind, snapshot
// data, then the symbol. An empty list of callers or callees is therefore given only when the
// snapshot claims call data.
CallHierarchyAnswer QueryService::call_hierarchy(std::string_view repo, std::string_view symbol) const {
  auto [conn, metadata] = config::get_connection(*cache_, repo);
  FreshnessSnapshot freshness = detail::freshness_snapshot(metadata);
  if (is_syntax_identifier(symbol)) {
    throw CapabilityUnavailableError({
        .capability = "callHierarchy",
        .message = text::quote_literal(symbol) +
                   " is a syntax identifier: callHierarchy requires real SCIP occurrence/enclosing-range data, "
                   "which syntax declarations never carry.",
        .reason = "syntax identifiers carry no SCIP call-edge data",
        .recovery = syntax_identifier_recovery(*conn, repo),
        .freshness = freshness,
    });
  }
  const detail::SnapshotShapePtr shape = detail::snapshot_shape(*conn);
  if (!shape->facts.scip_calls) {
    if (auto gap = gap_error(*conn, *shape, "callHierarchy", repo, freshness)) throw std::move(*gap);
    throw CapabilityUnavailableError({
        .capability = "callHierarchy",
        .message =
            "callHierarchy is unavailable for " + std::string(repo) + ": no SCIP call-edge data in this snapshot",
        .reason = "no SCIP occurrence/enclosing-range data in this snapshot",
        .recovery = reindex_command(repo) + " --scip",
        .freshness = freshness,
    });
  }
  std::string resolved_symbol = resolved_for_scip(*conn, *shape, symbol, "callHierarchy", repo, freshness);
  // Both directions are queried before the return, which moves the resolved symbol into the
  // answer.
  std::vector<models::CallHierarchyEntry> incoming = detail::call_hierarchy_incoming(*conn, resolved_symbol);
  std::vector<models::CallHierarchyEntry> outgoing = detail::call_hierarchy_outgoing(*conn, resolved_symbol);
  return CallHierarchyAnswer{.resolved = std::move(resolved_symbol),
                             .incomingCalls = std::move(incoming),
                             .outgoingCalls = std::move(outgoing),
                             .freshness = std::move(freshness),
                             .coverage_gap = detail::scip_coverage_gap(*conn, "callHierarchy")};
}

namespace {

// SCIP data without relationships, where that says nothing about the code: the converter that built
// the snapshot drops them, or the snapshot does not record which converter built it.
CapabilityUnavailableError missing_relationships_error(const snapshot_builder::SnapshotFacts& facts,
                                                       std::string_view repo, const FreshnessSnapshot& freshness) {
  std::string message = "typeHierarchy unavailable for this index: no symbol carries relationship data";
  std::string recovery;
  // The converter's version is quoted only when it is recorded. Without that record the text can't
  // blame the converter, so it asks for a reindex that will record it.
  if (facts.scip_converter) {
    message += ", and the `scip` converter that built it (" + facts.scip_converter->version +
               ") drops relationships (the converter as published never stores global_symbols.relationships "
               "\u2014 scip#464). setup.sh installs a build that keeps them: re-run setup.sh, make sure its `scip` "
               "comes first on PATH, then `" + reindex_command(repo) + "`.";
    recovery = "re-run setup.sh so that its `scip` comes first on PATH, then `" + reindex_command(repo) + "`";
  } else {
    message += ", and this snapshot does not record whether the `scip` converter that built it keeps relationships "
               "(the converter as published drops them \u2014 scip#464). `" + reindex_command(repo) +
               "` records it; built with the converter setup.sh installs, a type without relationships is then "
               "answered as an empty hierarchy.";
    recovery = reindex_command(repo);
  }
  return CapabilityUnavailableError({
      .capability = "typeHierarchy",
      .message = message + std::string(detail::NOT_AN_EMPTY_HIERARCHY),
      .reason = "no SCIP relationship data in this snapshot",
      .recovery = recovery,
      .freshness = freshness,
  });
}

}  // namespace

TypeHierarchyAnswer QueryService::type_hierarchy(std::string_view repo, std::string_view symbol) const {
  auto [conn, metadata] = config::get_connection(*cache_, repo);
  FreshnessSnapshot freshness = detail::freshness_snapshot(metadata);
  if (is_syntax_identifier(symbol)) {
    throw CapabilityUnavailableError({
        .capability = "typeHierarchy",
        .message = text::quote_literal(symbol) +
                   " is a syntax identifier: typeHierarchy requires real SCIP relationship data, which syntax "
                   "declarations never carry.",
        .reason = "syntax identifiers carry no SCIP relationship data",
        .recovery = syntax_identifier_recovery(*conn, repo),
        .freshness = freshness,
    });
  }
  const detail::SnapshotShapePtr shape = detail::snapshot_shape(*conn);
  // A snapshot without relationship data is refused instead of being answered with two empty
  // lists, which would claim that the type has no relatives.
  if (!shape->facts.scip_types) {
    if (auto gap = gap_error(*conn, *shape, "typeHierarchy", repo, freshness)) throw std::move(*gap);
    // SCIP data without relationships, from a converter that drops them or an unknown one.
    throw missing_relationships_error(shape->facts, repo, freshness);
  }
  std::string resolved_symbol = resolved_for_scip(*conn, *shape, symbol, "typeHierarchy", repo, freshness);
  // Each result holds the types that have a location and, apart from them, what was left out for
  // want of one. Both parts go into the answer, so a short list can be told from a complete one.
  detail::RelatedTypes supertypes = detail::related_supertypes(*conn, resolved_symbol);
  detail::RelatedTypes subtypes = detail::related_subtypes(*conn, resolved_symbol);
  return TypeHierarchyAnswer{.resolved = std::move(resolved_symbol),
                             .supertypes = std::move(supertypes.located),
                             .subtypes = std::move(subtypes.located),
                             .freshness = std::move(freshness),
                             .supertypes_left_out = supertypes.without_location,
                             .subtypes_left_out = subtypes.without_location};
}

std::shared_ptr<const snapshot_builder::ScipFileCoverage> QueryService::scip_coverage(std::string_view repo) const {
  // The connection is a temporary that lasts until the end of this statement; the caller receives
  // shared ownership of the coverage, not the connection.
  return detail::file_coverage(*config::get_connection(*cache_, repo).first);
}

// Reports on the index and, when a checkout path is given, compares the indexed commit with that
// checkout's head.
IndexStatus QueryService::get_index_status(std::string_view repo, const std::optional<std::string>& repo_path) const {
  std::optional<store_access::IndexMetadata> metadata;
  try {
    metadata = config::get_connection(*cache_, repo).second;
  } catch (const IndexNotFoundError&) {
    return IndexStatus{.indexed = false, .freshness = detail::freshness_snapshot(std::nullopt)};
  }
  FreshnessSnapshot snapshot = detail::freshness_snapshot(metadata);
  // With no checkout to compare or no recorded commit, the freshness derived from the metadata
  // stands as it is.
  if (!repo_path || !snapshot.commit) return IndexStatus{.indexed = true, .freshness = std::move(snapshot)};
  const std::optional<std::string> head = detail::git_head(*repo_path);
  if (!head) {
    // An unreadable head proves nothing either way, so `stale` is false while freshness is
    // UNKNOWN. A caller must read `freshness` to tell this from an index known to be current.
    snapshot.stale = false;
    snapshot.freshness = models::Freshness::UNKNOWN;
  } else {
    // Whole strings are compared, so both commits must be written in the same form: an abbreviated
    // hash against a full one would count as stale.
    snapshot.stale = *head != *snapshot.commit;
    snapshot.freshness = snapshot.stale ? models::Freshness::STALE : models::Freshness::FRESH;
  }
  return IndexStatus{.indexed = true, .freshness = std::move(snapshot)};
}

}  // namespace tavrin::query
