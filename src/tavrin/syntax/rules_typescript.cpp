// Declaration rule for TypeScript and TSX.
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/rules_javascript.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

// Interfaces, type aliases, enums, abstract classes, namespaces and modules, signatures, and class
// fields holding a function; every other node type is judged by the JavaScript rule.
std::optional<RuleOutcome> rule_typescript(Node node, std::string_view source) {
  const std::string_view type = node.type();
  if (type == "abstract_class_declaration" || type == "interface_declaration" ||
      type == "type_alias_declaration" || type == "enum_declaration") {
    return simple(node, "name", TYPE);
  }
  if (type == "internal_module" || type == "module") return simple(node, "name", NAMESPACE);
  if (type == "function_signature" || type == "method_signature" || type == "abstract_method_signature") {
    return simple(node, "name", METHOD);
  }
  if (type == "public_field_definition") {
    const Node name = node.child_by_field_name("name");
    const Node value = node.child_by_field_name("value");
    if (!name || !value || !type_in(value.type(), JS_CALLABLE_VALUES)) return std::nullopt;
    return declaration(candidate(name, METHOD));
  }
  return rule_javascript(node, source);
}

}  // namespace tavrin::syntax::detail
