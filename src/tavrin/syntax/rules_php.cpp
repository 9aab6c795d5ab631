// Declaration rule for PHP.
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

namespace {

// Values that make an assignment to a plain variable a function.
constexpr std::string_view PHP_CALLABLE_VALUES[] = {"anonymous_function", "arrow_function"};

}  // namespace

// Classes, interfaces, traits and enums (TYPE), functions and methods (METHOD), namespaces, and
// plain variables assigned an anonymous or arrow function (named without the dollar sign).
// A namespace is named by its whole name, all segments included (App\Models); the statement form
// without braces qualifies the statements after it. An unnamed namespace block declares nothing.
std::optional<RuleOutcome> rule_php(Node node, std::string_view /*source*/) {
  const std::string_view type = node.type();
  if (type_in(type, {"class_declaration", "interface_declaration", "trait_declaration", "enum_declaration"})) {
    return simple(node, "name", TYPE);
  }
  if (type == "function_definition" || type == "method_declaration") return simple(node, "name", METHOD);
  if (type == "namespace_definition") {
    auto found = candidate(node.child_by_field_name("name"), NAMESPACE);
    if (node.child_by_field_name("body")) return declaration(std::move(found));
    return header(std::move(found));
  }
  if (type == "assignment_expression") {
    const Node left = node.child_by_field_name("left");
    if (!left || left.type() != "variable_name") return std::nullopt;
    const Node right = node.child_by_field_name("right");
    if (!right || !type_in(right.type(), PHP_CALLABLE_VALUES)) return std::nullopt;
    return declaration(candidate(child_of_type(left, {"name"}), METHOD));
  }
  return std::nullopt;
}

}  // namespace tavrin::syntax::detail
