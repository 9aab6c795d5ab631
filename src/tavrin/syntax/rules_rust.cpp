// Declaration rule for Rust.
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

// Structs, enums, unions, traits, type aliases and associated types; functions and trait method
// signatures; modules (with or without a body); `impl` blocks as context qualified by the
// implementing type's text; and `let` bindings of a closure to a plain name. Constants, statics,
// macros, variants, fields and use items declare nothing.
std::optional<RuleOutcome> rule_rust(Node node, std::string_view source) {
  const std::string_view type = node.type();
  if (type == "struct_item" || type == "enum_item" || type == "union_item" || type == "trait_item" ||
      type == "type_item" || type == "associated_type") {
    return simple(node, "name", TYPE);
  }
  if (type == "function_item" || type == "function_signature_item") return simple(node, "name", METHOD);
  if (type == "mod_item") return simple(node, "name", NAMESPACE);
  if (type == "impl_item") {
    // The type is taken as written, generic arguments and paths included; the trait plays no part.
    const Node implemented = node.child_by_field_name("type");
    if (!is_valid_identifier(implemented)) return std::nullopt;
    return context(text(source, implemented) + ".");
  }
  if (type == "let_declaration") {
    const Node pattern = node.child_by_field_name("pattern");
    if (!pattern || pattern.type() != "identifier") return std::nullopt;
    const Node value = node.child_by_field_name("value");
    if (!value || value.type() != "closure_expression") return std::nullopt;
    return declaration(candidate(pattern, METHOD));
  }
  return std::nullopt;
}

}  // namespace tavrin::syntax::detail
