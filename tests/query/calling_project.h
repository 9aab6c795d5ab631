#pragma once
// A TypeScript project whose functions call functions of other modules, with the shapes of callers
// that real projects have, for the call-hierarchy tests over a real scip-typescript index.
#include <string>

#include "support/git_repo.h"

namespace tavrin::querytest {

// Modules whose functions call functions of other modules, and the shapes of callers that a
// project has: recursion, two calls in one function, a class with a property initialiser and
// methods, an arrow function, a nested function, overloads, two definitions on one line (ties),
// a call at the top level, a non-ASCII name.
inline void write_calling_project(testing::GitRepo& repo) {
  constexpr int MODULES = 6;
  constexpr int FUNCTIONS = 5;
  auto name = [](int m, int f) { return "f" + std::to_string(m) + "_" + std::to_string(f); };
  for (int m = 0; m < MODULES; ++m) {
    std::string text;
    for (int k = 1; k <= 2; ++k) {
      const int t = (m + k) % MODULES;
      text += "import { " + name(t, 0) + ", " + name(t, 1 + m % 4) + " } from \"./mod" + std::to_string(t) + "\";\n";
    }
    for (int f = 0; f < FUNCTIONS; ++f) {
      text += "\nexport function " + name(m, f) + "(n: number): number {\n  let total = n;\n";
      for (int k = 1; k <= 2; ++k) {
        const int t = (m + k) % MODULES;
        text += "  total += " + name(t, (f + k) % 2 == 0 ? 0 : 1 + m % 4) + "(total % " + std::to_string(k + 2) + ");\n";
      }
      if (f + 1 < FUNCTIONS) text += "  total -= " + name(m, f + 1) + "(total);\n";
      text += "  return total;\n}\n";
    }
    repo.write("src/mod" + std::to_string(m) + ".ts", text);
  }
  repo.write("src/shapes.ts",
             "import { f0_0, f1_1 } from \"./mod0\";\n"
             "import { f1_0 } from \"./mod1\";\n"
             "\n"
             "export function recurse(n: number): number {\n"
             "  return n > 0 ? recurse(n - 1) + f0_0(n) : 0;\n"
             "}\n"
             "\n"
             "export function twice(n: number): number {\n"
             "  return f0_0(n) +\n"
             "    f0_0(n + 1);\n"
             "}\n"
             "\n"
             "export class Counter {\n"
             "  count = f1_0(1);\n"
             "  bump(): number {\n"
             "    return this.count + twice(this.count);\n"
             "  }\n"
             "  static make(): Counter {\n"
             "    return new Counter();\n"
             "  }\n"
             "}\n"
             "\n"
             "export const arrow = (n: number): number => twice(n) * 2;\n"
             "\n"
             "export function outer(n: number): number {\n"
             "  function inner(m: number): number {\n"
             "    return twice(m);\n"
             "  }\n"
             "  return inner(n) + arrow(n);\n"
             "}\n"
             "\n"
             "export function over(a: string): string;\n"
             "export function over(a: number): number;\n"
             "export function over(a: string | number): string | number {\n"
             "  return twice(1) > 0 ? a : recurse(2);\n"
             "}\n"
             "\n"
             "export const p = f1_0(1), q = f1_0(2);\n"
             "export function s1() { return twice(1); } export function s2() { return twice(2); }\n"
             "\n"
             "f0_0(3);\n"
             "\n"
             "export function größe(n: number): number {\n"
             "  return recurse(n) + new Counter().bump() + Counter.make().count;\n"
             "}\n");
  repo.write("package.json", "{\"name\": \"calls\", \"version\": \"1.0.0\", \"private\": true}\n");
  repo.write("tsconfig.json",
             "{\"compilerOptions\": {\"target\": \"ES2022\", \"module\": \"ESNext\", \"moduleResolution\": \"Bundler\", "
             "\"strict\": true, \"noEmit\": true}, \"include\": [\"src\"]}\n");
  repo.add_all();
  repo.commit("calling project");
}

}  // namespace tavrin::querytest
