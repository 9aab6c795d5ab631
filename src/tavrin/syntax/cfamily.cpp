// Declarator machinery shared by the C and C++ rules.
#include "tavrin/syntax/cfamily.h"

namespace tavrin::syntax::detail {

namespace {

enum class Marker { none, function, variable };

// The C++ grammar leaves a reference declarator's inner declarator without a field: the inner
// node is then its first named child (comments aside).
Node first_named_non_comment_child(Node node) {
  for (const Node& child : node.children()) {
    if (child.is_named() && child.type() != "comment") return child;
  }
  return Node();
}

}  // namespace

std::pair<Node, std::string> flatten_qualified_name(Node node, std::string_view source) {
  std::string prefix;
  Node current = node;
  while (current && type_in(current.type(), QUALIFIED_LEAF_TYPES)) {
    const Node scope = current.child_by_field_name("scope");
    const Node name = current.child_by_field_name("name");
    if (!scope || !name) break;
    prefix += text(source, scope);
    prefix += '.';
    current = name;
  }
  return {current, std::move(prefix)};
}

Node declarator_inner(Node node) {
  if (const Node inner = node.child_by_field_name("declarator")) return inner;
  for (const Node& child : node.children()) {
    const std::string_view type = child.type();
    if (type == "(" || type == ")" || type == "ms_call_modifier" || type == "comment") continue;
    return child;
  }
  return Node();
}

std::optional<DeclaratorName> c_family_declarator_walk(Node declarator, std::string_view source, bool is_typedef) {
  Marker first_op = Marker::none;
  Node current = declarator;
  while (true) {
    if (!current) return std::nullopt;
    const std::string_view type = current.type();
    if (type_in(type, C_TRANSPARENT_WRAPPERS)) {
      current = declarator_inner(current);
    } else if (type_in(type, C_FUNCTION_WRAPPERS)) {
      first_op = Marker::function;
      current = current.child_by_field_name("declarator");
    } else if (type_in(type, C_VARIABLE_WRAPPERS)) {
      first_op = Marker::variable;
      Node inner = current.child_by_field_name("declarator");
      if (!inner && type == "reference_declarator") inner = first_named_non_comment_child(current);
      current = inner;
    } else {
      break;
    }
  }
  auto [leaf, prefix] = flatten_qualified_name(current, source);
  if (!is_valid_identifier(leaf)) return std::nullopt;
  if (is_typedef) return DeclaratorName{leaf, std::move(prefix), TYPE};
  if (first_op != Marker::function) return std::nullopt;
  return DeclaratorName{leaf, std::move(prefix), METHOD};
}

std::optional<RuleOutcome> c_specifier_rule(Node node) {
  const Node name = node.child_by_field_name("name");
  if (!is_valid_identifier(name)) return std::nullopt;
  if (!node.child_by_field_name("body")) {
    const Node parent = node.parent();
    if (parent && parent.type() == "declaration" && parent.child_by_field_name("declarator")) return std::nullopt;
  }
  return declaration(candidate(name, TYPE));
}

std::optional<RuleOutcome> c_declarator_owner_rule(Node node, std::string_view source) {
  const Node declarator = node.child_by_field_name("declarator");
  if (!declarator) return std::nullopt;
  auto found = c_family_declarator_walk(declarator, source, node.type() == "type_definition");
  if (!found) return std::nullopt;
  return declaration(candidate(found->leaf, found->kind, std::move(found->prefix)));
}

}  // namespace tavrin::syntax::detail
