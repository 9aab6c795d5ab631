// Declaration rule for Bash.
#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

using testing::RuleCase;

TEST(RuleBash, Cases) {
  const std::vector<RuleCase> cases = {
      // Both spellings of a function.
      {"function deploy {\n  echo hi\n}\n", {"METHOD deploy"}},
      {"build() {\n  make\n}\n", {"METHOD build"}},
      {"function clean() {\n  rm -rf out\n}\n", {"METHOD clean"}},
      // A subshell body is still a function.
      {"isolated() (\n  cd /tmp\n)\n", {"METHOD isolated"}},
      // A function defined in another function's body nests under it.
      {"outer() {\n  inner() { :; }\n  inner\n}\n", {"METHOD outer", "METHOD outer.inner < outer"}},
      // Functions inside conditionals are declarations too.
      {"if true; then\n  maybe() { :; }\nfi\n", {"METHOD maybe"}},
      // Variables, exports, aliases and sourced files declare nothing.
      {"NAME=value\nexport PATH=\"$PATH:/opt\"\nalias ll='ls -l'\nsource ./lib.sh\nlocal_var=$(date)\n", {}},
      {"#!/bin/sh\necho \"function fake() {}\"\n", {}},
      {"", {}},
  };
  testing::run_cases("bash", "m.sh", cases);
}

TEST(RuleBash, Spans) {
  ParserPool pool;
  const std::string source = "x=1\nfunction greet {\n  echo hi\n}\n";
  ParsedSyntax r = extract_file("s.sh", source, "bash", {.pool = pool});
  ASSERT_EQ(r.state, "parsed");
  ASSERT_EQ(r.symbols.size(), 1u);
  EXPECT_EQ(r.symbols[0].name, "greet");
  EXPECT_EQ(r.symbols[0].selection, (Span{13, 18, 1, 9, 1, 14}));
  EXPECT_EQ(r.symbols[0].declaration, (Span{4, static_cast<int64_t>(source.size()) - 1, 1, 0, 3, 1}));
}

}  // namespace
}  // namespace tavrin::syntax
