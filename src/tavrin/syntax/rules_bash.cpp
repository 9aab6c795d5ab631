// Declaration rule for Bash.
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

// Shell functions, in either spelling (`function f { }` and `f() { }`); a function defined in
// another function's body nests under it. Variables, aliases and sourced files declare nothing.
std::optional<RuleOutcome> rule_bash(Node node, std::string_view /*source*/) {
  if (node.type() == "function_definition") return simple(node, "name", METHOD);
  return std::nullopt;
}

}  // namespace tavrin::syntax::detail
