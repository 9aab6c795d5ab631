// Declaration rule for TypeScript and TSX.
#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

using testing::RuleCase;

// Cases that hold for both grammars.
const std::vector<RuleCase> SHARED_CASES = {
    {"interface I {\n  m(): void;\n  p: string;\n  [k: string]: unknown;\n}\n", {"TYPE I", "METHOD I.m < I"}},
    {"enum E { A, B }\n", {"TYPE E"}},
    {"type T = string;\n", {"TYPE T"}},
    {"type Obj = { f(): void; g: number };\n", {"TYPE Obj", "METHOD Obj.f < Obj"}},
    {"namespace A.B {\n  export function f() {}\n}\n", {"NAMESPACE A.B", "METHOD A.B.f < A.B"}},
    {"module M { const x = 1; }\n", {"NAMESPACE M"}},
    {"declare module \"pkg\" {\n  function g(): void;\n}\n", {"NAMESPACE \"pkg\"", "METHOD \"pkg\".g < \"pkg\""}},
    {"abstract class C {\n  abstract m(): void;\n  h = (e: Event) => {};\n  n: number = 1;\n"
     "  k = class {};\n  private static s = function () {};\n}\n",
     {"TYPE C", "METHOD C.m < C", "METHOD C.h < C", "METHOD C.s < C"}},
    {"function f(a: string): void;\nfunction f(a: number): void;\nfunction f(a: any) {}\n",
     {"METHOD f", "METHOD f", "METHOD f"}},
    {"declare function d(): void;\ndeclare class K { m(): void; }\n",
     {"METHOD d", "TYPE K", "METHOD K.m < K"}},
    {"export default interface X { y(): void }\n", {"TYPE X", "METHOD X.y < X"}},
    {"export const a = () => 1, b = () => 2;\n", {"METHOD a", "METHOD b"}},
    {"class G<T> {\n  constructor(private x: T) {}\n  get v(): T { return this.x; }\n}\n",
     {"TYPE G", "METHOD G.constructor < G", "METHOD G.v < G"}},
    {"function outer<T>(x: T) {\n  const inner = (y: T) => y;\n  return inner;\n}\n",
     {"METHOD outer", "METHOD outer.inner < outer"}},
    // A missing method name: the method's body is walked in the class's context.
    {"class A { ( ) { function g() {} } }\n", {"TYPE A", "METHOD A.g < A"}},
    // Plain variables, parameters, imports and type references declare nothing.
    {"import { a } from './a';\nlet x: number = 1;\nconst y = a as unknown as string;\n", {}},
};

// Runs the shared cases under the typescript grammar plus one that the TSX test must not get,
// since there a leading angle bracket opens a JSX element. In that extra case the value of f is
// the assertion wrapped around the function, not the function itself, so no symbol is expected.
TEST(RuleTypeScript, Cases) {
  // The shared list is const and used by both tests, so each extends its own copy.
  std::vector<RuleCase> cases = SHARED_CASES;
  // An angle-bracket assertion is TypeScript-only syntax.
  cases.push_back({"const f = <Handler>function () {};\n", {}});
  testing::run_cases("typescript", "m.ts", cases);
}

TEST(RuleTsx, Cases) {
  std::vector<RuleCase> cases = SHARED_CASES;
  // The arrow function is the direct value of the const, so App counts even though its body is
  // parenthesized JSX; the tags and the embedded expression add no symbols.
  cases.push_back({"const App = () => (\n  <div className=\"a\">\n    <span>{x}</span>\n  </div>\n);\n",
                   {"METHOD App"}});
  // The onClick arrow function is an attribute value with no variable to name it, so Page stays
  // the only symbol.
  cases.push_back({"export function Page({ title }: Props) {\n  return <h1 onClick={() => go()}>{title}</h1>;\n}\n",
                   {"METHOD Page"}});
  testing::run_cases("tsx", "m.tsx", cases);
}

TEST(RuleTypeScript, NamespaceMembersAndExportSpans) {
  ParserPool pool;
  const std::string source = "namespace A.B {\n  export function f() {}\n}\n";
  ParsedSyntax r = extract_file("n.ts", source, "typescript", {.pool = pool});
  // Stops the test here on a wrong count, because the checks below index both elements.
  ASSERT_EQ(r.symbols.size(), 2u);
  // A dotted namespace gives one symbol carrying the whole dotted name, not an A with a B nested
  // in it.
  EXPECT_EQ(r.symbols[0].name, "A.B");
  EXPECT_EQ(r.symbols[1].name, "f");
  // The export keyword widens f's declaration bytes; its points stay on the function itself.
  EXPECT_EQ(r.symbols[1].declaration.start_byte, static_cast<int64_t>(source.find("export")));
  // In the second source line, export starts at column 2 and function at column 9. The start byte
  // checked above is 18, which is column 2, so the two fields deliberately disagree by the seven
  // characters of the keyword and its space.
  EXPECT_EQ(r.symbols[1].declaration.start_character, 9);
}

}  // namespace
}  // namespace tavrin::syntax
