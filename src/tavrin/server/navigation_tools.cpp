/*
 * Answers code navigation requests by asking the query service and turning its result into a tool
 * answer. Each tool resolves the repository, queries inside a try block and turns a caught
 * exception into an error payload; a result then goes to a builder. The definition, reference,
 * call hierarchy and outline answers have two builders, one making a Json object and one streaming
 * the same members through a compact and an indented writer. The two are separate code, so a
 * member added, renamed or moved in one must change in the other too. Type hierarchy has only the
 * object form.
 */
#include "tavrin/server/navigation_tools.h"

#include <algorithm>
#include <optional>

#include "tavrin/common/fileio.h"
#include "tavrin/server/error_payloads.h"
#include "tavrin/server/results.h"
#include "tavrin/server/services.h"

namespace tavrin::server {

namespace {

// symbol, [resolvedSymbol]
Json symbol_answer(const std::string& symbol, const std::string& resolved) {
  // The requested text goes in first, so it leads the answer; the object builders for locations,
  // calls and types all start from this one.
  Json answer = Json::object();
  answer["symbol"] = symbol;
  merge_fields(answer, resolved_fields(symbol, resolved));
  return answer;
}

// An absent text becomes an explicit null instead of a missing member, so entries keep the same
// set of keys whatever the index knew about them.
void write_text_or_null(json::Writer& w, const std::optional<std::string>& text) {
  if (text) w.string(*text);
  else w.null();
}

// Line comes before character and start before end; the order counts because the output must match
// the object form byte for byte.
void write_range(json::Writer& w, const models::Range& range) {
  w.begin_object();
  w.key("start").begin_object().key("line").integer(range.start.line);
  w.key("character").integer(range.start.character).end_object();
  w.key("end").begin_object().key("line").integer(range.end.line);
  w.key("character").integer(range.end.character).end_object();
  w.end_object();
}

// One outline entry, member for member as DocumentSymbolEntry::to_json builds it.
void write_entry(json::Writer& w, const models::DocumentSymbolEntry& entry) {
  w.begin_object();
  w.key("symbol").string(entry.symbol);
  w.key("displayName");
  write_text_or_null(w, entry.displayName);
  w.key("kind");
  write_text_or_null(w, entry.kind);
  w.key("range");
  write_range(w, entry.range);
  w.key("source").string(entry.source);
  w.key("selectionRange");
  // The key is already written at this point, so a value has to follow in both cases: the range,
  // or null.
  if (entry.selectionRange) write_range(w, *entry.selectionRange);
  else w.null();
  w.key("positionEncoding");
  write_text_or_null(w, entry.positionEncoding);
  w.key("qualifiedName");
  write_text_or_null(w, entry.qualifiedName);
  w.key("parentSymbol");
  write_text_or_null(w, entry.parentSymbol);
  w.end_object();
}

// The members of `fields` into the object being written, in their order.
void write_members(json::Writer& w, const Json& fields) {
  // Writes members only, without opening or closing an object, so the caller must have one open
  // and must close it.
  for (const auto& [key, value] : fields.items()) w.key(key).value(value);
}

// One location, member for member as Location::to_json builds it.
void write_location(json::Writer& w, const models::Location& location) {
  w.begin_object();
  w.key("path").string(location.path);
  w.key("range");
  write_range(w, location.range);
  w.key("source").string(location.source);
  w.key("positionEncoding");
  write_text_or_null(w, location.positionEncoding);
  w.end_object();
}

// One call-hierarchy entry, member for member as CallHierarchyEntry::to_json builds it.
void write_call(json::Writer& w, const models::CallHierarchyEntry& entry) {
  w.begin_object();
  // The outer member "symbol" holds an object whose first member is also called "symbol". The
  // chain leaves that inner object open for displayName and kind, and the first end_object closes
  // it before "location" is written.
  w.key("symbol").begin_object().key("symbol").string(entry.symbol.symbol);
  w.key("displayName");
  write_text_or_null(w, entry.symbol.displayName);
  w.key("kind");
  write_text_or_null(w, entry.symbol.kind);
  w.end_object();
  w.key("location");
  write_location(w, entry.location);
  w.end_object();
}

// symbol, [resolvedSymbol], <key>: [locations], [note], freshness: as a Json object ...
// A partial SCIP answer says so after its freshness: "scipCoverage" names the files it cannot see.
Json locations_object(const std::string& symbol, const std::string& resolved, const char* key,
                      const std::vector<models::Location>& locations, const query::FreshnessSnapshot& freshness,
                      const std::optional<std::string>& note = std::nullopt,
                      const std::optional<query::ScipCoverageGap>& gap = std::nullopt) {
  // The insertion order here is the order prepared_locations writes: symbol fields, the array,
  // note, freshness, then scipCoverage.
  Json answer = symbol_answer(symbol, resolved);
  answer[key] = records_json(locations);
  if (note) answer["note"] = *note;
  merge_fields(answer, freshness_fields(freshness));
  if (gap) answer["scipCoverage"] = gap->to_json();
  return answer;
}

// ... and written out in both forms in one pass (a popular symbol has thousands of references).
mcp::PreparedAnswer prepared_locations(const std::string& symbol, const std::string& resolved, const char* key,
                                       const std::vector<models::Location>& locations,
                                       const query::FreshnessSnapshot& freshness,
                                       const std::optional<std::string>& note = std::nullopt,
                                       const std::optional<query::ScipCoverageGap>& gap = std::nullopt) {
  mcp::PreparedAnswer answer;
  // Size estimates that spare repeated growth, not limits: 1000 locations reserve 200512 bytes for
  // the compact form and 400512 for the indented one, and longer paths simply make the strings
  // grow.
  answer.structured.reserve(512 + locations.size() * 200);
  answer.text.reserve(512 + locations.size() * 400);
  // Computed once before the loop, so both forms carry the same freshness values.
  const Json fields = freshness_fields(freshness);
  json::Writer structured = json::Writer::compact(answer.structured);
  json::Writer text = json::Writer::indented(answer.text, 2, false);
  // The whole body runs once per writer, so the two forms receive identical calls and differ only
  // in layout.
  for (json::Writer* w : {&structured, &text}) {
    w->begin_object().key("symbol").string(symbol);
    // Left out when resolution kept the symbol as requested, matching what the object form gets
    // from resolved_fields.
    if (resolved != symbol) w->key("resolvedSymbol").string(resolved);
    w->key(key).begin_array();
    for (const models::Location& location : locations) write_location(*w, location);
    w->end_array();
    if (note) w->key("note").string(*note);
    write_members(*w, fields);
    if (gap) w->key("scipCoverage").value(gap->to_json());
    w->end_object();
  }
  return answer;
}

// How many outline entries an answer holds, and the note of an outline cut short.
struct OutlineBound {
  // The full count in the result, before the cap; it is reported as totalSymbols even when fewer
  // entries are returned.
  size_t total = 0;
  size_t returned = 0;
  // Set only when returned is below total, so its presence and the truncated flag agree.
  std::optional<std::string> note;
};

// Both outline builders take their counts from here, which keeps the cap and the note the same in
// each. With 2500 entries and the cap of 1000, total is 2500, returned is 1000 and the note is
// set; with exactly 1000, nothing is cut and there is no note. A result without entries counts as
// zero.
OutlineBound outline_bound(const std::string& path, const query::DocumentSymbolsResult& result) {
  OutlineBound bound;
  bound.total = result.entries ? result.entries->size() : 0;
  bound.returned = std::min(bound.total, DOCUMENT_SYMBOLS_MAX);
  if (bound.returned < bound.total) {
    bound.note = "the first " + std::to_string(bound.returned) + " of " + std::to_string(bound.total) +
                 " symbols of " + path + ", in outline order; for another one ask goToDefinition for its name, or "
                 "searchCode for `sym:<name> file:<path>`";
  }
  return bound;
}

// Expects an open object and writes the counts in the order document_symbols_object inserts them.
void write_outline_counts(json::Writer& w, const OutlineBound& bound) {
  w.key("totalSymbols").integer(static_cast<int64_t>(bound.total));
  w.key("returned").integer(static_cast<int64_t>(bound.returned));
  w.key("truncated").boolean(bound.returned < bound.total);
  if (bound.note) w.key("note").string(*bound.note);
}

}  // namespace

// A gap puts "error" first and carries neither symbols nor counts; coverage and freshness follow
// in both cases.
Json document_symbols_object(const std::string& path, const query::DocumentSymbolsResult& result) {
  Json answer = Json::object();
  if (result.error) {
    answer["error"] = *result.error;
    answer["path"] = path;
  } else {
    const OutlineBound bound = outline_bound(path, result);
    answer["path"] = path;
    Json symbols = Json::array();
    // Entries are dereferenced only inside the loop: a result without them has returned at 0, so
    // the body never runs.
    for (size_t i = 0; i < bound.returned; ++i) symbols.push_back((*result.entries)[i].to_json());
    answer["symbols"] = std::move(symbols);
    answer["totalSymbols"] = bound.total;
    answer["returned"] = bound.returned;
    answer["truncated"] = bound.returned < bound.total;
    if (bound.note) answer["note"] = *bound.note;
  }
  if (result.coverage) answer["coverage"] = result.coverage->to_json();
  merge_fields(answer, freshness_fields(result.freshness));
  return answer;
}

// Does not look at result.error, so the caller must send a gap to document_symbols_object first;
// here its message would be lost and the answer would read as an outline.
mcp::PreparedAnswer prepared_document_symbols(const std::string& path, const query::DocumentSymbolsResult& result) {
  const OutlineBound bound = outline_bound(path, result);
  mcp::PreparedAnswer answer;
  // Estimates again: a full 1000 entries reserve 360512 bytes compact and 720512 indented.
  answer.structured.reserve(512 + bound.returned * 360);
  answer.text.reserve(512 + bound.returned * 720);
  json::Writer structured = json::Writer::compact(answer.structured);
  json::Writer text = json::Writer::indented(answer.text, 2, false);
  for (json::Writer* w : {&structured, &text}) {
    w->begin_object().key("path").string(path).key("symbols").begin_array();
    for (size_t i = 0; i < bound.returned; ++i) write_entry(*w, (*result.entries)[i]);
    w->end_array();
    write_outline_counts(*w, bound);
    if (result.coverage) w->key("coverage").value(result.coverage->to_json());
    write_members(*w, freshness_fields(result.freshness));
    w->end_object();
  }
  return answer;
}

mcp::Answer document_symbols(const std::string& repo, const std::string& path) {
  std::optional<query::DocumentSymbolsResult> result;
  // Starts as the name the caller gave, so a failure before or during resolution still has a
  // repository to report; later failures report the resolved one.
  std::string slug = repo;
  try {
    // Runs before the path reaches the service, and inside the try, so a refusal is answered like
    // any other failure.
    fileio::refuse_nul(path);
    slug = resolve_repo(repo);
    result = service().get_document_symbols(slug, path);
  } catch (const std::exception& e) {
    return error_payload(slug, e);
  }
  // A gap carries an "error" member, which makes it a tool error: the object path flags it.
  if (result->error) return document_symbols_object(path, *result);
  return prepared_document_symbols(path, *result);
}

// Passes the result's note and no coverage gap, so a definition answer never has scipCoverage.
Json definitions_object(const std::string& symbol, const query::DefinitionAnswer& result) {
  return locations_object(symbol, result.resolved, "definitions", result.definitions, result.freshness, result.note);
}

// The reverse of definitions: the coverage gap is passed and the note is left empty.
Json references_object(const std::string& symbol, const query::ReferencesAnswer& result) {
  return locations_object(symbol, result.resolved, "references", result.references, result.freshness,
                          std::nullopt, result.coverage_gap);
}

// Must pass the same key and optional parts as definitions_object, or the two forms drift apart.
mcp::PreparedAnswer prepared_definitions(const std::string& symbol, const query::DefinitionAnswer& result) {
  return prepared_locations(symbol, result.resolved, "definitions", result.definitions, result.freshness,
                            result.note);
}

// Paired with references_object in the same way, with the gap in place of a note.
mcp::PreparedAnswer prepared_references(const std::string& symbol, const query::ReferencesAnswer& result) {
  return prepared_locations(symbol, result.resolved, "references", result.references, result.freshness,
                            std::nullopt, result.coverage_gap);
}

// The catch block returns, so the optional is always filled when it is dereferenced at the end.
// The answer echoes the symbol as requested, while the resolved one comes from the result.
mcp::Answer go_to_definition(const std::string& repo, const std::string& symbol) {
  std::optional<query::DefinitionAnswer> result;
  std::string slug = repo;
  try {
    slug = resolve_repo(repo);
    result = service().resolve_definition(slug, symbol);
  } catch (const std::exception& e) {
    return error_payload(slug, e);
  }
  return prepared_definitions(symbol, *result);
}

mcp::Answer find_references(const std::string& repo, const std::string& symbol) {
  std::optional<query::ReferencesAnswer> result;
  std::string slug = repo;
  try {
    slug = resolve_repo(repo);
    result = service().find_references(slug, symbol);
  } catch (const std::exception& e) {
    return error_payload(slug, e);
  }
  return prepared_references(symbol, *result);
}

// Both call arrays are set even when empty, so a symbol without callers shows an empty list, not a
// missing member.
Json call_hierarchy_object(const std::string& symbol, const query::CallHierarchyAnswer& result) {
  Json answer = symbol_answer(symbol, result.resolved);
  answer["incomingCalls"] = records_json(result.incomingCalls);
  answer["outgoingCalls"] = records_json(result.outgoingCalls);
  merge_fields(answer, freshness_fields(result.freshness));
  if (result.coverage_gap) answer["scipCoverage"] = result.coverage_gap->to_json();
  return answer;
}

mcp::PreparedAnswer prepared_call_hierarchy(const std::string& symbol, const query::CallHierarchyAnswer& result) {
  // Incoming and outgoing entries have the same shape, so one count sizes both buffers: 30
  // incoming and 20 outgoing reserve 15512 and 32512 bytes.
  const size_t count = result.incomingCalls.size() + result.outgoingCalls.size();
  mcp::PreparedAnswer answer;
  answer.structured.reserve(512 + count * 300);
  answer.text.reserve(512 + count * 640);
  const Json fields = freshness_fields(result.freshness);
  json::Writer structured = json::Writer::compact(answer.structured);
  json::Writer text = json::Writer::indented(answer.text, 2, false);
  for (json::Writer* w : {&structured, &text}) {
    w->begin_object().key("symbol").string(symbol);
    if (result.resolved != symbol) w->key("resolvedSymbol").string(result.resolved);
    w->key("incomingCalls").begin_array();
    for (const models::CallHierarchyEntry& entry : result.incomingCalls) write_call(*w, entry);
    w->end_array();
    w->key("outgoingCalls").begin_array();
    for (const models::CallHierarchyEntry& entry : result.outgoingCalls) write_call(*w, entry);
    w->end_array();
    write_members(*w, fields);
    if (result.coverage_gap) w->key("scipCoverage").value(result.coverage_gap->to_json());
    w->end_object();
  }
  return answer;
}

mcp::Answer call_hierarchy(const std::string& repo, const std::string& symbol) {
  std::optional<query::CallHierarchyAnswer> result;
  std::string slug = repo;
  try {
    slug = resolve_repo(repo);
    result = service().call_hierarchy(slug, symbol);
  } catch (const std::exception& e) {
    return error_payload(slug, e);
  }
  return prepared_call_hierarchy(symbol, *result);
}

// Returns a plain object on success and failure alike, with no streamed counterpart to keep in
// step.
Json type_hierarchy(const std::string& repo, const std::string& symbol) {
  std::optional<query::TypeHierarchyAnswer> result;
  std::string slug = repo;
  try {
    slug = resolve_repo(repo);
    result = service().type_hierarchy(slug, symbol);
  } catch (const std::exception& e) {
    return error_payload(slug, e);
  }
  Json answer = symbol_answer(symbol, result->resolved);
  answer["supertypes"] = records_json(result->supertypes);
  answer["subtypes"] = records_json(result->subtypes);
  merge_fields(answer, freshness_fields(result->freshness));
  // Added after freshness, and only when the result has something to report as left out.
  if (std::optional<Json> left_out = result->left_out_json()) answer["leftOut"] = std::move(*left_out);
  return answer;
}

}  // namespace tavrin::server
