// Chunking at definition boundaries with the real grammars: top-level definitions, classes split
// per member, oversized definitions as windows, shared parse trees, and missing grammars.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrin/chunker/detail.h"
#include "tavrin/common/hash.h"
#include "tavrin/common/text.h"

namespace tavrin::chunker {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Shape {
  int64_t start_line;
  int64_t end_line;
  std::optional<std::string> symbol;
  std::optional<std::string> parent;
  bool operator==(const Shape&) const = default;
};

void PrintTo(const Shape& s, std::ostream* os) {
  *os << "{" << s.start_line << "-" << s.end_line << " " << s.symbol.value_or("<none>") << " in "
      << s.parent.value_or("<none>") << "}";
}

std::vector<Shape> shapes(const std::vector<Chunk>& chunks) {
  std::vector<Shape> out;
  for (const Chunk& c : chunks) out.push_back({c.start_line, c.end_line, c.symbol_name, c.parent_name});
  return out;
}

std::string repeat_lines(const std::string& indent, const std::string& line, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += indent + line + std::to_string(i) + "\n";
  return out;
}

// The worked example: a decorated class longer than one chunk, beside a small function.
std::string store_source() {
  std::string source =
      "import os\n"
      "\n"
      "def small():\n"
      "    return 1\n"
      "\n"
      "@dataclass\n"
      "class Store:\n"
      "    kind = \"store\"\n"
      "\n"
      "    def load(self):\n"
      "        def visit(node):\n"
      "            return node\n"
      "        return visit(self)\n"
      "\n"
      "    @property\n"
      "    def size(self):\n"
      "        return 0\n";
  for (int i = 0; i < 21; ++i) {  // lines 18 to 80
    const std::string n = std::to_string(10 + i);
    source += "    def method_" + n + "(self):\n";
    source += "        # a comment long enough to make the class larger than one chunk\n";
    source += "        return " + n + "\n";
  }
  return source;
}

TEST(ChunkFile, WorkedExampleSplitsTheClassPerMember) {
  const std::string source = store_source();
  syntax::ParserPool pool;
  syntax::TreePtr tree = pool.parse("python", source);
  const syntax::Node decorated = tree->root_node().child(2);
  ASSERT_EQ(decorated.type(), "decorated_definition");
  ASSERT_GT(detail::tokens(syntax::slice_text(source, decorated.start_byte(), decorated.end_byte())),
            detail::EFFECTIVE_MAX_TOKENS);

  // Before the merge pass: each member once, whole, under its own name (the decorated `size`
  // with its decorator; `visit` only inside `load`).
  const syntax::Node store = decorated.child(decorated.child_count() - 1);
  std::vector<Shape> expected = {{10, 13, "load", "Store"}, {15, 17, "size", "Store"}};
  for (int i = 0; i < 21; ++i) expected.push_back({18 + 3 * i, 20 + 3 * i, "method_" + std::to_string(10 + i), "Store"});
  EXPECT_EQ(shapes(detail::split_class(store, source, "app/store.py", "python", "fh")), expected);

  const std::vector<Chunk> chunks = chunk_file("app/store.py", source, "fh", "python", {.pool = &pool});
  ASSERT_GE(chunks.size(), 3u);
  // After merging: the import's window absorbs `small`; the class's own lines (decorator, class
  // line, attribute) are a window named and headed by the class that absorbs `load`, `size` and
  // the further methods.
  EXPECT_EQ(shapes({chunks.begin(), chunks.begin() + 1}), (std::vector<Shape>{{1, 4, "small", std::nullopt}}));
  EXPECT_EQ(chunks[0].content, "# file: app/store.py\n\nimport os\n\ndef small():\n    return 1");
  EXPECT_EQ(chunks[0].content_hash, hash::sha256_hex(chunks[0].content));
  EXPECT_EQ(chunks[1].start_line, 6);
  EXPECT_EQ(chunks[1].symbol_name, "Store");
  EXPECT_TRUE(text::startswith(chunks[1].content,
                               "# file: app/store.py\n# in class: Store\n\n@dataclass\nclass Store:\n"
                               "    kind = \"store\"\n\ndef load(self):\n        def visit(node):\n"
                               "            return node\n        return visit(self)\n\n@property\n    def size(self):\n"
                               "        return 0\n\ndef method_10(self):\n"));
  for (size_t k = 0; k < chunks.size(); ++k) {
    for (size_t other = 0; other < chunks.size(); ++other) {
      if (other == k) continue;
      EXPECT_FALSE(chunks[other].start_line <= chunks[k].start_line && chunks[k].end_line <= chunks[other].end_line)
          << "chunk " << k << " lies inside chunk " << other;
    }
  }
  for (size_t k = 1; k < chunks.size(); ++k) {
    EXPECT_EQ(chunks[k].parent_name, "Store");
    EXPECT_TRUE(text::startswith(chunks[k].content, "# file: app/store.py\n# in class: Store\n\n"));
  }
  for (const Chunk& c : chunks) {
    EXPECT_EQ(c.content_hash, hash::sha256_hex(c.content));
    EXPECT_EQ(c.file_hash, "fh");
    EXPECT_EQ(c.language, "python");
  }
  EXPECT_EQ(chunks.back().end_line, 80);
}

TEST(ChunkFile, LanguagesWithoutDefinitionRulesGetWholeFileWindows) {
  syntax::ParserPool pool;
  syntax::TreePtr python_tree = pool.parse("python", "def f():\n    pass\n");
  const std::string go = "package main\n\nfunc main() {\n}\n";
  for (const std::string language : {"go", "rust", ""}) {
    syntax::ParserPool untouched;
    const std::vector<Chunk> chunks =
        chunk_file("cmd/main.go", go, "fh", language, {.tree = python_tree.get(), .tree_source = go, .pool = &untouched});
    ASSERT_EQ(chunks.size(), 1u) << language;
    EXPECT_EQ(chunks[0].content, "# file: cmd/main.go\n\n" + go.substr(0, go.size() - 1));
    EXPECT_EQ(shapes(chunks), (std::vector<Shape>{{1, 4, std::nullopt, std::nullopt}}));
    EXPECT_EQ(untouched.parser_count(), 0u) << language;
  }
  EXPECT_FALSE(has_definition_rules("go"));
  EXPECT_TRUE(has_definition_rules("tsx"));
}

// Cases of one file each, compared by the chunks' shapes after merging and headers.
TEST(ChunkFile, TopLevelDefinitions) {
  struct Case {
    const char* what;
    std::string language;
    std::string source;
    std::vector<Shape> expected;
  };
  const std::vector<Case> cases = {
      {"an empty Python file", "python", "", {}},
      {"only module-level statements: whole-file windows",
       "python",
       "import os\nx = 1\nprint(x)\n",
       {{1, 3, std::nullopt, std::nullopt}}},
      {"a function beside module-level code: the code around it is windowed, small neighbours merged",
       "python",
       "import os\n\ndef f():\n    return 1\n\nprint(f())\n",
       {{1, 6, "f", std::nullopt}}},
      {"TypeScript whose functions are all exported: definitions, not windows",
       "typescript",
       "const x = 1;\nexport function a() { return 1; }\nexport function b() { return 2; }\n",
       {{1, 3, "a", std::nullopt}}},
      {"TypeScript with one unexported function beside exported ones: all of them",
       "typescript",
       "export function a() { return 1; }\nfunction b() { return 2; }\n",
       {{1, 2, "a", std::nullopt}}},
      {"a small class is one chunk with its name and no parent, whatever its members",
       "python",
       "@decorate\nclass K:\n    def a(self):\n        return 1\n    def b(self):\n        return 2\n",
       {{1, 6, "K", std::nullopt}}},
      {"a decorated class too large only with its decorators: the class text, the decorators windowed",
       "python",
       "@decorate('" + std::string(1000, 'a') + "')\n@decorate('" + std::string(1000, 'b') +
           "')\nclass K:\n    x = 1\n",
       {{1, 1, "K", std::nullopt}, {2, 4, "K", std::nullopt}}},
      {"syntax errors: definitions the root still has, the rest windowed",
       "python",
       "def ok():\n    return 1\n\n)))( broken ((\n",
       {{1, 4, "ok", std::nullopt}}},
  };
  syntax::ParserPool pool;
  for (const Case& c : cases) {
    EXPECT_EQ(shapes(chunk_file("src/x", c.source, "fh", c.language, {.pool = &pool})), c.expected) << c.what;
  }
}

TEST(ChunkFile, ExportedDeclarationsAreChunkedWithTheirExportText) {
  // A module like a reactivity package's ref.ts: public functions and classes exported, helpers
  // not. Every exported declaration lies inside a chunk whose text holds it with its `export`.
  std::string filler;
  for (int i = 0; i < 30; ++i) filler += "  const step" + std::to_string(i) + " = track(target, 'value', key);\n";
  const std::string source = "import { track } from './dep'\n"
                             "\n"
                             "export function ref(value) {\n" + filler + "  return createRef(value, false)\n}\n"
                             "\n"
                             "function createRef(raw, shallow) {\n" + filler + "  return new RefImpl(raw, shallow)\n}\n"
                             "\n"
                             "export function unref(r) {\n  return isRef(r) ? r.value : r\n}\n"
                             "\n"
                             "export default class RefImpl {\n  constructor(value) {\n    this._value = value\n  }\n}\n"
                             "\n"
                             "export class CustomRefImpl {\n  get value() {\n    return this._get()\n  }\n}\n";
  syntax::ParserPool pool;
  for (const std::string language : {"typescript", "tsx"}) {
    const std::vector<Chunk> chunks = chunk_file("ref.ts", source, "fh", language, {.pool = &pool});
    const std::vector<std::string> lines = text::splitlines(source);
    for (size_t k = 0; k < lines.size(); ++k) {
      if (!text::startswith(lines[k], "export ")) continue;
      const int64_t line = static_cast<int64_t>(k) + 1;
      const bool held = std::any_of(chunks.begin(), chunks.end(), [&](const Chunk& c) {
        return c.start_line <= line && line <= c.end_line && c.content.find(lines[k]) != std::string::npos;
      });
      EXPECT_TRUE(held) << language << ": " << lines[k];
    }
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().symbol_name, "ref") << language;
  }
}

