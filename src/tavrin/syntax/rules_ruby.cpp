// Declaration rule for Ruby.
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

namespace {

// A class or module: a scoped name (A::B) is split once, at its outermost separator, into the
// leaf and a qualifier prefix spelled as in the source; a nested scope stays whole (A::B::C gives
// the prefix "A::B." and the name C). A name anchored at the top (::B) has no scope and no prefix.
std::optional<RuleOutcome> type_rule(Node node, std::string_view source) {
  const Node name = node.child_by_field_name("name");
  if (!name) return std::nullopt;
  if (name.type() != "scope_resolution") return declaration(candidate(name, TYPE));
  const Node leaf = name.child_by_field_name("name");
  if (!is_valid_identifier(leaf)) return std::nullopt;
  const Node scope = name.child_by_field_name("scope");
  std::string prefix = scope ? text(source, scope) + "." : std::string();
  return declaration(candidate(leaf, TYPE, std::move(prefix)));
}

}  // namespace

// Classes and modules (both TYPE), instance and singleton methods, aliases, and lambda literals
// bound to a local name. A singleton class block declares nothing itself: its methods belong to
// the enclosing class or module.
std::optional<RuleOutcome> rule_ruby(Node node, std::string_view source) {
  const std::string_view type = node.type();
  if (type == "class" || type == "module") return type_rule(node, source);
  if (type == "method" || type == "singleton_method") return simple(node, "name", METHOD);
  if (type == "alias") return simple(node, "name", METHOD);
  if (type == "singleton_class") return context("");
  if (type == "assignment") {
    const Node left = node.child_by_field_name("left");
    if (!left || left.type() != "identifier") return std::nullopt;
    const Node right = node.child_by_field_name("right");
    if (!right || right.type() != "lambda") return std::nullopt;
    return declaration(candidate(left, METHOD));
  }
  return std::nullopt;
}

}  // namespace tavrin::syntax::detail
