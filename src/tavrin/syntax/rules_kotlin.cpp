// Declaration rule for Kotlin.
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

namespace {

// The child types that can name a package header.
constexpr std::string_view KOTLIN_HEADER_NAME_TYPES[] = {"identifier", "qualified_identifier"};

// The value of a property: its `value` field when the grammar gives one, else the first named
// child after the `=` token (the pinned grammar leaves the initializer without a field).
Node property_value(Node node) {
  if (Node value = node.child_by_field_name("value")) return value;
  bool after_equals = false;
  for (const Node& child : node.children()) {
    if (after_equals) {
      if (child.is_named()) return child;
    } else if (!child.is_named() && child.type() == "=") {
      after_equals = true;
    }
  }
  return Node();
}

}  // namespace

// Classes and objects, functions (extension receivers take no part in the name), named companion
// objects, type aliases, the package header as a header, and properties holding a lambda literal.
std::optional<RuleOutcome> rule_kotlin(Node node, std::string_view /*source*/) {
  const std::string_view type = node.type();
  if (type == "class_declaration" || type == "object_declaration") return simple(node, "name", TYPE);
  if (type == "function_declaration") return simple(node, "name", METHOD);
  if (type == "companion_object") {
    // An unnamed companion adds nothing: its members belong to the enclosing class directly.
    auto named = simple(node, "name", TYPE);
    if (named) return named;
    return context("");
  }
  // The grammar puts the alias name in field `type`.
  if (type == "type_alias") return simple(node, "type", TYPE);
  if (type == "package_header") {
    return header(candidate(child_of_type(node, KOTLIN_HEADER_NAME_TYPES), NAMESPACE));
  }
  if (type == "property_declaration") {
    const Node variable = child_of_type(node, {"variable_declaration"});
    if (!variable) return std::nullopt;
    const Node value = property_value(node);
    if (!value || value.type() != "lambda_literal") return std::nullopt;
    return declaration(candidate(child_of_type(variable, {"identifier"}), METHOD));
  }
  return std::nullopt;
}

}  // namespace tavrin::syntax::detail
