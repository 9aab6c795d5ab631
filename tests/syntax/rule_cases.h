#pragma once
// Shared by the rule tests: a declaration list as compact lines, and a table runner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/syntax/syntax.h"

namespace tavrin::syntax::testing {

// One line per declaration: "KIND qualified.name", followed by " < parent.qualified.name" when it
// has a parent.
inline std::vector<std::string> describe(const std::vector<SyntaxSymbol>& symbols) {
  std::vector<std::string> out;
  for (const auto& s : symbols) {
    std::string line = std::string(symbols::to_string(s.kind)) + " " + s.qualified_name;
    if (s.parent_symbol) {
      std::string parent = "<unknown parent>";
      for (const auto& p : symbols) {
        if (p.symbol == *s.parent_symbol) parent = p.qualified_name;
      }
      line += " < " + parent;
    }
    out.push_back(std::move(line));
  }
  return out;
}

struct RuleCase {
  std::string source;
  std::vector<std::string> want;
};

// Extracts each case as `language` and compares its declarations.
inline void run_cases(std::string_view language, std::string_view path, const std::vector<RuleCase>& cases) {
  ParserPool pool;
  for (const auto& c : cases) {
    ParsedSyntax r = extract_file(path, c.source, language, {.pool = pool});
    EXPECT_EQ(describe(r.symbols), c.want) << language << " source:\n" << c.source << "\ntree: "
                                           << (r.tree ? r.tree->root_node().to_sexp() : "none");
  }
}

}  // namespace tavrin::syntax::testing
