// Declaration rule for Python.
#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

using testing::RuleCase;

TEST(RulePython, Cases) {
  const std::vector<RuleCase> cases = {
      // Decorated class with a method; decorators only widen the span (see the span test below).
      {"@a\n@b(1)\nclass C:\n    def m(self): pass\n", {"TYPE C", "METHOD C.m < C"}},
      {"async def co():\n    pass\n", {"METHOD co"}},
      {"type Vec = list[float]\n", {"TYPE Vec"}},
      // Lambdas bound to a plain name.
      {"f = lambda x: x\n", {"METHOD f"}},
      {"f: Callable = lambda: 0\n", {"METHOD f"}},
      {"self.f = lambda: 0\n", {}},
      {"f = (lambda: 0)\n", {}},
      {"x = 1\n", {}},
      {"a = b = lambda: 0\n", {"METHOD b"}},
      {"g = h(lambda: 0)\n", {}},
      {"k = (lambda: 0) if c else None\n", {}},
      {"p, q = lambda: 0, 1\n", {}},
      {"d[0] = lambda: 0\n", {}},
      // Nesting: functions are METHODs wherever they stand.
      {"class C:\n    def m(self):\n        def inner():\n            pass\n", {"TYPE C", "METHOD C.m < C",
                                                                          "METHOD C.m.inner < C.m"}},
      {"def f():\n    class K:\n        pass\n    g = lambda: 1\n", {"METHOD f", "TYPE f.K < f", "METHOD f.g < f"}},
      {"class Outer:\n    class Inner:\n        @staticmethod\n        def s(): pass\n",
       {"TYPE Outer", "TYPE Outer.Inner < Outer", "METHOD Outer.Inner.s < Outer.Inner"}},
      // Plain variables, imports and calls declare nothing.
      {"import os\nfrom a import b\nprint(os)\nY: int = 2\n", {}},
      // A broken head loses only that declaration; its body is walked in the enclosing context.
      {"def 1():\n    def g(): pass\n", {"METHOD g"}},
      {"class 1:\n    def m(self): pass\n", {"METHOD m"}},
  };
  testing::run_cases("python", "m.py", cases);
}

TEST(RulePython, Spans) {
  ParserPool pool;
  const std::string source = "x = 0\nf = lambda x: x\n";
  ParsedSyntax r = extract_file("s.py", source, "python", {.pool = pool});
  ASSERT_EQ(r.symbols.size(), 1u);
  // The declaration is the assignment, the selection the target.
  EXPECT_EQ(r.symbols[0].declaration, (Span{6, 21, 1, 0, 1, 15}));
  EXPECT_EQ(r.symbols[0].selection, (Span{6, 7, 1, 0, 1, 1}));
  EXPECT_EQ(r.state, "parsed");
}

}  // namespace
}  // namespace tavrin::syntax
