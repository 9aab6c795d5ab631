// Declaration rule for Go.
#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

using testing::RuleCase;

TEST(RuleGo, Cases) {
  const std::vector<RuleCase> cases = {
      // Pointer and value receivers of a named type both prefix the method with the type's name; the
      // method's parent stays the package, never the type.
      {"package main\n\ntype Stack struct{ items []int }\n\nfunc (s *Stack) Push(v int) {}\n"
       "func (s Stack) Len() int { return 0 }\n",
       {"NAMESPACE main", "TYPE main.Stack < main", "METHOD main.Stack.Push < main", "METHOD main.Stack.Len < main"}},
      // Generic instantiations (and pointers to them) give no prefix.
      {"package main\n\nfunc (l *List[T]) Push(v T) {}\nfunc (l List[T]) Len() int { return 0 }\n",
       {"NAMESPACE main", "METHOD main.Push < main", "METHOD main.Len < main"}},
      // A receiver without a parameter name still gives its type's prefix.
      {"package main\n\nfunc (*Stack) Reset() {}\nfunc (Stack) Size() int { return 0 }\n",
       {"NAMESPACE main", "METHOD main.Stack.Reset < main", "METHOD main.Stack.Size < main"}},
      // A parenthesised receiver type is no plain type name.
      {"package main\n\nfunc (s (Stack)) Odd() {}\n", {"NAMESPACE main", "METHOD main.Odd < main"}},
      // Package-level variables: one name bound to one function literal only.
      {"package main\n\nvar handler = func() {}\nvar a, b = func() {}, func() {}\nvar c func()\n"
       "var d = make([]int, 0)\nvar (\n\te = func(x int) int { return x }\n)\n",
       {"NAMESPACE main", "METHOD main.handler < main", "METHOD main.e < main"}},
      // The same for short variable declarations in a function body.
      {"package main\n\nfunc main() {\n\tg := func() {}\n\th, i := func() {}, func() {}\n\tj := compute()\n"
       "\t_, _, _ = h, i, j\n}\n",
       {"NAMESPACE main", "METHOD main.main < main", "METHOD main.main.g < main.main"}},
      // Interface method elements nest under the interface's type; an alias is a type.
      {"package main\n\ntype Shape interface {\n\tArea() float64\n\tPerimeter() float64\n}\ntype Alias = Shape\n",
       {"NAMESPACE main", "TYPE main.Shape < main", "METHOD main.Shape.Area < main.Shape",
        "METHOD main.Shape.Perimeter < main.Shape", "TYPE main.Alias < main"}},
      {"package main\n\ntype (\n\tA int\n\tB[T any] struct{ v T }\n)\n",
       {"NAMESPACE main", "TYPE main.A < main", "TYPE main.B < main"}},
      // Constants, struct fields and imports declare nothing.
      {"package util\n\nimport \"fmt\"\n\nconst Limit = 3\n\ntype P struct {\n\tName string\n}\n",
       {"NAMESPACE util", "TYPE util.P < util"}},
      // A file without a package clause gives bare names.
      {"func f() {}\n", {"METHOD f"}},
      // A method without a usable name: this grammar never keeps an error node in the name field;
      // it turns the method into a function literal, so no method is declared and the body is walked
      // in the enclosing context.
      {"package main\n\nfunc (s *Stack) () {\n\tinner := func() {}\n}\n",
       {"NAMESPACE main", "METHOD main.inner < main"}},
      {"package main\n\nfunc (s *Stack) 9() {\n\tinner := func() {}\n}\n",
       {"NAMESPACE main", "METHOD main.inner < main"}},
      {"", {}},
  };
  testing::run_cases("go", "m.go", cases);
}

TEST(RuleGo, ReceiverPrefixIsNotNesting) {
  ParserPool pool;
  const std::string source = "package main\n\ntype Stack []int\n\nfunc (s *Stack) Push(v int) {}\n";
  ParsedSyntax r = extract_file("s.go", source, "go", {.pool = pool});
  ASSERT_EQ(r.state, "parsed");
  ASSERT_EQ(r.symbols.size(), 3u);
  const SyntaxSymbol& push = r.symbols[2];
  EXPECT_EQ(push.name, "Push");
  EXPECT_EQ(push.qualified_name, "main.Stack.Push");
  EXPECT_EQ(push.parent_symbol, r.symbols[0].symbol);
  const auto name = static_cast<int64_t>(source.find("Push"));
  EXPECT_EQ(push.selection, (Span{name, name + 4, 4, 16, 4, 20}));
  EXPECT_EQ(push.declaration.start_byte, static_cast<int64_t>(source.find("func")));
}

}  // namespace
}  // namespace tavrin::syntax