// The windows that a definition's text gives from its first line, with a symbol and a parent.
std::vector<Shape> windows_of(const std::string& text, int64_t first_line, std::optional<std::string> symbol,
                              std::optional<std::string> parent) {
  std::vector<Shape> out;
  for (const detail::Window& w : detail::window_lines(text::splitline_views(text), first_line)) {
    out.push_back({w.start_line, w.end_line, symbol, parent});
  }
  return out;
}

TEST(ChunkFile, OversizedDefinitionsBecomeWindows) {
  const std::string body = repeat_lines("    ", "value = 'some text to fill the function body' # ", 60);
  syntax::ParserPool pool;

  // A decorated function: the first window starts on the decorator's line.
  const std::string function = "@decorate\ndef big():\n" + body;
  const std::vector<Shape> function_windows = windows_of(function, 1, "big", std::nullopt);
  ASSERT_GT(function_windows.size(), 1u);
  EXPECT_EQ(shapes(chunk_file("f.py", function, "fh", "python", {.pool = &pool})), function_windows);

  // An oversized method of an oversized class: the method's name, the class as parent.
  std::string method = "def big(self):\n";
  for (const std::string& line : text::splitlines(body)) method += "    " + line + "\n";
  method.pop_back();
  const std::string klass = "class K:\n    " + method + "\n";
  // The class line is a window of the class that absorbs the method's first window.
  const std::vector<Chunk> chunks = chunk_file("k.py", klass, "fh", "python", {.pool = &pool});
  std::vector<Shape> method_windows = windows_of(method, 2, "big", "K");
  method_windows[0].start_line = 1;
  method_windows[0].symbol = "K";
  EXPECT_EQ(shapes(chunks), method_windows);
  EXPECT_TRUE(
      text::startswith(chunks[0].content, "# file: k.py\n# in class: K\n\nclass K:\n\ndef big(self):\n        value"));

  // An oversized interface without a collected member type: windows named by the interface.
  std::string interface = "interface Limits {\n";
  for (int i = 0; i < 80; ++i) interface += "    int LIMIT_OF_SOMETHING_QUITE_LONG_" + std::to_string(i) + " = 1;\n";
  interface += "}";
  const std::vector<Chunk> java = chunk_file("L.java", interface + "\n", "fh", "java", {.pool = &pool});
  EXPECT_EQ(shapes(java), windows_of(interface, 1, "Limits", "Limits"));
  for (const Chunk& chunk : java) EXPECT_TRUE(text::startswith(chunk.content, "# file: L.java\n# in class: Limits\n\n"));
}

