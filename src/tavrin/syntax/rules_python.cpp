// Declaration rule for Python.
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

// Classes, functions (methods and nested functions included), type aliases, and lambdas bound to a
// plain name. A decorated definition arrives here unwrapped.
std::optional<RuleOutcome> rule_python(Node node, std::string_view /*source*/) {
  const std::string_view type = node.type();
  if (type == "class_definition") return simple(node, "name", TYPE);
  if (type == "function_definition") return simple(node, "name", METHOD);
  if (type == "type_alias_statement") {
    Node left = node.child_by_field_name("left");
    if (left && left.type() == "type" && left.child_count() > 0) left = left.child(0);
    return declaration(candidate(left, TYPE));
  }
  if (type == "assignment") {
    const Node left = node.child_by_field_name("left");
    if (!left || left.type() != "identifier") return std::nullopt;
    const Node right = node.child_by_field_name("right");
    if (!right || right.type() != "lambda") return std::nullopt;
    return declaration(candidate(left, METHOD));
  }
  return std::nullopt;
}

}  // namespace tavrin::syntax::detail
