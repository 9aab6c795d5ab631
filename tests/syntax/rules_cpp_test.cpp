// Declaration rule for C++.
#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

using testing::RuleCase;

TEST(RuleCpp, Cases) {
  const std::vector<RuleCase> cases = {
      // Member declarations are functions; data members are not. An out-of-class definition is
      // named by its leaf and qualified by its scopes, with no parent at top level.
      {"namespace N { class C { public: void m(); int x; }; }\nvoid N::C::m() {}\n",
       {"NAMESPACE N", "TYPE N.C < N", "METHOD N.C.m < N.C", "METHOD N.C.m"}},
      {"namespace N {\nvoid A::B::f() {\n  struct L {};\n}\n}\n",
       {"NAMESPACE N", "METHOD N.A.B.f < N", "TYPE N.A.B.f.L < N.A.B.f"}},
      // An unnamed namespace adds nothing; a nested namespace name is taken whole.
      {"namespace { void hidden(); }\nnamespace A::B { void f(); }\n",
       {"METHOD hidden", "NAMESPACE A::B", "METHOD A::B.f < A::B"}},
      // Destructors and operators keep their text.
      {"A::~A() {}\nclass A { bool operator==(const A&) const; };\n",
       {"METHOD A.~A", "TYPE A", "METHOD A.operator== < A"}},
      {"struct F { void operator()(int) const; F(); ~F(); };\n",
       {"TYPE F", "METHOD F.operator() < F", "METHOD F.F < F", "METHOD F.~F < F"}},
      // Templates: the wrapped declaration is judged; a scope keeps its template arguments.
      {"template<typename T> struct Box { T get() const; };\n", {"TYPE Box", "METHOD Box.get < Box"}},
      {"template<typename T> T max(T a, T b);\ntemplate<typename T> void A<T>::f() {}\n",
       {"METHOD max", "METHOD A<T>.f"}},
      {"template<typename T> class C {\n  template<typename U> void g(U u);\n};\n"
       "template<typename T> template<typename U> void C<T>::g(U u) {}\n",
       {"TYPE C", "METHOD C.g < C", "METHOD C<T>.g"}},
      // Aliases and namespace aliases; using-directives and using-declarations declare nothing.
      {"using Str = std::string;\nnamespace fs = std::filesystem;\nusing namespace std;\nusing std::vector;\n",
       {"TYPE Str", "NAMESPACE fs"}},
      {"class K { using size_type = unsigned; };\n", {"TYPE K", "TYPE K.size_type < K"}},
      // Bodiless class names.
      {"class Fwd;\nclass Fwd *p;\nstruct Outer::Inner { };\n", {"TYPE Fwd", "TYPE Outer::Inner"}},
      {"class List { class Node *head; };\n", {"TYPE List", "TYPE List.Node < List"}},
      {"template<> class X<int> { };\n", {"TYPE X<int>"}},
      // A name qualified only by the global scope stays whole.
      {"void ::g() {}\n", {"METHOD ::g"}},
      // A reference declarator leads on to its inner declarator: functions returning references are
      // declared, reference variables are not.
      {"int& f();\nstruct A { A& operator=(const A&); };\nint& r = x;\nint&& rr = 1;\n",
       {"METHOD f", "TYPE A", "METHOD A.operator= < A"}},
      {"const std::string& name() const;\nA& A::operator=(const A&) { return *this; }\n",
       {"METHOD name", "METHOD A.operator="}},
      // A comment after the ampersand is not the inner declarator; a calling-convention modifier in
      // parentheses is stepped over as in C.
      {"int& /* ref */ f();\nint (__stdcall *fp)(void);\n", {"METHOD f"}},
      // Friends are judged by their inner declaration.
      {"class A { friend void g(); };\n", {"TYPE A", "METHOD A.g < A"}},
      // In a function body, a variable constructed with arguments is no function declaration;
      // classes declared there still count.
      {"int main(int argc, char** argv) {\n  QCoreApplication app(argc, argv);\n  Widget w(a, b);\n"
       "  struct Local { void m(); };\n  return 0;\n}\nnamespace n { Thing t(x, y); }\n",
       {"METHOD main", "TYPE main.Local < main", "METHOD main.Local.m < main.Local", "NAMESPACE n", "METHOD n.t < n"}},
      // Static data members defined out of class are variables.
      {"int A::count = 0;\n", {}},
      // A definition whose name is missing is lost; its body is walked in the enclosing context.
      {"int ,@ {\n  struct inner { int x; };\n}\n", {"TYPE inner"}},
      {"", {}},
      // Code that a macro the grammar does not know leaves outside any function can read as a
      // function named by a keyword; a declaration is never named `if`.
      {"}\nif (UC c) {\n  return 1;\n}\n  else if (T v) { z(); }\n", {}},
  };
  testing::run_cases("cpp", "m.cpp", cases);
}