TEST(ChunkFile, BudgetBoundaryIs1923CodePoints) {
  const std::string prefix = "def f():\n    return '";
  for (const size_t length : {size_t{1923}, size_t{1924}}) {
    const std::string text = prefix + std::string(length - prefix.size() - 1, 'a') + "'";
    ASSERT_EQ(text::codepoint_length(text), length);
    const std::vector<Chunk> chunks = chunk_file("f.py", text + "\n", "fh", "python");
    ASSERT_EQ(chunks.size(), 1u) << length;
    if (length == 1923) {
      EXPECT_EQ(chunks[0].content, "# file: f.py\n\n" + text);
    } else {
      // Oversized: cut into the windows "def f():" and the return line, which the merge pass
      // joins again with a blank line between them.
      EXPECT_EQ(chunks[0].content, "# file: f.py\n\ndef f():\n\n" + text.substr(9));
    }
    EXPECT_EQ(chunks[0].symbol_name, "f");
  }
}

TEST(ChunkFile, SplitClassEdgeCases) {
  syntax::ParserPool pool;
  // A decorated method is one chunk with its decorator; a nested function is part of its
  // method only; a nested class is not a chunk, but its members are, with the outer class as parent.
  const std::string source = "class Outer:\n"
                             "    @staticmethod\n"
                             "    def a():\n"
                             "        def helper():\n"
                             "            pass\n"
                             "    class Inner:\n"
                             "        def b(self):\n"
                             "            pass\n";
  syntax::TreePtr tree = pool.parse("python", source);
  const syntax::Node outer = tree->root_node().child(0);
  EXPECT_EQ(shapes(detail::split_class(outer, source, "x.py", "python", "fh")),
            (std::vector<Shape>{{2, 5, "a", "Outer"}, {7, 8, "b", "Outer"}}));
  // Merged, the run keeps the name of the method it starts with.
  const std::vector<Chunk> merged = detail::merge_small(detail::split_class(outer, source, "x.py", "python", "fh"));
  EXPECT_EQ(shapes(merged), (std::vector<Shape>{{2, 8, "a", "Outer"}}));
}

