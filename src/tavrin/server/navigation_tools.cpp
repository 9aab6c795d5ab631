#include "tavrin/server/navigation_tools.h"

#include <optional>

#include "tavrin/common/fileio.h"
#include "tavrin/server/error_payloads.h"
#include "tavrin/server/results.h"
#include "tavrin/server/services.h"

namespace tavrin::server {

namespace {

// symbol, [resolvedSymbol]
Json symbol_answer(const std::string& symbol, const std::string& resolved) {
  Json answer = Json::object();
  answer["symbol"] = symbol;
  merge_fields(answer, resolved_fields(symbol, resolved));
  return answer;
}

}  // namespace

Json document_symbols(const std::string& repo, const std::string& path) {
  std::optional<query::DocumentSymbolsResult> result;
  try {
    fileio::refuse_nul(path);
    result = service().get_document_symbols(repo, path);
  } catch (const std::exception& e) {
    return error_payload(repo, e);
  }
  Json answer = Json::object();
  if (result->error) {
    answer["error"] = *result->error;
    answer["path"] = path;
  } else {
    answer["path"] = path;
    answer["symbols"] = result->entries ? records_json(*result->entries) : Json::array();
  }
  if (result->coverage) answer["coverage"] = result->coverage->to_json();
  merge_fields(answer, freshness_fields(result->freshness));
  return answer;
}

Json go_to_definition(const std::string& repo, const std::string& symbol) {
  std::optional<query::DefinitionAnswer> result;
  try {
    result = service().resolve_definition(repo, symbol);
  } catch (const std::exception& e) {
    return error_payload(repo, e);
  }
  Json answer = symbol_answer(symbol, result->resolved);
  answer["definitions"] = records_json(result->definitions);
  merge_fields(answer, freshness_fields(result->freshness));
  return answer;
}

Json find_references(const std::string& repo, const std::string& symbol) {
  std::optional<query::ReferencesAnswer> result;
  try {
    result = service().find_references(repo, symbol);
  } catch (const std::exception& e) {
    return error_payload(repo, e);
  }
  Json answer = symbol_answer(symbol, result->resolved);
  answer["references"] = records_json(result->references);
  merge_fields(answer, freshness_fields(result->freshness));
  return answer;
}

Json call_hierarchy(const std::string& repo, const std::string& symbol) {
  std::optional<query::CallHierarchyAnswer> result;
  try {
    result = service().call_hierarchy(repo, symbol);
  } catch (const std::exception& e) {
    return error_payload(repo, e);
  }
  Json answer = symbol_answer(symbol, result->resolved);
  answer["incomingCalls"] = records_json(result->incomingCalls);
  answer["outgoingCalls"] = records_json(result->outgoingCalls);
  merge_fields(answer, freshness_fields(result->freshness));
  return answer;
}

Json type_hierarchy(const std::string& repo, const std::string& symbol) {
  std::optional<query::TypeHierarchyAnswer> result;
  try {
    result = service().type_hierarchy(repo, symbol);
  } catch (const std::exception& e) {
    return error_payload(repo, e);
  }
  Json answer = symbol_answer(symbol, result->resolved);
  answer["supertypes"] = records_json(result->supertypes);
  answer["subtypes"] = records_json(result->subtypes);
  merge_fields(answer, freshness_fields(result->freshness));
  return answer;
}

}  // namespace tavrin::server
