// Declarator machinery shared by the C and C++ rules.
#include "tavrin/syntax/cfamily.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tavrin::syntax::detail {

namespace {

enum class Marker { none, function, variable };

// The C++ grammar leaves a reference declarator's inner declarator without a field: the inner
// node is then its first named child (comments aside).
Node first_named_non_comment_child(Node node) {
  for (const Node& child : node.children()) {
    if (child.is_named() && child.type() != "comment") return child;
  }
  return Node();
}

// The parameter list at the bottom of a conversion operator's abstract declarator chain
// (`operator const char*()` nests the function declarator inside a pointer declarator). The
// reference and parenthesised forms hold their inner declarator without a field.
Node conversion_parameters(Node operator_cast) {
  Node current = operator_cast.child_by_field_name("declarator");
  while (current) {
    if (current.type() == "abstract_function_declarator") return current.child_by_field_name("parameters");
    Node inner = current.child_by_field_name("declarator");
    current = inner ? inner : first_named_non_comment_child(current);
  }
  return Node();
}

// Words that C or C++ reserve. The grammars read an unknown macro before a declaration as its type,
// which shifts the real type keyword into the declarator (`API int (name)(args)` parses as a
// function `int` whose parameter is `name`), and code in a header that a macro hides can parse as
// a declarator named `if`: a declaration is never named by one of these.
constexpr std::string_view RESERVED_WORDS[] = {
    "_Bool",    "_Complex", "alignas",  "alignof",  "asm",       "auto",     "bool",     "break",
    "case",     "catch",    "char",     "class",    "const",     "constexpr", "continue", "default",
    "delete",   "do",       "double",   "else",     "enum",      "extern",   "float",    "for",
    "goto",     "if",       "inline",   "int",      "long",      "namespace", "new",      "noexcept",
    "register", "restrict", "return",   "short",    "signed",    "sizeof",   "static",   "struct",
    "switch",   "template", "this",     "throw",    "try",       "typedef",  "typename", "union",
    "unsigned", "using",    "void",     "volatile", "while",
};

bool is_reserved_word(std::string_view word) {
  return std::find(std::begin(RESERVED_WORDS), std::end(RESERVED_WORDS), word) != std::end(RESERVED_WORDS);
}

// In `API int (name)(args)` the grammar takes `int` for the declarator and `(name)` for its
// parameter list, inside the function declarator that holds the real parameters: a list holding
// one bare type name and nothing else is that parenthesised name. A typedef name in the place of
// `int` (`API size_t (name)(args)`) gives the same shape. A function declarator directly inside
// another declares a function returning a function, which C and C++ forbid, so the shape never
// stands for a real declarator named after the type.
Node parenthesised_name_behind(Node leaf) {
  const Node declarator = leaf.parent();
  if (!declarator || declarator.type() != "function_declarator") return Node();
  const Node outer = declarator.parent();
  if (!outer || outer.type() != "function_declarator") return Node();
  const Node parameters = declarator.child_by_field_name("parameters");
  if (!parameters || parameters.named_child_count() != 1) return Node();
  const Node only = parameters.named_child(0);
  if (only.type() != "parameter_declaration" || only.named_child_count() != 1) return Node();
  const Node type = only.child_by_field_name("type");
  if (!type || type.type() != "type_identifier" || !is_valid_identifier(type)) return Node();
  return type;
}

Span span_between(Node first, Node last) {
  const Point start = first.start_point();
  const Point end = last.end_point();
  return Span{first.start_byte(), last.end_byte(), start.row, start.column, end.row, end.column};
}

}  // namespace

std::optional<SpelledName> conversion_operator_name(Node operator_cast, std::string_view source) {
  const Node parameters = conversion_parameters(operator_cast);
  if (!parameters) return std::nullopt;
  const uint32_t end = parameters.start_byte();
  std::string name;
  Node first;
  Node last;
  // Depth first, in source order, over the tokens before the parameter list.
  std::vector<Node> pending{operator_cast};
  while (!pending.empty()) {
    const Node node = pending.back();
    pending.pop_back();
    if (node.start_byte() >= end || node.type() == "comment") continue;
    if (node.is_error() || node.is_missing()) return std::nullopt;
    if (node.child_count() > 0) {
      const std::vector<Node> children = node.children();
      pending.insert(pending.end(), children.rbegin(), children.rend());
      continue;
    }
    if (last && node.start_byte() > last.end_byte()) name += ' ';
    name += text(source, node);
    if (!first) first = node;
    last = node;
  }
  if (!first) return std::nullopt;
  return SpelledName{std::move(name), span_between(first, last)};
}

