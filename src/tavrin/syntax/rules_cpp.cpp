// Declaration rule for C++.
#include "tavrin/syntax/cfamily.h"
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

namespace {

// Whether a declaration sits in a block (a function body or a block inside one) rather than in a
// namespace or class: `QCoreApplication app(argc, argv);` there reads like a function declaration
// but constructs a local variable.
bool in_block_scope(Node node) {
  for (Node up = node.parent(); up; up = up.parent()) {
    const std::string_view type = up.type();
    if (type == "compound_statement") return true;
    if (type == "declaration_list" || type == "field_declaration_list" || type == "translation_unit") return false;
  }
  return false;
}

}  // namespace

// Everything the C rule declares, plus classes (TYPE), member functions declared in a class body
// (METHOD), namespaces and namespace aliases (NAMESPACE) and alias declarations (TYPE). A template
// arrives here as the declaration it wraps. An out-of-class definition (void A::B::f() {}) is
// named f and qualified A.B.f without declarations for A or B. Operators are named as written
// (operator==), conversion operators by their type as written (operator const char*). A
// declaration inside a function body declares no function.
std::optional<RuleOutcome> rule_cpp(Node node, std::string_view source) {
  const std::string_view type = node.type();
  if (type == "declaration" && in_block_scope(node)) return std::nullopt;
  if (type_in(type, C_SPECIFIER_TYPES) || type == "class_specifier") return c_specifier_rule(node);
  if (type_in(type, CPP_DECLARATOR_OWNERS)) return c_declarator_owner_rule(node, source);
  if (type == "namespace_definition") {
    // An unnamed namespace declares nothing: its contents belong to the enclosing context.
    const Node name = node.child_by_field_name("name");
    if (!is_valid_identifier(name)) return context("");
    return declaration(candidate(name, NAMESPACE));
  }
  if (type == "namespace_alias_definition") return simple(node, "name", NAMESPACE);
  if (type == "alias_declaration") return simple(node, "name", TYPE);
  return std::nullopt;
}

}  // namespace tavrin::syntax::detail
