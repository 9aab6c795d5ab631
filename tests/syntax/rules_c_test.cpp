// Declaration rule for C.
#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

using testing::RuleCase;

TEST(RuleC, Cases) {
  const std::vector<RuleCase> cases = {
      {"int main(void) { return 0; }\n", {"METHOD main"}},
      // Prototypes are functions; variables are not, initialised or not.
      {"int f(int);\nextern void g(void);\nint x;\nint y = f(1);\n", {"METHOD f", "METHOD g"}},
      // The wrapper nearest to the name decides.
      {"int *f(void);\nint (*fp)(void);\nint (*table[4])(void);\n", {"METHOD f"}},
      {"void (*signal(int, void (*)(int)))(int);\n", {"METHOD signal"}},
      {"static const char **names(void);\nint arr[3];\n", {"METHOD names"}},
      // Typedefs are types whatever their shape.
      {"typedef int (*handler_t)(int);\ntypedef struct { int a; } point_t;\ntypedef unsigned long word_t;\n",
       {"TYPE handler_t", "TYPE point_t", "TYPE word_t"}},
      // The typedef comes first, its struct below it, and the member's bare reference below that.
      {"typedef struct node { struct node *next; } node_t;\n",
       {"TYPE node_t", "TYPE node_t.node < node_t", "TYPE node_t.node.node < node_t.node"}},
      {"typedef struct S S;\n", {"TYPE S", "TYPE S.S < S"}},
      // A bodiless struct names a type except as the type of a plain declaration's declarator.
      {"struct S;\nstruct S *p;\nvoid use(struct S *p) {}\n", {"TYPE S", "METHOD use", "TYPE use.S < use"}},
      {"struct S { int x; } s;\n", {"TYPE S"}},
      {"struct S *make(void) { return 0; }\n", {"METHOD make", "TYPE make.S < make"}},
      // Anonymous aggregates declare nothing, and C members never do.
      {"enum { A, B };\nenum color { RED };\n", {"TYPE color"}},
      {"struct ops { int (*open)(void); void close(void); };\n", {"TYPE ops"}},
      {"union u { int i; float f; };\n", {"TYPE u"}},
      // Only the first declarator counts.
      {"int f(void), g(void);\n", {"METHOD f"}},
      {"int a, f(void);\n", {}},
      // Parentheses and attributes never change the decision; calling-convention modifiers and
      // comments inside the parentheses are stepped over, so a function pointer stays a variable.
      {"int (f)(void);\n", {"METHOD f"}},
      {"void (__stdcall *fp)(void);\n", {}},
      {"void (/* callback */ *gp)(void);\n", {}},
      {"void (__cdecl *cb(int))(void);\n", {"METHOD cb"}},
      {"int (__stdcall f)(void);\n", {"METHOD f"}},
      // Local prototypes and structs in bodies nest under the function.
      {"void outer(void) {\n  int helper(int);\n  struct local { int v; };\n}\n",
       {"METHOD outer", "METHOD outer.helper < outer", "TYPE outer.local < outer"}},
      // Macros declare nothing.
      {"#define MAX(a, b) ((a) > (b) ? (a) : (b))\n#include <stdio.h>\n", {}},
      // A definition whose name is missing is lost; its body is walked in the enclosing context.
      {"int [& {\n  struct inner { int x; };\n}\n", {"TYPE inner"}},
      // A name is never a keyword: an unknown macro before a parenthesised declarator makes the
      // grammar read the type keyword as the declarator and the name as its parameter list, and the
      // name in parentheses is the one declared; a function pointer stays a variable.
      {"LUALIB_API int (luaL_loadstring) (lua_State *L, const char *s);\n", {"METHOD luaL_loadstring"}},
      {"LUA_API void  (lua_close) (lua_State *L);\ntypedef API int (name_t)(void);\n",
       {"METHOD lua_close", "TYPE name_t"}},
      // A typedef name in the keyword's place is the same shape: the parenthesised declarator before
      // the parameter list is the name, whatever the return type (Lua's headers declare every API
      // function this way).
      {"LUA_API size_t (lua_objlen) (lua_State *L, int idx);\n", {"METHOD lua_objlen"}},
      {"LUA_API lua_Number (lua_tonumber) (lua_State *L, int idx);\n"
       "LUA_API lua_Integer (lua_tointeger) (lua_State *L, int idx);\n"
       "LUA_API lua_CFunction (lua_tocfunction) (lua_State *L, int idx);\n"
       "LUA_API lua_Alloc (lua_getallocf) (lua_State *L, void **ud);\n",
       {"METHOD lua_tonumber", "METHOD lua_tointeger", "METHOD lua_tocfunction", "METHOD lua_getallocf"}},
      {"LUA_API const char *(lua_tolstring) (lua_State *L, int idx, size_t *len);\n"
       "LUA_API void *(lua_touserdata) (lua_State *L, int idx);\n"
       "LUA_API lua_State *(lua_newstate) (lua_Alloc f, void *ud);\n"
       "LUA_API const void *(lua_topointer) (lua_State *L, int idx);\n",
       {"METHOD lua_tolstring", "METHOD lua_touserdata", "METHOD lua_newstate", "METHOD lua_topointer"}},
      {"LUALIB_API lua_Number (luaL_checknumber) (lua_State *L, int numArg);\n"
       "LUALIB_API const char *(luaL_optlstring) (lua_State *L, int numArg, const char *def, size_t *l);\n",
       {"METHOD luaL_checknumber", "METHOD luaL_optlstring"}},
      // The same shape in a definition, and a typedef'd function type named in parentheses.
      {"LUA_API lua_Number (lua_version) (lua_State *L) { return 0; }\n"
       "typedef API lua_Number (reader_t)(void *ud);\n",
       {"METHOD lua_version", "TYPE reader_t"}},
      // Without a macro in front the typedef name is the return type and the name stays the name.
      {"size_t (lua_objlen) (lua_State *L, int idx);\nlua_Number f(lua_State *L);\n",
       {"METHOD lua_objlen", "METHOD f"}},
      {"extern JEMALLOC_EXPORT void (*hook)();\n", {}},
      {"API char (*name)(void);\n", {}},
      {"", {}},
  };
  testing::run_cases("c", "m.c", cases);
}

TEST(RuleC, FunctionSpans) {
  ParserPool pool;
  const std::string source = "int main(void) { return 0; }\n";
  ParsedSyntax r = extract_file("m.c", source, "c", {.pool = pool});
  ASSERT_EQ(r.state, "parsed");
  ASSERT_EQ(r.symbols.size(), 1u);
  EXPECT_EQ(r.symbols[0].declaration, (Span{0, 28, 0, 0, 0, 28}));
  EXPECT_EQ(r.symbols[0].selection, (Span{4, 8, 0, 4, 0, 8}));
}

}  // namespace
}  // namespace tavrin::syntax
