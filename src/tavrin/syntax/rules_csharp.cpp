// Declaration rule for C#.
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

namespace {

// Values that make a variable declarator a function.
constexpr std::string_view CS_CALLABLE_VALUES[] = {"lambda_expression", "anonymous_method_expression"};

// Whether the declarator's value is an anonymous function: its first child without a field name
// whose type is callable (children in a field, the name among them, never count).
bool has_callable_value(Node declarator) {
  bool found = false;
  TSTreeCursor cursor = ts_tree_cursor_new(declarator.raw());
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      if (ts_tree_cursor_current_field_name(&cursor) != nullptr) continue;
      if (type_in(ts_node_type(ts_tree_cursor_current_node(&cursor)), CS_CALLABLE_VALUES)) {
        found = true;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

// The name in field `field_name`, when it is a valid identifier that covers at least one byte. Error
// recovery in this grammar finishes a nameless declaration (`class { }`) with an empty identifier
// that is not itself marked missing; an empty name never makes a declaration.
std::optional<Candidate> named(Node node, std::string_view field_name, DescriptorKind kind) {
  const Node name = node.child_by_field_name(field_name);
  if (name && name.start_byte() == name.end_byte()) return std::nullopt;
  return candidate(name, kind);
}

}  // namespace

// Types (classes, structs, enums, interfaces, records, delegates), methods, constructors,
// destructors and local functions, namespaces (a file-scoped one qualifies the rest of the file),
// using aliases (TERM) and variables holding a lambda or an anonymous method. Properties, indexers,
// events, operators, enum members and other fields declare nothing.
std::optional<RuleOutcome> rule_csharp(Node node, std::string_view /*source*/) {
  const std::string_view type = node.type();
  if (type_in(type, {"class_declaration", "struct_declaration", "enum_declaration", "interface_declaration",
                     "record_declaration", "delegate_declaration"})) {
    return declaration(named(node, "name", TYPE));
  }
  if (type_in(type, {"method_declaration", "constructor_declaration", "destructor_declaration",
                     "local_function_statement"})) {
    return declaration(named(node, "name", METHOD));
  }
  if (type == "namespace_declaration") return declaration(named(node, "name", NAMESPACE));
  if (type == "file_scoped_namespace_declaration") {
    return header(named(node, "name", NAMESPACE));
  }
  if (type == "using_directive") return declaration(named(node, "name", TERM));
  if (type == "variable_declarator") {
    if (!node.child_by_field_name("name") || !has_callable_value(node)) return std::nullopt;
    return declaration(named(node, "name", METHOD));
  }
  return std::nullopt;
}

}  // namespace tavrin::syntax::detail
