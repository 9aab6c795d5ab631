// Declaration rule for Go.
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

namespace {

// "Type." for a receiver of a plain named type or a pointer to one; empty for anything else
// (generic instantiations, parenthesised types, no receiver).
std::string receiver_prefix(Node method, std::string_view source) {
  const Node receiver = method.child_by_field_name("receiver");
  if (!receiver) return {};
  const Node parameter = child_of_type(receiver, {"parameter_declaration"});
  if (!parameter) return {};
  Node type = parameter.child_by_field_name("type");
  if (type && type.type() == "pointer_type") type = child_of_type(type, {"type_identifier"});
  if (!type || type.type() != "type_identifier") return {};
  return text(source, type) + ".";
}

// An expression list holding exactly one child (anonymous ones counted) of type `type`.
bool single_of_type(Node list, std::string_view type) {
  if (!list || list.type() != "expression_list" || list.child_count() != 1) return false;
  return list.child(0).type() == type;
}

}  // namespace

// The package clause as a header; type definitions and aliases; functions, methods (qualified by
// their receiver's type name, but not nested under it) and interface methods; and single names
// bound to one function literal. Constants, other variables, fields and imports declare nothing.
std::optional<RuleOutcome> rule_go(Node node, std::string_view source) {
  const std::string_view type = node.type();
  if (type == "package_clause") {
    return header(candidate(child_of_type(node, {"package_identifier"}), NAMESPACE));
  }
  if (type == "type_spec" || type == "type_alias") return simple(node, "name", TYPE);
  if (type == "function_declaration" || type == "method_elem") return simple(node, "name", METHOD);
  if (type == "method_declaration") {
    const Node name = node.child_by_field_name("name");
    if (!is_valid_identifier(name)) return std::nullopt;
    return declaration(candidate(name, METHOD, receiver_prefix(node, source)));
  }
  if (type == "var_spec") {
    const std::vector<Node> names = field_children(node, "name");
    if (names.size() != 1 || names[0].type() != "identifier") return std::nullopt;
    if (!single_of_type(node.child_by_field_name("value"), "func_literal")) return std::nullopt;
    return declaration(candidate(names[0], METHOD));
  }
  if (type == "short_var_declaration") {
    const Node left = node.child_by_field_name("left");
    if (!single_of_type(left, "identifier")) return std::nullopt;
    if (!single_of_type(node.child_by_field_name("right"), "func_literal")) return std::nullopt;
    return declaration(candidate(left.child(0), METHOD));
  }
  return std::nullopt;
}

}  // namespace tavrin::syntax::detail