TEST(ChunkFile, FormFeedInsideADefinitionCountsAsALine) {
  std::string body = repeat_lines("    ", "value = 'some text to fill the function body' # ", 60);
  body.replace(body.find("some"), 4, "so\fme");  // inside a string: the parse is unchanged
  const std::string source = "def big():\n" + body;
  syntax::ParserPool pool;
  syntax::TreePtr tree = pool.parse("python", source);
  EXPECT_EQ(detail::end_line(tree->root_node().child(0)), 61);
  const std::vector<Chunk> chunks = chunk_file("f.py", source, "fh", "python", {.pool = &pool});
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().end_line, 62);  // the windows count the form feed as a line break
}

TEST(NodeHelpers, EndLineAndNodeName) {
  syntax::ParserPool pool;
  const std::string source = "@decorate\ndef inner():\n    return 1\nx = 1\n";
  syntax::TreePtr tree = pool.parse("python", source);
  const syntax::Node root = tree->root_node();
  EXPECT_EQ(root.end_point(), (syntax::Point{4, 0}));
  EXPECT_EQ(detail::end_line(root), 4);  // ends at column 0 of row 4
  const syntax::Node assignment = root.child(1);
  EXPECT_EQ(assignment.end_point(), (syntax::Point{3, 5}));
  EXPECT_EQ(detail::end_line(assignment), 4);  // ends at column 5 of row 3
  EXPECT_EQ(detail::node_name(root.child(0), source), "inner");
  EXPECT_EQ(detail::node_name(assignment, source), std::nullopt);

  const std::vector<syntax::Node> all = detail::walk(root);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], root.child(0));
  EXPECT_EQ(all[1].type(), "decorator");
  EXPECT_EQ(all.back().type(), "integer");
}

