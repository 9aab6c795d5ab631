// Declaration rule for Java.
#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

using testing::RuleCase;

TEST(RuleJava, Cases) {
  const std::vector<RuleCase> cases = {
      // The package clause is a header: it qualifies and parents every later top-level declaration.
      {"package a.b;\nclass C {\n  void m() {}\n  C() {}\n}\n",
       {"NAMESPACE a.b", "TYPE a.b.C < a.b", "METHOD a.b.C.m < a.b.C", "METHOD a.b.C.C < a.b.C"}},
      {"class C {\n  void m() {}\n  C() {}\n}\n", {"TYPE C", "METHOD C.m < C", "METHOD C.C < C"}},
      {"package p;\nclass A {}\nclass B {}\n", {"NAMESPACE p", "TYPE p.A < p", "TYPE p.B < p"}},
      // package-info: the annotations before the keyword never name the package.
      {"/** Docs. */\n@Deprecated\n@Generated(\"x\")\npackage com.example.api;\n", {"NAMESPACE com.example.api"}},
      {"package single;\n", {"NAMESPACE single"}},
      // Records, compact constructors and annotation types.
      {"record R(int x) {\n  R {\n  }\n}\n", {"TYPE R", "METHOD R.R < R"}},
      {"record P(int x, int y) {\n  P(int x) { this(x, 0); }\n  int sum() { return x + y; }\n}\n",
       {"TYPE P", "METHOD P.P < P", "METHOD P.sum < P"}},
      {"@interface A {\n  int value() default 1;\n}\n", {"TYPE A", "METHOD A.value < A"}},
      // A module is a plain namespace; its directives declare nothing.
      {"module com.example.app {\n  requires java.base;\n  exports com.example.api;\n}\n",
       {"NAMESPACE com.example.app"}},
      // Anonymous classes and enum constant bodies declare nothing: their methods take the enclosing
      // context.
      {"class C {\n  void m() {\n    Runnable r = new Runnable() {\n      public void run() {}\n    };\n  }\n}\n",
       {"TYPE C", "METHOD C.m < C", "METHOD C.m.run < C.m"}},
      {"enum E {\n  X {\n    void m() {}\n  },\n  Y;\n  void n() {}\n}\n",
       {"TYPE E", "METHOD E.m < E", "METHOD E.n < E"}},
      // Fields, constants, lambdas, local variables and initializers declare nothing.
      {"class C {\n  int f = 1;\n  static final Runnable R = () -> {};\n  static { int x = 0; }\n"
       "  void m() { int y = 2; Runnable q = () -> {}; }\n}\n",
       {"TYPE C", "METHOD C.m < C"}},
      // Interfaces: abstract and default methods alike.
      {"interface I {\n  void a();\n  default void b() {}\n  static void c() {}\n}\n",
       {"TYPE I", "METHOD I.a < I", "METHOD I.b < I", "METHOD I.c < I"}},
      // Nested and local types.
      {"class O {\n  static class N {\n    interface J {}\n  }\n  void m() {\n    class L {}\n  }\n}\n",
       {"TYPE O", "TYPE O.N < O", "TYPE O.N.J < O.N", "METHOD O.m < O", "TYPE O.m.L < O.m"}},
      {"class G<T extends Comparable<T>> {\n  <U> U map(T t) { return null; }\n}\n", {"TYPE G", "METHOD G.map < G"}},
      // A method whose name is missing yields nothing; its body is walked in the enclosing context.
      {"class C {\n  void (int x) {\n    class D {}\n  }\n}\n", {"TYPE C", "TYPE C.D < C"}},
      {"class C {\n  public void () {}\n  void ok() {}\n}\n", {"TYPE C", "METHOD C.ok < C"}},
      // A class whose head is broken loses only itself.
      {"class { void m() {} }\n", {"METHOD m"}},
  };
  testing::run_cases("java", "C.java", cases);
}

TEST(RuleJava, PackageHeaderSpans) {
  ParserPool pool;
  const std::string source = "package a.b;\n\nclass C {}\n";
  ParsedSyntax r = extract_file("C.java", source, "java", {.pool = pool});
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_EQ(r.state, "parsed");
  // The header's declaration is the whole statement, its selection the dotted name.
  EXPECT_EQ(r.symbols[0].declaration, (Span{0, 12, 0, 0, 0, 12}));
  EXPECT_EQ(r.symbols[0].selection, (Span{8, 11, 0, 8, 0, 11}));
  EXPECT_EQ(r.symbols[0].name, "a.b");
  EXPECT_FALSE(r.symbols[0].parent_symbol.has_value());
  EXPECT_EQ(r.symbols[1].name, "C");
  EXPECT_EQ(r.symbols[1].qualified_name, "a.b.C");
  EXPECT_EQ(r.symbols[1].parent_symbol, r.symbols[0].symbol);
  EXPECT_EQ(r.symbols[1].declaration, (Span{14, 24, 2, 0, 2, 10}));
  EXPECT_EQ(r.symbols[1].selection, (Span{20, 21, 2, 6, 2, 7}));
}

}  // namespace
}  // namespace tavrin::syntax
