// The dispatch table.
#include "tavrin/syntax/dispatch.h"

namespace tavrin::syntax::detail {

// Seventeen names share sixteen functions, because tsx reuses rule_typescript; the array bound is
// repeated in the header's extern declaration, so both change together.
const DispatchEntry DISPATCH[17] = {
    {"python", &rule_python},   {"javascript", &rule_javascript}, {"typescript", &rule_typescript},
    {"tsx", &rule_typescript},  {"java", &rule_java},             {"kotlin", &rule_kotlin},
    {"swift", &rule_swift},     {"go", &rule_go},                 {"ruby", &rule_ruby},
    {"rust", &rule_rust},       {"c", &rule_c},                   {"cpp", &rule_cpp},
    {"csharp", &rule_csharp},   {"php", &rule_php},               {"scala", &rule_scala},
    {"bash", &rule_bash},       {"sql", &rule_sql},
};

// The match is exact and case-sensitive; an unknown name yields nullptr, which a caller has to
// test before calling.
Rule dispatch_rule(std::string_view language) {
  for (const auto& entry : DISPATCH) {
    if (entry.language == language) return entry.rule;
  }
  return nullptr;
}

}  // namespace tavrin::syntax::detail
