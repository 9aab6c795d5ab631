#pragma once
// A TypeScript project whose functions call functions of other modules, with the shapes of callers
// that real projects have, for the call-hierarchy tests over a real scip-typescript index.
#include <string>

#include "support/git_repo.h"

namespace tavrin::querytest {

// Shapes of a reactive library's core: enums, interfaces and classes named in bodies without being
// called or built, casts, properties read and written, optional calls, type arguments before a
// call, and a signature whose closing line names the return type.
inline constexpr const char* REACTIVE_MODULE =
    "export enum ReactiveFlags {\n"
    "  RAW = \"__v_raw\",\n"
    "}\n"
    "\n"
    "export interface Target {\n"
    "  [ReactiveFlags.RAW]?: unknown;\n"
    "}\n"
    "\n"
    "export interface Position {\n"
    "  line: number;\n"
    "}\n"
    "\n"
    "export class Dep {\n"
    "  version = 0;\n"
    "  trigger(): void {\n"
    "    this.version++;\n"
    "  }\n"
    "}\n"
    "\n"
    "export class RefImpl<T> {\n"
    "  dep: Dep = new Dep();\n"
    "  constructor(public value: T) {}\n"
    "}\n"
    "\n"
    "export function identity<T>(value: T): T {\n"
    "  return value;\n"
    "}\n"
    "\n"
    "export function toRaw<T>(observed: T): T {\n"
    "  const raw = observed && (observed as Target)[ReactiveFlags.RAW];\n"
    "  return raw ? toRaw(raw as T) : observed;\n"
    "}\n"
    "\n"
    "export function triggerRef(ref: unknown): void {\n"
    "  const impl = ref as unknown as RefImpl<number>;\n"
    "  if (impl.dep.version >= 0) {\n"
    "    impl.dep.trigger();\n"
    "  }\n"
    "  impl.dep?.trigger();\n"
    "  impl.value = impl.dep.version;\n"
    "}\n"
    "\n"
    "export function at(\n"
    "  line: number,\n"
    "): Position {\n"
    "  return { line: identity<number>(line) };\n"
    "}\n"
    "\n"
    "export function build(): Dep {\n"
    "  const ref = new RefImpl<number>(identity(1));\n"
    "  triggerRef(ref);\n"
    "  return ref.dep;\n"
    "}\n";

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
  repo.write("src/reactive.ts", REACTIVE_MODULE);
  repo.write("package.json", "{\"name\": \"calls\", \"version\": \"1.0.0\", \"private\": true}\n");
  repo.write("tsconfig.json",
             "{\"compilerOptions\": {\"target\": \"ES2022\", \"module\": \"ESNext\", \"moduleResolution\": \"Bundler\", "
             "\"strict\": true, \"noEmit\": true}, \"include\": [\"src\"]}\n");
  repo.add_all();
  repo.commit("calling project");
}

}  // namespace tavrin::querytest
