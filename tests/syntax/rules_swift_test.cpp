// Declaration rule for Swift.
#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

using testing::RuleCase;

TEST(RuleSwift, Cases) {
  const std::vector<RuleCase> cases = {
      // An extension declares nothing: its members are qualified by the extended type and keep the
      // enclosing parent (none at top level); what follows the extension is not qualified by it.
      {"extension Foo {\n  func bar() {}\n}\nfunc after() {}\n", {"METHOD Foo.bar", "METHOD after"}},
      {"struct Foo {}\nextension Foo {\n  func bar() {}\n}\n", {"TYPE Foo", "METHOD Foo.bar"}},
      // Only the first type identifier of the extended type counts: no generic arguments, no where
      // clause, no later dotted components.
      {"extension Array where Element: Equatable {\n  func f() {}\n}\n", {"METHOD Array.f"}},
      {"extension Outer.Inner {\n  func g() {}\n}\n", {"METHOD Outer.g"}},
      {"extension Foo<Int> {\n  func n() {}\n}\n", {"METHOD Foo.n"}},
      {"struct G<T> {}\nextension G: Equatable where T: Equatable {\n  static func z() {}\n}\n",
       {"TYPE G", "METHOD G.z"}},
      // An extended type that is not a user type contributes its whole text.
      {"extension [Int] {\n  func m() {}\n}\n", {"METHOD [Int].m"}},
      // Properties: only a closure value makes a function.
      {"struct S {\n  let h = { (x: Int) in x }\n  var c: Int { 1 }\n  let n = 1\n}\n", {"TYPE S", "METHOD S.h < S"}},
      {"class C {\n  lazy var f = { 1 }\n  static let g = { }\n  var cb: () -> Void = { }\n}\n",
       {"TYPE C", "METHOD C.f < C", "METHOD C.g < C", "METHOD C.cb < C"}},
      {"let (a, b) = ({ 1 }, 2)\nlet x: Int = 1\nlet f = foo\n", {}},
      // Protocols, their requirements and associated types; type aliases; enums without their cases;
      // initializers, deinitializers and subscripts declare nothing.
      {"protocol P {\n  associatedtype T\n  func m()\n}\n", {"TYPE P", "TYPE P.T < P", "METHOD P.m < P"}},
      {"typealias ID = String\n", {"TYPE ID"}},
      {"enum E {\n  case a\n  case b(Int)\n}\n", {"TYPE E"}},
      {"class K {\n  init() {}\n  deinit {}\n  subscript(i: Int) -> Int { i }\n}\n", {"TYPE K"}},
      // Every non-extension kind is a type.
      {"actor A {\n  func run() {}\n}\nstruct B {}\nenum D {}\nclass F {}\n",
       {"TYPE A", "METHOD A.run < A", "TYPE B", "TYPE D", "TYPE F"}},
      {"class Outer {\n  struct Inner {\n    func deep() {\n      func local() {}\n    }\n  }\n}\n",
       {"TYPE Outer", "TYPE Outer.Inner < Outer", "METHOD Outer.Inner.deep < Outer.Inner",
        "METHOD Outer.Inner.deep.local < Outer.Inner.deep"}},
      // Broken names yield nothing and the bodies are walked in the enclosing context. A function
      // without a name comes out with a name node around a missing token.
      {"func () {\n  func inner() {}\n}\n", {"METHOD inner"}},
      {"class {\n  func m() {}\n}\n", {"METHOD m"}},
      {"extension {\n  func m() {}\n}\n", {"METHOD m"}},
      {"", {}},
  };
  testing::run_cases("swift", "m.swift", cases);
}

TEST(RuleSwift, ExtensionMembersHaveNoParent) {
  ParserPool pool;
  const std::string source = "struct Foo {}\nextension Foo {\n  func bar() {}\n}\n";
  ParsedSyntax r = extract_file("e.swift", source, "swift", {.pool = pool});
  ASSERT_EQ(r.state, "parsed");
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_EQ(r.symbols[1].name, "bar");
  EXPECT_EQ(r.symbols[1].qualified_name, "Foo.bar");
  EXPECT_FALSE(r.symbols[1].parent_symbol.has_value());
  const auto bar = static_cast<int64_t>(source.find("bar"));
  EXPECT_EQ(r.symbols[1].selection, (Span{bar, bar + 3, 2, 7, 2, 10}));
}

}  // namespace
}  // namespace tavrin::syntax
