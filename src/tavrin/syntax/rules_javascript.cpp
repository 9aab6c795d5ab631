// Declaration rule for JavaScript (also the fallback of the TypeScript and TSX rule).
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/rules_javascript.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

namespace {

bool has_callable_value(Node node) {
  const Node value = node.child_by_field_name("value");
  return value && type_in(value.type(), JS_CALLABLE_VALUES);
}

}  // namespace

// Named classes, functions and methods; variables, class fields and object properties only when
// their value is a function. An exported declaration arrives here unwrapped.
std::optional<RuleOutcome> rule_javascript(Node node, std::string_view /*source*/) {
  const std::string_view type = node.type();
  if (type == "class_declaration" || type == "class") return simple(node, "name", TYPE);
  if (type == "function_declaration" || type == "generator_function_declaration" ||
      type == "function_expression" || type == "generator_function" || type == "method_definition") {
    return simple(node, "name", METHOD);
  }
  if (type == "variable_declarator") {
    const Node name = node.child_by_field_name("name");
    if (!name || name.type() != "identifier" || !has_callable_value(node)) return std::nullopt;
    return declaration(candidate(name, METHOD));
  }
  if (type == "field_definition") {
    const Node property = node.child_by_field_name("property");
    if (!property || !has_callable_value(node)) return std::nullopt;
    return declaration(candidate(property, METHOD));
  }
  if (type == "pair") {
    const Node key = node.child_by_field_name("key");
    if (!key) return std::nullopt;
    const std::string_view key_type = key.type();
    if (key_type != "property_identifier" && key_type != "string") return std::nullopt;
    if (!has_callable_value(node)) return std::nullopt;
    return declaration(candidate(key, METHOD));
  }
  return std::nullopt;
}

}  // namespace tavrin::syntax::detail
