// Declaration rule for SQL.
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

namespace {

// Statements that name the object they create through an object_reference child.
constexpr std::string_view SQL_CREATE_WITH_TARGET[] = {
    "create_table", "create_view", "create_materialized_view", "create_function", "create_type",
};

// A name node the grammar made up to finish a cut-short statement (`CREATE TYPE;`) covers no
// bytes; an empty name is never a declaration.
std::optional<RuleOutcome> named_type(Node identifier) {
  if (identifier && identifier.start_byte() == identifier.end_byte()) return std::nullopt;
  return declaration(candidate(identifier, TYPE));
}

}  // namespace

// Created tables, views, materialized views, functions, types and schemas, all TYPE. The name is
// the reference's last part as written (quotes kept, case unchanged); a schema or database part
// is dropped, and a created schema does not qualify what follows it.
std::optional<RuleOutcome> rule_sql(Node node, std::string_view /*source*/) {
  const std::string_view type = node.type();
  if (type_in(type, SQL_CREATE_WITH_TARGET)) {
    const Node reference = child_of_type(node, {"object_reference"});
    if (!reference) return std::nullopt;
    Node name = reference.child_by_field_name("name");
    if (!name) name = child_of_type(reference, {"identifier"});
    return named_type(name);
  }
  if (type == "create_schema") return named_type(child_of_type(node, {"identifier"}));
  return std::nullopt;
}

}  // namespace tavrin::syntax::detail
