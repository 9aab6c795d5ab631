// The declaration walk: extract_file outcomes, spans, wrappers, headers, qualification and
// syntax identifiers.
#include <gtest/gtest.h>

#include "tavrin/common/hash.h"
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/syntax.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax {
namespace {

using detail::Candidate;
using detail::RuleOutcome;

// (qualified name, kind, qualified name of the parent or "")
using Row = std::tuple<std::string, std::string, std::string>;

// Flattens symbols into comparable tuples in emission order. A symbol refers to its parent by
// identifier, so the parent's qualified name is found by scanning the same list. A parent
// identifier with no match records a test failure and leaves "" in the row; the remaining rows are
// still built.
std::vector<Row> rows(const std::vector<SyntaxSymbol>& symbols) {
  std::vector<Row> out;
  for (const auto& s : symbols) {
    std::string parent;
    if (s.parent_symbol) {
      for (const auto& p : symbols) {
        // Matches on the identifier because qualified names can repeat within one file.
        if (p.symbol == *s.parent_symbol) parent = p.qualified_name;
      }
      EXPECT_FALSE(parent.empty()) << "parent of " << s.qualified_name << " not emitted";
    }
    out.emplace_back(s.qualified_name, std::string(symbols::to_string(s.kind)), parent);
  }
  return out;
}

TEST(ExtractFile, OneClass) {
  ParserPool pool;
  const std::string source = "class C:\n    pass\n";
  ParsedSyntax r = extract_file("a.py", source, "python", {.pool = pool});
  const std::string file_hash = hash::sha256_hex(source);
  EXPECT_EQ(r.file_path, "a.py");
  EXPECT_EQ(r.file_hash, file_hash);
  EXPECT_EQ(r.language, "python");
  EXPECT_EQ(r.parser_identity, grammar_identity("python"));
  EXPECT_EQ(r.state, "parsed");
  EXPECT_FALSE(r.reason);
  ASSERT_TRUE(r.tree);
  ASSERT_EQ(r.symbols.size(), 1u);
  const SyntaxSymbol& c = r.symbols[0];
  // The identifier is "syntax:" plus the SHA-256 of a compact JSON array: path, file hash, start
  // and end byte of the selection, and kind. Here the selection is the C at bytes 6 to 7. Any
  // change to this layout changes every identifier.
  EXPECT_EQ(c.symbol, "syntax:" + hash::sha256_hex("[\"a.py\",\"" + file_hash + "\",6,7,\"TYPE\"]"));
  EXPECT_EQ(c.file_path, "a.py");
  EXPECT_EQ(c.name, "C");
  EXPECT_EQ(c.qualified_name, "C");
  EXPECT_EQ(c.kind, DescriptorKind::TYPE);
  EXPECT_FALSE(c.parent_symbol);
  EXPECT_EQ(c.selection, (Span{6, 7, 0, 6, 0, 7}));
  EXPECT_EQ(c.declaration, (Span{0, 17, 0, 0, 1, 8}));
}

TEST(ExtractFile, EmptyFile) {
  ParserPool pool;
  ParsedSyntax r = extract_file("empty.py", "", "python", {.pool = pool});
  // No content is still a successful parse: there is a tree and no reason, only the symbol list is
  // empty.
  EXPECT_EQ(r.state, "parsed");
  EXPECT_FALSE(r.reason);
  EXPECT_TRUE(r.symbols.empty());
  EXPECT_EQ(r.file_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(r.tree);
}

TEST(ExtractFile, InvalidUtf8FailsWithoutParsing) {
  ParserPool pool;
  // Positions in the messages are byte offsets. "x = 1\n" fills bytes 0 to 5, so the bad byte is
  // at 6; in the second case 14 bytes of code and "# " put it at 16. The last two hold the same
  // cut three-byte sequence at 5-6 and differ in what follows: a quote is an invalid continuation,
  // the end of the input is unexpected end of data.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x = 1\n\xff", "'utf-8' codec can't decode byte 0xff in position 6: invalid start byte"},
      {"def f(): pass\n# \xc3(", "'utf-8' codec can't decode byte 0xc3 in position 16: invalid continuation byte"},
      {"s = '\xe2\x82'", "'utf-8' codec can't decode bytes in position 5-6: invalid continuation byte"},
      {"s = '\xe2\x82", "'utf-8' codec can't decode bytes in position 5-6: unexpected end of data"},
  };
  for (const auto& [source, reason] : cases) {
    ParsedSyntax r = extract_file("bad.py", source, "python", {.pool = pool});
    EXPECT_EQ(r.state, "failed");
    EXPECT_EQ(r.reason, reason);
    // The hash is taken over the raw bytes, so a file that cannot be decoded still has one.
    EXPECT_EQ(r.file_hash, hash::sha256_hex(source));
    EXPECT_EQ(r.parser_identity, grammar_identity("python"));
    EXPECT_TRUE(r.symbols.empty());
    EXPECT_FALSE(r.tree);
  }
  // Decoding is checked before a parser is requested, so the pool stays empty after all four
  // failures.
  EXPECT_EQ(pool.parser_count(), 0u);
}

TEST(ExtractFile, UnknownLanguageRaisesWhateverTheBytes) {
  ParserPool pool;
  // These bytes would give a "failed" result in a known language. Throwing here shows that the
  // language is checked before the content.
  EXPECT_THROW(extract_file("a.cob", "\xff", "cobol", {.pool = pool}), ValueError);
  EXPECT_THROW(extract_file("a.cob", "x", "cobol", {.pool = pool}), ValueError);
}

TEST(ExtractFile, SyntaxErrorIsPartialAndKeepsDeclarations) {
  ParserPool pool;
  ParsedSyntax r = extract_file("p.py", "def ok():\n    pass\n\nclass (:\n\ndef later():\n    pass\n", "python",
                                {.pool = pool});
  EXPECT_EQ(r.state, "partial");
  EXPECT_EQ(r.reason, "grammar produced error or missing nodes");
  EXPECT_TRUE(r.tree);
  // Looks only for the two intact functions instead of comparing the full list, so the test does
  // not depend on what the grammar's error recovery makes of "class (:".
  std::vector<std::string> names;
  for (const auto& s : r.symbols) names.push_back(s.qualified_name);
  EXPECT_NE(std::find(names.begin(), names.end(), "ok"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "later"), names.end());
}

TEST(ExtractFile, DecoratorsWidenBytesButNotPoints) {
  ParserPool pool;
  const std::string source = "import x\n@first\n@second(1)\nclass C:\n    def m(self): pass\n";
  ParsedSyntax r = extract_file("d.py", source, "python", {.pool = pool});
  ASSERT_EQ(rows(r.symbols), (std::vector<Row>{{"C", "TYPE", ""}, {"C.m", "METHOD", "C"}}));
  const SyntaxSymbol& c = r.symbols[0];
  EXPECT_EQ(c.declaration.start_byte, 9);  // the first decorator
  EXPECT_EQ(c.declaration.end_byte, static_cast<int64_t>(source.size()) - 1);
  EXPECT_EQ(c.declaration.start_line, 3);  // the class line itself
  EXPECT_EQ(c.declaration.start_character, 0);
  EXPECT_EQ(c.selection, (Span{33, 34, 3, 6, 3, 7}));
  // The method's span is its own.
  EXPECT_EQ(r.symbols[1].declaration.start_line, 4);
  EXPECT_EQ(r.symbols[1].declaration.start_byte, static_cast<int64_t>(source.find("def")));
}

TEST(ExtractFile, ExportWidensBytesButNotPoints) {
  ParserPool pool;
  const std::string source = "export function f() {}\n";
  ParsedSyntax r = extract_file("e.js", source, "javascript", {.pool = pool});
  ASSERT_EQ(r.symbols.size(), 1u);
  // Byte 0 is the export keyword, but character 7 is where "function" begins. The end is 22 either
  // way, as both nodes close at the same brace.
  EXPECT_EQ(r.symbols[0].declaration, (Span{0, 22, 0, 7, 0, 22}));
  EXPECT_EQ(r.symbols[0].selection, (Span{16, 17, 0, 16, 0, 17}));

  // A pending export span reaches every declaration under it through pass-through nodes.
  const std::string ts = "let z = 0;\nexport const a = () => 1, b = () => 2;\n";
  ParsedSyntax t = extract_file("e.ts", ts, "typescript", {.pool = pool});
  // The two symbols are a and b. z holds a plain value and yields none, while a and b hold
  // functions.
  ASSERT_EQ(t.symbols.size(), 2u);
  for (const auto& s : t.symbols) {
    EXPECT_EQ(s.declaration.start_byte, 11) << s.name;
    EXPECT_EQ(s.declaration.end_byte, static_cast<int64_t>(ts.size()) - 1) << s.name;
  }
  // "export const " is 13 characters long, so a begins at 13 on its line although its bytes start
  // at 11, the export keyword.
  EXPECT_EQ(t.symbols[0].declaration.start_character, 13);  // the declarator's own point
  // The children of an emitted declaration start without the extension.
  ParsedSyntax n = extract_file("n.ts", "export function f() { function g() {} }\n", "typescript", {.pool = pool});
  ASSERT_EQ(rows(n.symbols), (std::vector<Row>{{"f", "METHOD", ""}, {"f.g", "METHOD", "f"}}));
  // Byte 22 is the inner "function" keyword. If the export span leaked into the children of f, g
  // would start at 0.
  EXPECT_EQ(n.symbols[1].declaration.start_byte, 22);
}

TEST(ExtractFile, NestingQualifiesAndParents) {
  ParserPool pool;
  ParsedSyntax r = extract_file(
      "n.py", "class C:\n    def m(self):\n        def inner():\n            pass\n\ndef top(): pass\n", "python",
      {.pool = pool});
  // A parent comes before its children, and top follows the whole subtree of C. Leaving a scope
  // restores the outer qualifier, so top carries neither a prefix nor a parent.
  EXPECT_EQ(rows(r.symbols), (std::vector<Row>{{"C", "TYPE", ""},
                                                {"C.m", "METHOD", "C"},
                                                {"C.m.inner", "METHOD", "C.m"},
                                                {"top", "METHOD", ""}}));
}

TEST(ExtractFile, GivenTreeIsWalkedAndReturned) {
  ParserPool parsing;
  const std::string source = "def f(): pass\n";
  TreePtr tree = parsing.parse("python", source);
  ParserPool unused;
  // With a tree supplied the pool must not be touched, hence the separate pool whose parser count
  // has to stay 0. The result holds the very same tree, not a copy.
  ParsedSyntax r = extract_file("t.py", source, "python", {.pool = unused, .tree = tree});
  EXPECT_EQ(r.tree, tree);
  EXPECT_EQ(unused.parser_count(), 0u);
  ASSERT_EQ(r.symbols.size(), 1u);
  EXPECT_EQ(r.symbols[0].name, "f");
}

TEST(ExtractFile, DeepTreesDoNotRecurse) {
  ParserPool pool;
  // Brackets nested 20000 deep make a tree at least that deep. A walk that called itself per level
  // could exhaust the stack here, so changes to the walk must keep its pending nodes on the heap.
  const int depth = 20000;
  const std::string source = "def f():\n    x = " + std::string(depth, '[') + std::string(depth, ']') + "\n";
  ParsedSyntax r = extract_file("deep.py", source, "python", {.pool = pool});
  ASSERT_EQ(r.symbols.size(), 1u);
  EXPECT_EQ(r.symbols[0].name, "f");
}

TEST(ExtractFile, IdentifiersAreStable) {
  ParserPool pool;
  const std::string source = "class A:\n    def b(self): pass\n";
  ParsedSyntax one = extract_file("s.py", source, "python", {.pool = pool});
  ParsedSyntax two = extract_file("s.py", source, "python", {.pool = pool});
  ASSERT_EQ(one.symbols.size(), 2u);
  EXPECT_EQ(one.symbols, two.symbols);
  // Changing any byte (here a trailing comment) changes every identifier.
  ParsedSyntax changed = extract_file("s.py", source + "# c\n", "python", {.pool = pool});
  ASSERT_EQ(changed.symbols.size(), 2u);
  // The comment is appended after both declarations, so their spans stay equal and only the file
  // hash inside the identifiers differs.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(changed.symbols[i].symbol, one.symbols[i].symbol);
    EXPECT_EQ(changed.symbols[i].declaration, one.symbols[i].declaration);
  }
  // The path is part of the identifier.
  EXPECT_NE(extract_file("t.py", source, "python", {.pool = pool}).symbols[0].symbol, one.symbols[0].symbol);
}

TEST(SyntaxId, PayloadEscaping) {
  // Only the byte offsets 3 and 5 reach the payload; the line and character fields do not take
  // part in the identifier.
  const Span sel{3, 5, 0, 3, 0, 5};
  EXPECT_EQ(syntax_id("a.py", "h", sel, DescriptorKind::METHOD),
            "syntax:" + hash::sha256_hex("[\"a.py\",\"h\",3,5,\"METHOD\"]"));
  EXPECT_NE(syntax_id("a.py", "h", sel, DescriptorKind::METHOD), syntax_id("a.py", "h", sel, DescriptorKind::TYPE));
  // Non-ASCII kept as UTF-8; quote, backslash and control characters escaped.
  EXPECT_EQ(syntax_id("d\xc3\xa9j\xc3\xa0/x.py", "h", sel, DescriptorKind::TYPE),
            "syntax:" + hash::sha256_hex("[\"d\xc3\xa9j\xc3\xa0/x.py\",\"h\",3,5,\"TYPE\"]"));
  EXPECT_EQ(syntax_id("a\"b\\c\td\x01.py", "h", sel, DescriptorKind::TYPE),
            "syntax:" + hash::sha256_hex("[\"a\\\"b\\\\c\\td\\u0001.py\",\"h\",3,5,\"TYPE\"]"));
}

// --- the walk driven by test rules ----------------------------------------------------------------

const std::string HEADER_SOURCE = "a\nb\nclass C:\n    d\n";

// Bare expression statements are headers named by their identifier; classes are types; every
// identifier elsewhere is a TERM (so visiting a header's children would show).
std::optional<RuleOutcome> header_rule(Node node, std::string_view) {
  // A line such as "a" parses to an expression statement whose first child is the identifier, so
  // child(0) supplies the name.
  if (node.type() == "expression_statement") {
    return detail::header(detail::candidate(node.child(0), DescriptorKind::NAMESPACE));
  }
  if (node.type() == "class_definition") return detail::simple(node, "name", DescriptorKind::TYPE);
  // No outcome means the node declares nothing, and the walk goes on into its children. That is
  // how it gets from the module node to the statements.
  return std::nullopt;
}

TEST(Walk, HeadersQualifyLaterSiblings) {
  ParserPool pool;
  TreePtr tree = pool.parse("python", HEADER_SOURCE);
  auto symbols =
      detail::walk_declarations_with(&header_rule, "python", tree->root_node(), HEADER_SOURCE, "h.py", "x");
  // A header stays in force for what follows in its scope, and headers stack: after a, the
  // statement b becomes a.b and is itself the qualifier of C. Inside the class body d is qualified
  // by the full a.b.C.
  EXPECT_EQ(rows(symbols), (std::vector<Row>{{"a", "NAMESPACE", ""},
                                              {"a.b", "NAMESPACE", "a"},
                                              {"a.b.C", "TYPE", "a.b"},
                                              {"a.b.C.d", "NAMESPACE", "a.b.C"}}));
}

std::optional<RuleOutcome> extension_rule(Node node, std::string_view) {
  // A context adds its prefix to names found below the node but emits no symbol for the node
  // itself.
  if (node.type() == "class_definition") return detail::context("Ext.");
  if (node.type() == "function_definition") {
    // Two candidates: only the first is emitted.
    RuleOutcome outcome;
    outcome.candidates.push_back(Candidate{node.child_by_field_name("name"), DescriptorKind::METHOD, "", std::nullopt});
    outcome.candidates.push_back(Candidate{node.child_by_field_name("name"), DescriptorKind::TYPE, "", std::nullopt});
    return outcome;
  }
  // The walk test on wrappers depends on this branch: if a decorated definition ever reached the
  // rule, a TERM would be tried for it.
  if (node.type() == "decorated_definition") return detail::simple(node, "definition", DescriptorKind::TERM);
  return std::nullopt;
}

TEST(Walk, ExtensionsAndFirstCandidateOnly) {
  ParserPool pool;
  const std::string source = "def top(): pass\nclass K:\n    def m(self): pass\n";
  TreePtr tree = pool.parse("python", source);
  auto symbols = detail::walk_declarations_with(&extension_rule, "python", tree->root_node(), source, "e.py", "x");
  // K has no row, and m takes the prefix without gaining a parent, since no symbol exists for it
  // to point to. The prefix ends with the class, and top, outside it, has none. A second row for
  // either function would mean that later candidates are emitted too.
  EXPECT_EQ(rows(symbols), (std::vector<Row>{{"top", "METHOD", ""}, {"Ext.m", "METHOD", ""}}));
}

TEST(Walk, WrappersNeverReachTheRule) {
  ParserPool pool;
  const std::string source = "@dec\ndef f(): pass\n";
  TreePtr tree = pool.parse("python", source);
  auto symbols = detail::walk_declarations_with(&extension_rule, "python", tree->root_node(), source, "w.py", "x");
  ASSERT_EQ(rows(symbols), (std::vector<Row>{{"f", "METHOD", ""}}));
  // The function is still widened to byte 0, the decorator, so the wrapper is handled by the walk
  // itself and not by the rule.
  EXPECT_EQ(symbols[0].declaration.start_byte, 0);
}

TEST(Walk, LanguageWithoutRulesVisitsEverything) {
  ParserPool pool;
  const std::string source = "class A { void m() {} }\n";
  TreePtr tree = pool.parse("java", source);
  // A null rule is accepted: the nodes are visited and nothing is emitted.
  EXPECT_TRUE(detail::walk_declarations_with(nullptr, "java", tree->root_node(), source, "A.java", "x").empty());
  // Every language has an entry in the dispatch table, in the grammar table's order.
  ASSERT_EQ(std::size(detail::DISPATCH), FACTORIES.size());
  // The two tables are compared index by index, so a language added to one must go to the same
  // position in the other, with a rule of its own.
  for (size_t i = 0; i < FACTORIES.size(); ++i) {
    EXPECT_EQ(detail::DISPATCH[i].language, FACTORIES[i].language);
    EXPECT_NE(detail::DISPATCH[i].rule, nullptr);
  }
}

TEST(Walk, PackageHeaderQualifiesLaterDeclarations) {
  ParserPool pool;
  const std::string source = "package a.b;\n\nimport x.Y;\n\nclass A { void m() {} }\nclass B {}\n";
  ParsedSyntax r = extract_file("A.java", source, "java", {.pool = pool});
  // The dotted package name is one namespace symbol, not two nested ones, and the import yields
  // nothing. B is a.b.B and not a.b.A.B: the scope of A ends with its body, while the package
  // header stays in force.
  EXPECT_EQ(rows(r.symbols), (std::vector<Row>{{"a.b", "NAMESPACE", ""},
                                                {"a.b.A", "TYPE", "a.b"},
                                                {"a.b.A.m", "METHOD", "a.b.A"},
                                                {"a.b.B", "TYPE", "a.b"}}));
  EXPECT_FALSE(r.symbols[0].parent_symbol);
}

// Every variable declarator is a header; functions are methods.
std::optional<RuleOutcome> declarator_header_rule(Node node, std::string_view) {
  if (node.type() == "variable_declarator") {
    return detail::header(detail::candidate(node.child_by_field_name("name"), DescriptorKind::NAMESPACE));
  }
  if (node.type() == "function_declaration") return detail::simple(node, "name", DescriptorKind::METHOD);
  return std::nullopt;
}

TEST(Walk, HeaderTakesThePendingExtensionAndStaysInItsFrame) {
  ParserPool pool;
  const std::string source = "export const a = 1, b = 2;\nfunction f() {}\n";
  TreePtr tree = pool.parse("typescript", source);
  auto symbols = detail::walk_declarations_with(&declarator_header_rule, "typescript", tree->root_node(), source,
                                                "h.ts", "x");
  // b follows the header a inside the same const statement and becomes a.b. The function is
  // outside that statement, so the header no longer applies and f stays unqualified.
  ASSERT_EQ(rows(symbols), (std::vector<Row>{{"a", "NAMESPACE", ""}, {"a.b", "NAMESPACE", "a"}, {"f", "METHOD", ""}}));
  for (size_t i = 0; i < 2; ++i) {
    // Both declarators take the span of the whole export statement, bytes 0 to 26, so the first
    // header does not use up the widening meant for its siblings. The newline is byte 26 and the
    // function starts at 27.
    EXPECT_EQ(symbols[i].declaration.start_byte, 0) << symbols[i].name;
    EXPECT_EQ(symbols[i].declaration.end_byte, 26) << symbols[i].name;
  }
  EXPECT_EQ(symbols[0].declaration.start_character, 13);
  EXPECT_EQ(symbols[2].declaration.start_byte, 27);
}

// Classes are headers; functions are methods.
std::optional<RuleOutcome> class_header_rule(Node node, std::string_view) {
  if (node.type() == "class_definition") {
    return detail::header(detail::candidate(node.child_by_field_name("name"), DescriptorKind::TYPE));
  }
  if (node.type() == "function_definition") return detail::simple(node, "name", DescriptorKind::METHOD);
  return std::nullopt;
}

TEST(Walk, UnwrappedHeadersAndScopesResumeWithTheirSiblings) {
  ParserPool pool;
  const std::string source =
      "@d\nclass A:\n    def hidden(self): pass\n@e\ndef f():\n    def g(): pass\nclass B: pass\n";
  TreePtr tree = pool.parse("python", source);
  auto symbols =
      detail::walk_declarations_with(&class_header_rule, "python", tree->root_node(), source, "u.py", "x");
  // The decorator around A is unwrapped, so the header acts among the statements of the module and
  // qualifies f and B; in the export test above it stayed inside the statement. The method hidden
  // is missing because the children of a header are not visited. After g the walk returns to the
  // scope of A, which gives A.B and not A.f.B.
  ASSERT_EQ(rows(symbols), (std::vector<Row>{{"A", "TYPE", ""},
                                              {"A.f", "METHOD", "A"},
                                              {"A.f.g", "METHOD", "A.f"},
                                              {"A.B", "TYPE", "A"}}));
  EXPECT_EQ(symbols[0].declaration.start_byte, 0);
  EXPECT_EQ(symbols[0].declaration.start_line, 1);
  EXPECT_EQ(symbols[1].declaration.start_byte, static_cast<int64_t>(source.find("@e")));
  // The decorator @e widens f alone; g, inside f, starts at its own def.
  EXPECT_EQ(symbols[2].declaration.start_byte, static_cast<int64_t>(source.find("def g")));
}

TEST(Walk, CppTemplatesAreUnwrapped) {
  ParserPool pool;
  const std::string source = "template <class T>\nclass A {\n  template <class U> void m(U u);\n};\n";
  ParsedSyntax r = extract_file("a.hpp", source, "cpp", {.pool = pool});
  ASSERT_EQ(rows(r.symbols), (std::vector<Row>{{"A", "TYPE", ""}, {"A.m", "METHOD", "A"}}));
  EXPECT_EQ(r.symbols[0].declaration, (Span{0, 65, 1, 0, 3, 1}));
  EXPECT_EQ(r.symbols[1].declaration.start_byte, static_cast<int64_t>(source.find("template <class U>")));
  EXPECT_EQ(r.symbols[1].declaration.start_line, 2);
  // Two spaces and the 19 characters of "template <class U> " put the inner declaration at
  // character 21, whereas its bytes start at the template keyword.
  EXPECT_EQ(r.symbols[1].declaration.start_character, 21);
}

TEST(Toolkit, Helpers) {
  ParserPool pool;
  const std::string source = "def f(a, b):\n    return a\n";
  TreePtr tree = pool.parse("python", source);
  Node fn = tree->root_node().child(0);
  ASSERT_EQ(fn.type(), "function_definition");
  EXPECT_TRUE(detail::is_valid_identifier(fn.child_by_field_name("name")));
  // A default Node stands for "no such child". The helpers accept it and candidate gives an empty
  // result, so a rule can pass on a field lookup without testing it first.
  EXPECT_FALSE(detail::is_valid_identifier(Node()));
  EXPECT_FALSE(detail::candidate(Node(), DescriptorKind::TYPE));
  EXPECT_EQ(detail::text(source, fn.child_by_field_name("name")), "f");
  EXPECT_EQ(detail::child_of_type(fn, {"parameters", "block"}).type(), "parameters");
  EXPECT_FALSE(detail::child_of_type(fn, {"class_definition"}));
  Node params = fn.child_by_field_name("parameters");
  // A field that the node does not have gives an empty list, not a list with a null node in it.
  EXPECT_TRUE(detail::field_children(params, "name").empty());
  auto names = detail::field_children(fn, "name");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(detail::text(source, names[0]), "f");
  EXPECT_EQ(fn.children().size(), fn.child_count());

  // Missing and ERROR nodes are not identifiers.
  TreePtr broken = pool.parse("python", "class :\n    pass\n");
  bool saw_invalid = false;
  std::vector<Node> todo{broken->root_node()};
  // Visits the whole tree with an explicit stack. The order is irrelevant, because each missing or
  // ERROR node is checked on its own.
  while (!todo.empty()) {
    Node n = todo.back();
    todo.pop_back();
    if (n.is_missing() || n.type() == "ERROR") {
      EXPECT_FALSE(detail::is_valid_identifier(n));
      saw_invalid = true;
    }
    for (Node c : n.children()) todo.push_back(c);
  }
  // Without this the loop would pass vacuously if the parser recovered from the nameless class
  // without leaving such a node.
  EXPECT_TRUE(saw_invalid);
}

}  // namespace
}  // namespace tavrin::syntax
