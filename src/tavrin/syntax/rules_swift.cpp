// Declaration rule for Swift.
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

namespace {

constexpr std::string_view SWIFT_PROPERTY_NAME_TYPES[] = {"bound_identifier", "simple_identifier"};

// The name of a class-like declaration: for a `user_type` (an extension's extended type), only its
// first type identifier counts, so generic arguments and later dotted components are dropped.
Node class_name(Node node) {
  Node name = node.child_by_field_name("name");
  if (name && name.type() == "user_type") return child_of_type(name, {"type_identifier"});
  return name;
}

// The identifier that names a property, or the absent node.
Node property_name(Node name) {
  if (!name) return Node();
  if (name.type() == "pattern") return child_of_type(name, SWIFT_PROPERTY_NAME_TYPES);
  if (type_in(name.type(), SWIFT_PROPERTY_NAME_TYPES)) return name;
  if (Node inner = child_of_type(name, SWIFT_PROPERTY_NAME_TYPES)) return inner;
  return name;
}

// A name that holds a syntax error is no name. Beyond the toolkit's test, this refuses a name node
// that only wraps a missing token: `func () {}` parses with a `bang` name around a missing "!",
// which would otherwise become a declaration with an empty name.
std::optional<Candidate> swift_candidate(Node name, DescriptorKind kind) {
  if (name && name.has_error()) return std::nullopt;
  return candidate(name, kind);
}

}  // namespace

// Classes, structs, enums and actors; extensions as context qualified by the extended type;
// protocols, type aliases and associated types; functions and protocol requirements; properties
// holding a closure. Initializers, subscripts, enum cases and computed properties declare nothing.
std::optional<RuleOutcome> rule_swift(Node node, std::string_view source) {
  const std::string_view type = node.type();
  if (type == "class_declaration") {
    const Node kind_node = node.child_by_field_name("declaration_kind");
    const std::string kind = kind_node ? text(source, kind_node) : std::string();
    const Node name = class_name(node);
    if (kind != "extension") return declaration(swift_candidate(name, TYPE));
    if (!is_valid_identifier(name) || name.has_error()) return std::nullopt;
    return context(text(source, name) + ".");
  }
  if (type == "protocol_declaration" || type == "typealias_declaration" ||
      type == "associatedtype_declaration") {
    return declaration(swift_candidate(node.child_by_field_name("name"), TYPE));
  }
  if (type == "function_declaration" || type == "protocol_function_declaration") {
    return declaration(swift_candidate(node.child_by_field_name("name"), METHOD));
  }
  if (type == "property_declaration") {
    const Node name = node.child_by_field_name("name");
    if (!name) return std::nullopt;
    const Node value = node.child_by_field_name("value");
    if (!value || value.type() != "lambda_literal") return std::nullopt;
    return declaration(swift_candidate(property_name(name), METHOD));
  }
  return std::nullopt;
}

}  // namespace tavrin::syntax::detail
