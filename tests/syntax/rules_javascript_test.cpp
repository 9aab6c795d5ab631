// Declaration rule for JavaScript.
#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

using testing::RuleCase;

TEST(RuleJavaScript, Cases) {
  const std::vector<RuleCase> cases = {
      {"export function f() {}\n", {"METHOD f"}},
      {"function* gen() {}\nasync function af() {}\n", {"METHOD gen", "METHOD af"}},
      // A default export of an anonymous class: its methods take the enclosing qualification.
      {"export default class { m() {} }\n", {"METHOD m"}},
      {"export default function () {}\nexport { a, b };\nexport * from './x';\n", {}},
      // Function-valued bindings.
      {"const f = () => {};\nconst g = async function () {};\nlet h = function* () {};\n",
       {"METHOD f", "METHOD g", "METHOD h"}},
      {"const n = 1;\nconst { a } = obj;\nconst [b] = arr;\nconst c = make();\nconst o = {};\n", {}},
      {"export const p = () => 0, q = () => 1;\n", {"METHOD p", "METHOD q"}},
      {"var v = function () {}, w = 2;\n", {"METHOD v"}},
      // Named expressions.
      {"const f = function g() {};\n", {"METHOD f", "METHOD f.g < f"}},
      {"const C = class { m() {} };\n", {"METHOD m"}},
      {"const C = class D {};\n", {"TYPE D"}},
      {"call(function named() {}, () => 1);\n", {"METHOD named"}},
      // Object literals.
      {"const o = { \"s\": function() {}, k: () => 1, [c]: () => 1, 1: function() {}, sh() {}, v: 1 };\n",
       {"METHOD \"s\"", "METHOD k", "METHOD sh"}},
      // Class members.
      {"class A {\n  #p = () => {};\n  q = 1;\n  static r = function () {};\n  get x() { return 1; }\n"
       "  set x(v) {}\n}\n",
       {"TYPE A", "METHOD A.#p < A", "METHOD A.r < A", "METHOD A.x < A", "METHOD A.x < A"}},
      {"class B extends A {\n  constructor() { super(); }\n  [key]() {}\n  static async *gen() {}\n}\n",
       {"TYPE B", "METHOD B.constructor < B", "METHOD B.[key] < B", "METHOD B.gen < B"}},
      // Member assignments declare only a named function expression on their right-hand side.
      {"module.exports.f = function named() {};\nobj.g = () => 1;\nexports.h = function () {};\n",
       {"METHOD named"}},
      // Nesting.
      {"function outer() {\n  function inner() {}\n  const c = () => 1;\n  class L { m() {} }\n}\n",
       {"METHOD outer", "METHOD outer.inner < outer", "METHOD outer.c < outer", "TYPE outer.L < outer",
        "METHOD outer.L.m < outer.L"}},
      // A broken or missing name: the body is walked in the enclosing context.
      {"function 1() { function g() {} }\n", {"METHOD g"}},
      {"class A { ( ) { function g() {} } }\n", {"TYPE A", "METHOD A.g < A"}},
      {"const o = { : () => 1 };\n", {}},
  };
  testing::run_cases("javascript", "m.js", cases);
}

TEST(RuleJavaScript, SpansAndIdentifiers) {
  ParserPool pool;
  const std::string source = "const f = () => {};\nclass A { get x() {} set x(v) {} }\n";
  ParsedSyntax r = extract_file("s.js", source, "javascript", {.pool = pool});
  ASSERT_EQ(r.symbols.size(), 4u);
  // A declarator's span is its own, not the const statement's.
  EXPECT_EQ(r.symbols[0].declaration.start_byte, 6);
  EXPECT_EQ(r.symbols[0].declaration.end_byte, 18);
  // A getter and a setter share a qualified name but not an identifier.
  EXPECT_EQ(r.symbols[2].qualified_name, r.symbols[3].qualified_name);
  EXPECT_NE(r.symbols[2].symbol, r.symbols[3].symbol);
}

}  // namespace
}  // namespace tavrin::syntax
