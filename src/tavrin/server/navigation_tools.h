#pragma once
// The five navigation tools over the process's query service. Each returns one JSON object, keys
// in this order (freshness = commit, generated_at, stale, freshness, checked_at, generation):
//   goToDefinition   symbol, [resolvedSymbol], definitions, freshness
//   findReferences   symbol, [resolvedSymbol], references, freshness
//   callHierarchy    symbol, [resolvedSymbol], incomingCalls, outgoingCalls, freshness
//   typeHierarchy    symbol, [resolvedSymbol], supertypes, subtypes, freshness
//   documentSymbols  path, symbols, [coverage], freshness          (outline)
//                    error, path, [coverage], freshness            (a per-file gap: an answer)
// resolvedSymbol appears only when resolution changed the symbol text. A failure of the query
// service becomes the error object of error_payload; building the answer from a result lies
// outside that catch.
#include <string>

#include "tavrin/common/json.h"

namespace tavrin::server {

using json::Json;

Json document_symbols(const std::string& repo, const std::string& path);
Json go_to_definition(const std::string& repo, const std::string& symbol);
Json find_references(const std::string& repo, const std::string& symbol);
Json call_hierarchy(const std::string& repo, const std::string& symbol);
Json type_hierarchy(const std::string& repo, const std::string& symbol);

}  // namespace tavrin::server