std::pair<Node, std::string> flatten_qualified_name(Node node, std::string_view source) {
  std::string prefix;
  Node current = node;
  while (current && type_in(current.type(), QUALIFIED_LEAF_TYPES)) {
    const Node scope = current.child_by_field_name("scope");
    const Node name = current.child_by_field_name("name");
    if (!scope || !name) break;
    prefix += text(source, scope);
    prefix += '.';
    current = name;
  }
  return {current, std::move(prefix)};
}

Node declarator_inner(Node node) {
  if (const Node inner = node.child_by_field_name("declarator")) return inner;
  for (const Node& child : node.children()) {
    const std::string_view type = child.type();
    if (type == "(" || type == ")" || type == "ms_call_modifier" || type == "comment") continue;
    return child;
  }
  return Node();
}

std::optional<DeclaratorName> c_family_declarator_walk(Node declarator, std::string_view source, bool is_typedef) {
  Marker first_op = Marker::none;
  Node current = declarator;
  while (true) {
    if (!current) return std::nullopt;
    const std::string_view type = current.type();
    if (type_in(type, C_TRANSPARENT_WRAPPERS)) {
      current = declarator_inner(current);
    } else if (type_in(type, C_FUNCTION_WRAPPERS)) {
      first_op = Marker::function;
      current = current.child_by_field_name("declarator");
    } else if (type_in(type, C_VARIABLE_WRAPPERS)) {
      first_op = Marker::variable;
      Node inner = current.child_by_field_name("declarator");
      if (!inner && type == "reference_declarator") inner = first_named_non_comment_child(current);
      current = inner;
    } else {
      break;
    }
  }
  auto [leaf, prefix] = flatten_qualified_name(current, source);
  if (!is_valid_identifier(leaf)) return std::nullopt;
  if (prefix.empty()) {
    if (const Node named = parenthesised_name_behind(leaf)) leaf = named;
  }
  if (is_reserved_word(text(source, leaf))) return std::nullopt;
  if (is_typedef) {
    return DeclaratorName{.leaf = leaf, .prefix = std::move(prefix), .kind = TYPE, .spelled = std::nullopt};
  }
  if (leaf.type() == "operator_cast") {
    std::optional<SpelledName> spelled = conversion_operator_name(leaf, source);
    if (!spelled) return std::nullopt;
    return DeclaratorName{.leaf = leaf, .prefix = std::move(prefix), .kind = METHOD, .spelled = std::move(spelled)};
  }
  if (first_op != Marker::function) return std::nullopt;
  return DeclaratorName{.leaf = leaf, .prefix = std::move(prefix), .kind = METHOD, .spelled = std::nullopt};
}

std::optional<RuleOutcome> c_specifier_rule(Node node) {
  const Node name = node.child_by_field_name("name");
  if (!is_valid_identifier(name)) return std::nullopt;
  if (!node.child_by_field_name("body")) {
    const Node parent = node.parent();
    if (parent && parent.type() == "declaration" && parent.child_by_field_name("declarator")) return std::nullopt;
  }
  return declaration(candidate(name, TYPE));
}

std::optional<RuleOutcome> c_declarator_owner_rule(Node node, std::string_view source) {
  const Node declarator = node.child_by_field_name("declarator");
  if (!declarator) return std::nullopt;
  auto found = c_family_declarator_walk(declarator, source, node.type() == "type_definition");
  if (!found) return std::nullopt;
  std::optional<Candidate> c = candidate(found->leaf, found->kind, std::move(found->prefix));
  if (c) c->spelled = std::move(found->spelled);
  return declaration(std::move(c));
}

}  // namespace tavrin::syntax::detail
