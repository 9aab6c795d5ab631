// Declaration rule for SQL.
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax::detail {

// Not written yet: declares nothing, so every node is walked and no declaration comes out.
std::optional<RuleOutcome> rule_sql(Node /*node*/, std::string_view /*source*/) { return std::nullopt; }

}  // namespace tavrin::syntax::detail
