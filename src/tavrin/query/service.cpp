// QueryService: connection acquisition and the navigation operations.
#include "tavrin/config.h"
#include "tavrin/query/query.h"

namespace tavrin::query {

namespace {
[[noreturn]] void not_yet() { throw RuntimeError("query service operation not built yet"); }
}  // namespace

QueryService::QueryService(std::shared_ptr<store_access::IndexConnectionCache> connection_cache)
    : cache_(std::move(connection_cache)) {}

std::string QueryService::resolved(sqlite::Connection& conn, std::string_view symbol) {
  return symbols::resolve(conn, symbol);
}

std::string QueryService::resolve_symbol(std::string_view repo, std::string_view symbol) const {
  auto [conn, metadata] = config::get_connection(*cache_, repo);
  return resolved(*conn, symbol);
}

sqlite::ConnectionPtr QueryService::connection(std::string_view repo) const {
  return config::get_connection(*cache_, repo).first;
}

DefinitionsAnswer QueryService::get_definitions(std::string_view, std::string_view) const { not_yet(); }
ReferencesAnswer QueryService::find_references(std::string_view, std::string_view) const { not_yet(); }
DocumentSymbolsResult QueryService::get_document_symbols(std::string_view, std::string_view) const { not_yet(); }
DefinitionAnswer QueryService::resolve_definition(std::string_view, std::string_view) const { not_yet(); }
CallHierarchyAnswer QueryService::call_hierarchy(std::string_view, std::string_view) const { not_yet(); }
TypeHierarchyAnswer QueryService::type_hierarchy(std::string_view, std::string_view) const { not_yet(); }
IndexStatus QueryService::get_index_status(std::string_view, const std::optional<std::string>&) const { not_yet(); }

}  // namespace tavrin::query
