// Declaration rule for C#.
#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

using testing::RuleCase;

TEST(RuleCsharp, Cases) {
  const std::vector<RuleCase> cases = {
      // A file-scoped namespace is a header.
      {"namespace Shop;\npublic class Cart { public void Add() {} }\n",
       {"NAMESPACE Shop", "TYPE Shop.Cart < Shop", "METHOD Shop.Cart.Add < Shop.Cart"}},
      // Using directives before it are not qualified by it.
      {"using Json = System.Text.Json;\nnamespace A.B;\nclass C {}\n",
       {"TERM Json", "NAMESPACE A.B", "TYPE A.B.C < A.B"}},
      // Block namespaces nest, and a dotted name is one namespace.
      {"namespace A { namespace B { interface I { void M(); } } }\n",
       {"NAMESPACE A", "NAMESPACE A.B < A", "TYPE A.B.I < A.B", "METHOD A.B.I.M < A.B.I"}},
      {"namespace A.B { class C {} }\n", {"NAMESPACE A.B", "TYPE A.B.C < A.B"}},
      // Records, delegates and enums are types; enum members declare nothing.
      {"record Person(string Name);\ndelegate void Handler(int x);\nenum Color { Red }\n",
       {"TYPE Person", "TYPE Handler", "TYPE Color"}},
      {"struct P { }\ninterface Q { }\n", {"TYPE P", "TYPE Q"}},
      // Properties and plain fields declare nothing; a field holding a lambda is a method.
      {"class C {\n  int X { get; set; }\n  private readonly Func<int> next = () => 1;\n  int a = 1, b = 2;\n}\n",
       {"TYPE C", "METHOD C.next < C"}},
      // Local functions and function-valued locals nest under their method.
      {"class C {\n  void M() {\n    int Inner() => 1;\n    Func<int> g = () => 0;\n  }\n}\n",
       {"TYPE C", "METHOD C.M < C", "METHOD C.M.Inner < C.M", "METHOD C.M.g < C.M"}},
      // Only aliases are declared by using directives.
      {"using static System.Math;\nusing System;\nusing Json = System.Text.Json;\n", {"TERM Json"}},
      // Constructors and destructors are both named by the class; a method group, a parenthesised
      // lambda and a tuple pattern declare nothing; anonymous methods do; declarations inside a
      // property accessor take the type as their qualification.
      {"class C {\n  C() {}\n  ~C() {}\n  Func<int, int> square = x => x * x;\n  Action a = Run;\n"
       "  Func<int,int> p = (x => x);\n  void M() { var f = delegate (int x) { return x; }; var (q, r) = (1, 2); }\n"
       "  int P { get { int L() => 1; Func<int> z = () => 1; return 0; } }\n}\n",
       {"TYPE C", "METHOD C.C < C", "METHOD C.C < C", "METHOD C.square < C", "METHOD C.M < C", "METHOD C.M.f < C.M",
        "METHOD C.L < C", "METHOD C.z < C"}},
      // Operators, indexers and events declare nothing.
      {"class V {\n  public static V operator +(V a, V b) => a;\n  public int this[int i] => i;\n"
       "  public event Action Changed;\n  public static implicit operator int(V v) => 0;\n}\n",
       {"TYPE V"}},
      // Error recovery finishes a nameless declaration with an empty name: nothing is declared and
      // the body is walked in the enclosing context.
      {"class C {\n  ~() { int Inner() => 1; }\n}\n", {"TYPE C", "METHOD C.Inner < C"}},
      {"enum { A }\nclass K {}\n", {"TYPE K"}},
      {"record (int X);\n", {}},
      {"delegate void (int x);\n", {}},
      {"class { void M() {} }\n", {"METHOD M"}},
      {"", {}},
  };
  testing::run_cases("csharp", "m.cs", cases);
}

TEST(RuleCsharp, FileScopedNamespaceParentsTheTypes) {
  ParserPool pool;
  const std::string source = "namespace Shop;\nclass Cart {}\n";
  ParsedSyntax r = extract_file("c.cs", source, "csharp", {.pool = pool});
  ASSERT_EQ(r.state, "parsed");
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_EQ(r.symbols[0].declaration, (Span{0, 15, 0, 0, 0, 15}));
  EXPECT_EQ(r.symbols[0].selection, (Span{10, 14, 0, 10, 0, 14}));
  EXPECT_EQ(r.symbols[1].parent_symbol, r.symbols[0].symbol);
}

}  // namespace
}  // namespace tavrin::syntax
