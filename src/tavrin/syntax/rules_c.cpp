// Declaration rule for C.
#include "tavrin/syntax/cfamily.h"
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

// Functions and prototypes (METHOD), typedef names (TYPE) and named structs, unions and enums
// (TYPE). Variables, struct members, enumerators and macros declare nothing.
std::optional<RuleOutcome> rule_c(Node node, std::string_view source) {
  const std::string_view type = node.type();
  if (type_in(type, C_SPECIFIER_TYPES)) return c_specifier_rule(node);
  if (type_in(type, C_DECLARATOR_OWNERS)) return c_declarator_owner_rule(node, source);
  return std::nullopt;
}

}  // namespace tavrin::syntax::detail