TEST(ChunkFile, SharedTreeIsUsedOnlyForTheBytesItWasParsedFrom) {
  syntax::ParserPool pool;
  const std::string source = "def f():\n    return 1\n\ndef g():\n    return 2\n";
  syntax::TreePtr tree = pool.parse("python", source);
  syntax::ParserPool unused;
  const std::vector<Chunk> shared =
      chunk_file("a.py", source, "fh", "python", {.tree = tree.get(), .tree_source = source, .pool = &unused});
  EXPECT_EQ(unused.parser_count(), 0u);
  EXPECT_EQ(shared, chunk_file("a.py", source, "fh", "python"));

  // The tree of bytes that are not UTF-8 does not fit their decoded text (one byte became three).
  const std::string bytes = "def f():\n    return '\xff'\n\ndef g():\n    return 2\n";
  syntax::TreePtr bytes_tree = pool.parse("python", bytes);
  const std::string decoded = text::decode_utf8_replace(bytes);
  syntax::ParserPool reparses;
  const std::vector<Chunk> chunks =
      chunk_file("a.py", decoded, "fh", "python", {.tree = bytes_tree.get(), .tree_source = bytes, .pool = &reparses});
  EXPECT_EQ(reparses.parser_count(), 1u);
  ASSERT_EQ(chunks.size(), 1u);  // both small functions merged
  EXPECT_EQ(chunks[0].content, "# file: a.py\n\ndef f():\n    return '\uFFFD'\n\ndef g():\n    return 2");
  // Given the raw bytes themselves, the text is decoded first in the same way.
  EXPECT_EQ(chunk_file("a.py", bytes, "fh", "python"), chunks);
}

class MissingKotlin : public syntax::GrammarRegistry {
 public:
  std::string installed_version(std::string_view distribution) const override {
    if (distribution == "tree-sitter-kotlin") throw syntax::PackageNotFoundError(std::string(distribution));
    return syntax::static_registry()->installed_version(distribution);
  }
  void load_runtime() const override { syntax::static_registry()->load_runtime(); }
  syntax::LanguageFunction find_factory(std::string_view module, std::string_view factory) const override {
    return syntax::static_registry()->find_factory(module, factory);
  }
};

TEST(ChunkFile, MissingGrammarRaisesInsteadOfDegrading) {
  syntax::ParserPool pool(std::make_shared<MissingKotlin>());
  EXPECT_THROW(chunk_file("a.kt", "fun main() {}\n", "fh", "kotlin", {.pool = &pool}), syntax::SyntaxDependencyError);
  // Languages without definition rules never reach the parser.
  EXPECT_EQ(chunk_file("a.go", "package a\n", "fh", "go", {.pool = &pool}).size(), 1u);
}

}  // namespace
}  // namespace tavrin::chunker
