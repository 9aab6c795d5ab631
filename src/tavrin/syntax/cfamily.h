#pragma once
// Declarator machinery shared by the C and C++ rules.
//
// A C-family declaration names its entity at the bottom of a declarator chain (pointers,
// references, arrays, parameter lists, parentheses, attributes), possibly qualified (A::B::f).
// The walk goes down that chain to the innermost name, remembers which wrapper sits nearest to
// it (a function declarator makes the name a function; a pointer, array or reference makes it a
// variable), and splits a qualified name into its leaf and the qualification text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

// Declarator wrappers stepped through without changing the marker.
inline constexpr std::string_view C_TRANSPARENT_WRAPPERS[] = {"parenthesized_declarator", "attributed_declarator"};
// Declarator wrappers that make the name a function.
inline constexpr std::string_view C_FUNCTION_WRAPPERS[] = {"function_declarator"};
// Declarator wrappers that make the name a variable.
inline constexpr std::string_view C_VARIABLE_WRAPPERS[] = {"pointer_declarator", "array_declarator",
                                                           "reference_declarator"};
// Node types that flattening splits into scope and name.
inline constexpr std::string_view QUALIFIED_LEAF_TYPES[] = {"qualified_identifier"};
// Type specifiers judged by c_specifier_rule.
inline constexpr std::string_view C_SPECIFIER_TYPES[] = {"struct_specifier", "union_specifier", "enum_specifier"};
// Declaration-like nodes judged by c_declarator_owner_rule in C, and in C++ (which adds members).
inline constexpr std::string_view C_DECLARATOR_OWNERS[] = {"declaration", "function_definition", "type_definition"};
inline constexpr std::string_view CPP_DECLARATOR_OWNERS[] = {"declaration", "function_definition", "type_definition",
                                                             "field_declaration"};

// What a declarator chain declares.
struct DeclaratorName {
  Node leaf;           // the identifier node of the declaration
  std::string prefix;  // flattened qualification, empty or ending in "."
  DescriptorKind kind;
  std::optional<SpelledName> spelled;  // the name of a conversion operator, which no node spells alone
};

// Splits a qualified name (A::B::f) into its leaf (f) and the prefix "A.B."; every scope is taken
// as spelled, template arguments included. Any other node is its own leaf with an empty prefix;
// a qualified name without a scope (::f) stays whole.
std::pair<Node, std::string> flatten_qualified_name(Node node, std::string_view source);

// The node inside a transparent wrapper: its `declarator` field, else its first child that is
// not a parenthesis, a calling-convention modifier or a comment; absent when there is none.
Node declarator_inner(Node node);

// The name of a C++ conversion operator (an `operator_cast` node, which also holds the parameter
// list and qualifiers): its tokens up to the parameter list as written, each run of white space
// or comments between them read as one space (`operator const char*`), selected from `operator`
// to the end of the type. Absent when the parameter list cannot be found or the name holds an
// ERROR or missing node.
std::optional<SpelledName> conversion_operator_name(Node operator_cast, std::string_view source);

// Walks `declarator` (the first declarator of a declaration) down to its name. Absent when the
// chain breaks, when the name is not a valid identifier, or when the name is neither a typedef
// (`is_typedef`: TYPE, whatever the chain) nor a function (METHOD: the wrapper nearest to the
// name is a function declarator, or the name is a conversion operator, whose parameter list sits
// inside its own node).
std::optional<DeclaratorName> c_family_declarator_walk(Node declarator, std::string_view source, bool is_typedef);

// A struct, union, enum (or C++ class) specifier: TYPE when it has a name and either a body or a
// parent that is not a declaration with a declarator (struct S *p; only names the type of p).
std::optional<RuleOutcome> c_specifier_rule(Node node);

// A declaration, function definition, typedef (or C++ member): judged by its first declarator.
std::optional<RuleOutcome> c_declarator_owner_rule(Node node, std::string_view source);

}  // namespace tavrin::syntax::detail
