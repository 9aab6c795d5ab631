// Declaration rule for Scala.
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

// Classes, traits, objects, package objects and type definitions; functions and abstract
// declarations; package clauses (a header without a body, a plain namespace with one); and values
// bound to a lambda. Variables, parameters, imports, enums, givens and extensions declare nothing.
std::optional<RuleOutcome> rule_scala(Node node, std::string_view /*source*/) {
  const std::string_view type = node.type();
  if (type == "class_definition" || type == "trait_definition" || type == "object_definition" ||
      type == "type_definition" || type == "package_object") {
    return simple(node, "name", TYPE);
  }
  if (type == "function_definition" || type == "function_declaration") return simple(node, "name", METHOD);
  if (type == "package_clause") {
    // The whole dotted name is one namespace.
    auto c = candidate(node.child_by_field_name("name"), NAMESPACE);
    if (node.child_by_field_name("body")) return declaration(std::move(c));
    return header(std::move(c));
  }
  if (type == "val_definition") {
    const Node pattern = node.child_by_field_name("pattern");
    if (!pattern || pattern.type() != "identifier") return std::nullopt;
    const Node value = node.child_by_field_name("value");
    if (!value || value.type() != "lambda_expression") return std::nullopt;
    return declaration(candidate(pattern, METHOD));
  }
  return std::nullopt;
}

}  // namespace tavrin::syntax::detail
