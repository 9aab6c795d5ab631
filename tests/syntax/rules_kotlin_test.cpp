// Declaration rule for Kotlin.
#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

using testing::RuleCase;

TEST(RuleKotlin, Cases) {
  const std::vector<RuleCase> cases = {
      // An unnamed companion adds nothing: its members belong to the class.
      {"package p\n\nclass Foo {\n    companion object {\n        fun create() = Foo()\n    }\n}\n",
       {"NAMESPACE p", "TYPE p.Foo < p", "METHOD p.Foo.create < p.Foo"}},
      // A named companion is a type nested in its class.
      {"package p\n\nclass Foo {\n    companion object Factory {\n        fun create() = Foo()\n    }\n}\n",
       {"NAMESPACE p", "TYPE p.Foo < p", "TYPE p.Foo.Factory < p.Foo", "METHOD p.Foo.Factory.create < p.Foo.Factory"}},
      {"package a.b.c\n\nfun top() {}\n", {"NAMESPACE a.b.c", "METHOD a.b.c.top < a.b.c"}},
      {"object Registry\n", {"TYPE Registry"}},
      {"object Registry {\n    fun register() {}\n}\n", {"TYPE Registry", "METHOD Registry.register < Registry"}},
      {"typealias Handler = (Int) -> Unit\n", {"TYPE Handler"}},
      // Properties: only a lambda literal value makes a function. The grammar gives the initializer
      // no field; the first named child after `=` is taken.
      {"val f = { x: Int -> x }\n", {"METHOD f"}},
      {"val f: (Int) -> Int = { it }\n", {"METHOD f"}},
      {"private var cb = { println() }\n", {"METHOD cb"}},
      {"val g = fun(x: Int) = x\n", {}},
      {"val (a, b) = pair\n", {}},
      {"val n = 1\n", {}},
      {"val r = ::println\n", {}},
      {"val l by lazy { 1 }\n", {}},
      {"val c = run { 1 }\n", {}},
      {"class K {\n    val h = { 0 }\n    var w = 2\n}\n", {"TYPE K", "METHOD K.h < K"}},
      // Extension functions are named without their receiver type.
      {"package p\n\nfun String.shout() = uppercase()\n", {"NAMESPACE p", "METHOD p.shout < p"}},
      // Functions nest wherever they stand; interfaces and enums are classes to the grammar.
      {"fun outer() {\n    fun inner() {}\n}\n", {"METHOD outer", "METHOD outer.inner < outer"}},
      {"interface Shape {\n    fun area(): Double\n}\n", {"TYPE Shape", "METHOD Shape.area < Shape"}},
      {"enum class Color {\n    RED, GREEN;\n    fun lower() = name\n}\n", {"TYPE Color", "METHOD Color.lower < Color"}},
      {"data class Point(val x: Int, val y: Int)\n", {"TYPE Point"}},
      // Imports declare nothing; the header still qualifies what follows.
      {"package p\n\nimport kotlin.math.max\n\nclass A\n", {"NAMESPACE p", "TYPE p.A < p"}},
      // A one-line class body with a member comes out of this grammar with a missing member
      // separator (the file is partial); the declarations are still found.
      {"class A { val x = { 1 } }\n", {"TYPE A", "METHOD A.x < A"}},
      // A class head broken by a syntax error loses only the class: the function in the block
      // that follows is still found, in the enclosing context.
      {"class {\n    fun g() {}\n}\n", {"METHOD g"}},
      // Missing names yield nothing.
      {"object `` {\n    fun g() {}\n}\n", {}},
      {"val `` = { x: Int -> x }\n", {}},
  };
  testing::run_cases("kotlin", "m.kt", cases);
}

TEST(RuleKotlin, LambdaPropertySpans) {
  ParserPool pool;
  const std::string source = "val n = 0\nval f = { x: Int -> x }\n";
  ParsedSyntax r = extract_file("f.kt", source, "kotlin", {.pool = pool});
  EXPECT_EQ(r.state, "parsed");
  ASSERT_EQ(r.symbols.size(), 1u);
  EXPECT_EQ(r.symbols[0].name, "f");
  // The declaration is the whole property, the selection its name.
  EXPECT_EQ(r.symbols[0].declaration, (Span{10, 33, 1, 0, 1, 23}));
  EXPECT_EQ(r.symbols[0].selection, (Span{14, 15, 1, 4, 1, 5}));
}

TEST(RuleKotlin, OneLineClassBodyIsPartial) {
  ParserPool pool;
  ParsedSyntax r = extract_file("a.kt", "class A { val x = 1 }\nfun after() {}\n", "kotlin", {.pool = pool});
  EXPECT_EQ(r.state, "partial");
  EXPECT_EQ(testing::describe(r.symbols), (std::vector<std::string>{"TYPE A", "METHOD after"}));
}

}  // namespace
}  // namespace tavrin::syntax
