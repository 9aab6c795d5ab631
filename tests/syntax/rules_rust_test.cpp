// Declaration rule for Rust.
#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

using testing::RuleCase;

TEST(RuleRust, Cases) {
  const std::vector<RuleCase> cases = {
      // An impl block declares nothing and qualifies its functions by the implementing type; a trait
      // implementation qualifies the same way.
      {"struct Foo;\nimpl Foo {\n    fn new() -> Self { Foo }\n}\nimpl Clone for Foo {\n    fn clone(&self) -> Self { Foo }\n}\n",
       {"TYPE Foo", "METHOD Foo.new", "METHOD Foo.clone"}},
      // The implementing type is taken as written: generic arguments and paths stay.
      {"impl<T> Wrapper<T> {\n    fn get(&self) {}\n}\nimpl std::fmt::Display for a::B {\n    fn fmt(&self) {}\n}\n",
       {"METHOD Wrapper<T>.get", "METHOD a::B.fmt"}},
      // Inside a module the functions keep the module as parent.
      {"mod shapes {\n    pub struct Circle;\n    impl Circle {\n        pub fn area(&self) -> f64 { 0.0 }\n    }\n}\n",
       {"NAMESPACE shapes", "TYPE shapes.Circle < shapes", "METHOD shapes.Circle.area < shapes"}},
      // An impl block without a usable type: its functions keep the enclosing qualification only.
      {"mod m {\n    impl +~ {\n        fn new() {}\n    }\n}\n", {"NAMESPACE m", "METHOD m.new < m"}},
      {"impl {\n    fn new() {}\n}\n", {"METHOD new"}},
      // Closures bound to a plain name only.
      {"fn main() {\n    let add = |a: i32, b: i32| a + b;\n    let (x, y) = (|| 1, 2);\n    let f = std::mem::drop;\n"
       "    let g: fn() = || {};\n    let n = 1;\n}\n",
       {"METHOD main", "METHOD main.add < main", "METHOD main.g < main"}},
      // A module without a body is a namespace that qualifies nothing after it.
      {"mod util;\nfn after() {}\nmod inner {\n    pub fn f() {}\n}\n",
       {"NAMESPACE util", "METHOD after", "NAMESPACE inner", "METHOD inner.f < inner"}},
      // Traits: signatures, default methods and associated types nest under the trait.
      {"trait Shape {\n    type Output;\n    fn area(&self) -> f64;\n    fn describe(&self) {}\n}\n",
       {"TYPE Shape", "TYPE Shape.Output < Shape", "METHOD Shape.area < Shape", "METHOD Shape.describe < Shape"}},
      // Enums, unions and type aliases are types; constants, statics, macros, variants, fields and
      // use items declare nothing.
      {"enum E { A, B(u8) }\nunion U { a: u32 }\ntype Alias = u32;\nconst C: u32 = 1;\nstatic S: u32 = 1;\n"
       "macro_rules! m { () => {} }\nuse std::io;\nstruct P { x: i32 }\n",
       {"TYPE E", "TYPE U", "TYPE Alias", "TYPE P"}},
      {"extern \"C\" {\n    fn abs(x: i32) -> i32;\n}\n", {"METHOD abs"}},
      {"", {}},
  };
  testing::run_cases("rust", "m.rs", cases);
}

TEST(RuleRust, ImplMembersAreNotNestedUnderTheType) {
  ParserPool pool;
  const std::string source = "struct Foo;\nimpl Foo {\n    fn new() -> Self { Foo }\n}\n";
  ParsedSyntax r = extract_file("f.rs", source, "rust", {.pool = pool});
  ASSERT_EQ(r.state, "parsed");
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_EQ(r.symbols[1].name, "new");
  EXPECT_EQ(r.symbols[1].qualified_name, "Foo.new");
  EXPECT_FALSE(r.symbols[1].parent_symbol.has_value());
}

}  // namespace
}  // namespace tavrin::syntax
