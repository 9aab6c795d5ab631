#pragma once
// The five navigation tools over the process's query service. Each returns one JSON object, keys
// in this order (freshness = commit, generated_at, stale, freshness, checked_at, generation):
//   goToDefinition   symbol, [resolvedSymbol], definitions, freshness
//   findReferences   symbol, [resolvedSymbol], references, freshness
//   callHierarchy    symbol, [resolvedSymbol], incomingCalls, outgoingCalls, freshness
//   typeHierarchy    symbol, [resolvedSymbol], supertypes, subtypes, freshness
//   documentSymbols  path, symbols, totalSymbols, returned, truncated, [note], [coverage],
//                    freshness                                     (outline)
//                    error, path, [coverage], freshness            (a per-file gap: an answer)
// resolvedSymbol appears only when resolution changed the symbol text. A failure of the query
// service becomes the error object of error_payload; building the answer from a result lies
// outside that catch.
//
// An outline can run to megabytes (one declaration per line of a generated header) and a popular
// symbol has thousands of references and callers, so documentSymbols, goToDefinition,
// findReferences and callHierarchy write their answers out directly in both forms instead of
// building a Json value and writing that twice; the bytes are those of the object form.
#include <string>

#include "tavrin/common/json.h"
#include "tavrin/query/query.h"
#include "tavrin/server/mcp.h"

namespace tavrin::server {

using json::Json;

// An outline answer holds at most DOCUMENT_SYMBOLS_MAX entries, in outline order, as searchCode
// holds at most its cap of lines: totalSymbols counts the file's, `truncated` says whether some
// were left out, and then `note` says how to reach the others.
inline constexpr size_t DOCUMENT_SYMBOLS_MAX = 1000;

// An outline answer is prepared; a per-file gap or a failure is an object (a tool error).
mcp::Answer document_symbols(const std::string& repo, const std::string& path);
// The documentSymbols answer object for `path` built from a query result.
Json document_symbols_object(const std::string& path, const query::DocumentSymbolsResult& result);
// The same answer for an outline (`result.error` absent) written out in one pass: `structured` and
// `text` are exactly dumps_compact and dumps_indent(.., 2, false) of document_symbols_object.
mcp::PreparedAnswer prepared_document_symbols(const std::string& path, const query::DocumentSymbolsResult& result);
// goToDefinition and findReferences answers are prepared too; a failure is an error object.
mcp::Answer go_to_definition(const std::string& repo, const std::string& symbol);
mcp::Answer find_references(const std::string& repo, const std::string& symbol);
// Their answer objects built from a query result, and the same answers written out in one pass
// (exactly dumps_compact and dumps_indent(.., 2, false) of the objects).
Json definitions_object(const std::string& symbol, const query::DefinitionAnswer& result);
Json references_object(const std::string& symbol, const query::ReferencesAnswer& result);
mcp::PreparedAnswer prepared_definitions(const std::string& symbol, const query::DefinitionAnswer& result);
mcp::PreparedAnswer prepared_references(const std::string& symbol, const query::ReferencesAnswer& result);
// callHierarchy likewise: its answer object, the same answer written out in one pass, and the tool.
Json call_hierarchy_object(const std::string& symbol, const query::CallHierarchyAnswer& result);
mcp::PreparedAnswer prepared_call_hierarchy(const std::string& symbol, const query::CallHierarchyAnswer& result);
mcp::Answer call_hierarchy(const std::string& repo, const std::string& symbol);
Json type_hierarchy(const std::string& repo, const std::string& symbol);

}  // namespace tavrin::server
