// Declaration rule for Scala.
#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

using testing::RuleCase;

TEST(RuleScala, Cases) {
  const std::vector<RuleCase> cases = {
      // A package clause without a body is a header: it qualifies and parents what follows.
      {"package com.example\n\nobject Main {\n  def main(args: Array[String]): Unit = {}\n}\n",
       {"NAMESPACE com.example", "TYPE com.example.Main < com.example",
        "METHOD com.example.Main.main < com.example.Main"}},
      // With a body it is a plain namespace: declarations after its closing brace are not qualified.
      {"package a {\n  class A\n}\nclass B\n", {"NAMESPACE a", "TYPE a.A < a", "TYPE B"}},
      // Values bound to a lambda; variables, other values and patterns declare nothing.
      {"object O {\n  val f = (x: Int) => x + 1\n  var g = (x: Int) => x\n  val n = 1\n  val (a, b) = (1, 2)\n}\n",
       {"TYPE O", "METHOD O.f < O"}},
      // Traits, abstract declarations, type members, package objects and case classes.
      {"trait T {\n  def abs(x: Int): Int\n  type U\n}\npackage object util {\n  def helper = 1\n}\ncase class P(x: Int)\n",
       {"TYPE T", "METHOD T.abs < T", "TYPE T.U < T", "TYPE util", "METHOD util.helper < util", "TYPE P"}},
      {"class C(val x: Int) {\n  def m(): Int = {\n    def local = 1\n    local\n  }\n}\n",
       {"TYPE C", "METHOD C.m < C", "METHOD C.m.local < C.m"}},
      // Enums, givens and extension blocks declare nothing; their methods take the enclosing context.
      {"enum Color {\n  case Red\n  def m = 1\n}\ngiven Ordering[Int] = ???\nextension (s: String)\n"
       "  def shout: String = s\nimport scala.util._\n",
       {"METHOD m", "METHOD shout"}},
      {"", {}},
  };
  testing::run_cases("scala", "m.scala", cases);
}

TEST(RuleScala, PackageHeaderQualifiesTheFile) {
  ParserPool pool;
  const std::string source = "package com.example\n\nobject Main\n";
  ParsedSyntax r = extract_file("m.scala", source, "scala", {.pool = pool});
  ASSERT_EQ(r.state, "parsed");
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_EQ(r.symbols[0].name, "com.example");
  EXPECT_EQ(r.symbols[0].selection, (Span{8, 19, 0, 8, 0, 19}));
  EXPECT_EQ(r.symbols[1].qualified_name, "com.example.Main");
  EXPECT_EQ(r.symbols[1].parent_symbol, r.symbols[0].symbol);
}

}  // namespace
}  // namespace tavrin::syntax