TEST(RuleCpp, ConversionOperators) {
  const std::vector<RuleCase> cases = {
      // Declared and defined in the class, explicit, const, templated: named by the type as written.
      {"class Foo {\n public:\n  explicit operator bool() const;\n  operator const char*() const { return p; }\n"
       "  template <typename T> operator T*() const;\n"
       "  constexpr explicit operator int() const noexcept { return 0; }\n};\n",
       {"TYPE Foo", "METHOD Foo.operator bool < Foo", "METHOD Foo.operator const char* < Foo",
        "METHOD Foo.operator T* < Foo", "METHOD Foo.operator int < Foo"}},
      // Defined out of class: qualified like any other out-of-class operator, in a namespace too.
      {"Foo::operator bool() const { return true; }\ntemplate <typename T> Foo::operator T*() const { return 0; }\n"
       "inline A::B::operator const char*() const { return 0; }\nnamespace N { Foo::operator int() {} }\n",
       {"METHOD Foo.operator bool", "METHOD Foo.operator T*", "METHOD A.B.operator const char*", "NAMESPACE N",
        "METHOD N.Foo.operator int < N"}},
      // Pure, deleted, references, template arguments and decltype; white space and comments between
      // the tokens read as one space.
      {"struct V {\n  virtual operator bool() const = 0;\n  operator int() const = delete;\n  operator Bar&();\n"
       "  operator std::vector<Map<K, V>>  () const;\n  operator decltype(x)();\n"
       "  operator\n     const   char /* c */ *() const;\n};\n",
       {"TYPE V", "METHOD V.operator bool < V", "METHOD V.operator int < V", "METHOD V.operator Bar& < V",
        "METHOD V.operator std::vector<Map<K, V>> < V", "METHOD V.operator decltype(x) < V",
        "METHOD V.operator const char * < V"}},
      // A local class's conversion operator counts; a local variable constructed with arguments does not.
      {"int main(int argc, char** argv) {\n  struct Local { operator bool() const { return true; } };\n"
       "  QCoreApplication app(argc, argv);\n  return 0;\n}\n",
       {"METHOD main", "TYPE main.Local < main", "METHOD main.Local.operator bool < main.Local"}},
      // Cut short: no parameter list, no declaration.
      {"Foo::operator\n", {}},
  };
  testing::run_cases("cpp", "m.cpp", cases);
}

TEST(RuleCpp, AConversionOperatorIsSelectedFromItsKeywordToTheEndOfItsType) {
  ParserPool pool;
  const std::string source = "struct S {\n  operator\n    const char*() const;\n};\nS::operator bool() {}\n";
  ParsedSyntax r = extract_file("s.cpp", source, "cpp", {.pool = pool});
  ASSERT_EQ(r.symbols.size(), 3u);
  const SyntaxSymbol& in_class = r.symbols[1];
  EXPECT_EQ(in_class.name, "operator const char*");
  const auto keyword = static_cast<int64_t>(source.find("operator"));
  const auto star = static_cast<int64_t>(source.find('*'));
  EXPECT_EQ(in_class.selection, (Span{keyword, star + 1, 1, 2, 2, 15}));
  const SyntaxSymbol& out_of_class = r.symbols[2];
  EXPECT_EQ(out_of_class.name, "operator bool");
  EXPECT_EQ(out_of_class.qualified_name, "S.operator bool");
  const auto start = static_cast<int64_t>(source.rfind("operator"));
  EXPECT_EQ(out_of_class.selection, (Span{start, start + 13, 4, 3, 4, 16}));
}

TEST(RuleCpp, TemplateSpanAndQualifiedLeaf) {
  ParserPool pool;
  const std::string source = "template<typename T> struct Box { T get() const; };\nvoid N::C::m() {}\n";
  ParsedSyntax r = extract_file("b.cpp", source, "cpp", {.pool = pool});
  ASSERT_EQ(r.state, "parsed");
  ASSERT_EQ(r.symbols.size(), 3u);
  // The template's bytes (from its keyword to its semicolon) widen the struct's declaration; the
  // points stay those of the struct itself.
  const SyntaxSymbol& box = r.symbols[0];
  EXPECT_EQ(box.name, "Box");
  const auto strukt = static_cast<int64_t>(source.find("struct"));
  const auto semicolon = static_cast<int64_t>(source.find(";\n"));
  EXPECT_EQ(box.declaration, (Span{0, semicolon + 1, 0, strukt, 0, semicolon}));
  // The out-of-class definition is named by its leaf only.
  const SyntaxSymbol& m = r.symbols[2];
  EXPECT_EQ(m.name, "m");
  EXPECT_EQ(m.qualified_name, "N.C.m");
  EXPECT_FALSE(m.parent_symbol.has_value());
  const auto leaf = static_cast<int64_t>(source.find("m()"));
  EXPECT_EQ(m.selection, (Span{leaf, leaf + 1, 1, 11, 1, 12}));
}

}  // namespace
}  // namespace tavrin::syntax
