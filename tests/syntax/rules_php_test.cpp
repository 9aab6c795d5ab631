// Declaration rule for PHP.
#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

using testing::RuleCase;

TEST(RulePhp, Cases) {
  const std::vector<RuleCase> cases = {
      // The statement form of a namespace is a header.
      {"<?php\nnamespace App;\nclass User { public function save() {} }\n",
       {"NAMESPACE App", "TYPE App.User < App", "METHOD App.User.save < App.User"}},
      // A namespace is named by its whole name, every segment included.
      {"<?php\nnamespace App\\Models;\nclass User {}\n", {"NAMESPACE App\\Models", "TYPE App\\Models.User < App\\Models"}},
      {"<?php\nnamespace App\\Http { class K {} }\n", {"NAMESPACE App\\Http", "TYPE App\\Http.K < App\\Http"}},
      // The braced form is a plain namespace; an unnamed block adds nothing.
      {"<?php\nnamespace Lib { function util() {} }\nnamespace { function g() {} }\n",
       {"NAMESPACE Lib", "METHOD Lib.util < Lib", "METHOD g"}},
      // Later headers are qualified by the current one.
      {"<?php\nnamespace A;\nnamespace B;\n", {"NAMESPACE A", "NAMESPACE A.B < A"}},
      {"<?php\nnamespace A;\nclass X {}\nnamespace B;\nclass Y {}\n",
       {"NAMESPACE A", "TYPE A.X < A", "NAMESPACE A.B < A", "TYPE A.B.Y < A.B"}},
      // Traits, interfaces and enums are types; enum cases declare nothing.
      {"<?php\ntrait T { function t() {} }\ninterface I { function m(); }\nenum Suit { case Hearts; }\n",
       {"TYPE T", "METHOD T.t < T", "TYPE I", "METHOD I.m < I", "TYPE Suit"}},
      // Anonymous and arrow functions bound to a plain variable, named without the dollar sign.
      {"<?php\n$cb = function () {};\n$this->cb = function () {};\n$cb2 = strlen(...);\n"
       "function outer() { $inner = fn() => 1; }\n",
       {"METHOD cb", "METHOD outer", "METHOD outer.inner < outer"}},
      {"<?php\n$twice = fn($x) => $x * 2;\n", {"METHOD twice"}},
      // Only the inner assignment of a chain counts; elements, destructuring and dynamic names never
      // do; an anonymous class declares nothing.
      {"<?php\n$a = $b = fn() => 1;\n$arr[0] = fn() => 1;\n[$x, $y] = [fn() => 1, 2];\n$$dyn = fn() => 1;\n"
       "$o = new class { function m() {} };\n",
       {"METHOD b", "METHOD m"}},
      // Constructors are methods; properties and constants are not.
      {"<?php\nclass P {\n  const LIMIT = 3;\n  private int $n = 0;\n  public function __construct() {}\n}\n"
       "const TOP = 1;\n",
       {"TYPE P", "METHOD P.__construct < P"}},
      // Functions inside conditional blocks are declarations too.
      {"<?php\nif (!function_exists('h')) {\n  function h() {}\n}\n", {"METHOD h"}},
      // Text outside the tags declares nothing.
      {"<html>function fake() {}</html>\n<?php function real() {} ?>\n", {"METHOD real"}},
      // A broken class head loses only the class: its function is found in the enclosing context.
      {"<?php\nclass {\n  function m() {}\n}\n", {"METHOD m"}},
      {"", {}},
  };
  testing::run_cases("php", "m.php", cases);
}

TEST(RulePhp, AssignmentSpan) {
  ParserPool pool;
  const std::string source = "<?php\n$cb = function () {};\n";
  ParsedSyntax r = extract_file("a.php", source, "php", {.pool = pool});
  ASSERT_EQ(r.state, "parsed");
  ASSERT_EQ(r.symbols.size(), 1u);
  EXPECT_EQ(r.symbols[0].name, "cb");
  EXPECT_EQ(r.symbols[0].selection, (Span{7, 9, 1, 1, 1, 3}));
  EXPECT_EQ(r.symbols[0].declaration, (Span{6, 26, 1, 0, 1, 20}));
}

}  // namespace
}  // namespace tavrin::syntax
