// What reaches the model of a whole file, with the real grammars and the real embedding model's
// tokenizer: every line with code lies in a chunk that holds it, and the windows of one cut
// neither nest nor repeat their predecessor's tail.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_model.h"
#include "tavrin/chunker/detail.h"
#include "tavrin/common/text.h"
#include "tavrin/embeddings/embeddings.h"

namespace tavrin::chunker {
namespace {

struct Fixture {
  const char* path;
  const char* language;
  std::string source;
};

std::string numbered(const std::string& indent, const std::string& line, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += indent + line + std::to_string(i) + "\n";
  return out;
}

// A compiler transform module in the shape of vue core's: exported arrow-function constants,
// typed and not, beside declared functions, constants, an enum and a default export.
std::string transform_module() {
  return "import { NodeTransform, TransformContext } from '../transform'\n"
         "import { isString, isSymbol } from '@vue/shared'\n"
         "\n"
         "const directiveImportMap = new WeakMap<DirectiveNode, symbol>()\n"
         "\n"
         "export const isFunctionType = (node: Node): node is Function => {\n"
         "  return /Function(?:Expression|Declaration)$|Method$/.test(node.type)\n"
         "}\n"
         "\n"
         "// generate a JavaScript AST for this element's codegen\n"
         "export const transformElement: NodeTransform = (node, context) => {\n"
         "  return function postTransformElement() {\n" +
         numbered("    ", "const vnodeProp = resolveProp(node, context, 'a rather long argument') + ", 40) +
         "  }\n"
         "}\n"
         "\n"
         "export function resolveComponentType(node, context, ssr = false) {\n"
         "  let { tag } = node\n"
         "  return isString(tag) ? tag : context.helper(tag)\n"
         "}\n"
         "\n"
         "export const enum PropsFlags { NONE = 0, CLASS = 1 }\n"
         "export const RESOLVE_DIRECTIVE = Symbol(__DEV__ ? `resolveDirective` : ``)\n"
         "\n"
         "export const trackSlotScopes: NodeTransform = (node, context) => {\n" +
         numbered("  ", "context.addIdentifiers(node.props) + ", 12) +
         "}\n"
         "\n"
         "const transformModel = function (dir, node, context) {\n"
         "  return { props: [createObjectProperty(dir.arg, dir.exp)] }\n"
         "}\n"
         "\n"
         "export default {\n"
         "  name: 'transform'\n"
         "}\n";
}

// A Python module with module-level code around a function and a class too large for one chunk.
std::string python_module() {
  std::string source =
      "\"\"\"Sessions and their storage.\"\"\"\n"
      "import os\n"
      "\n"
      "SECRET_KEY = os.environ.get('SECRET_KEY')\n"
      "\n"
      "def load(path):\n"
      "    return open(path).read()\n"
      "\n"
      "registry = {}\n"
      "\n"
      "@register\n"
      "class SessionStore:\n"
      "    \"\"\"Keeps sessions.\"\"\"\n"
      "    serializer = 'json'\n"
      "\n";
  for (int i = 0; i < 20; ++i) {
    source += "    def method_" + std::to_string(i) + "(self):\n";
    source += "        # a comment long enough to make the class larger than one chunk\n";
    source += "        return " + std::to_string(i) + "\n";
    source += "    field_" + std::to_string(i) + " = property(method_" + std::to_string(i) + ")\n";
  }
  source += "\nif __name__ == '__main__':\n    print(load(SECRET_KEY))\n";
  return source;
}

std::vector<Fixture> fixtures() {
  return {
      {"packages/compiler-core/src/transforms/transformElement.ts", "typescript", transform_module()},
      {"packages/compiler-core/src/transforms/transformElement.tsx", "tsx", transform_module()},
      {"src/sessions.py", "python", python_module()},
      {"cmd/main.go", "go",
       "package main\n\nimport \"fmt\"\n\nvar verbose = false\n\nfunc main() {\n\tfmt.Println(verbose)\n}\n"},
  };
}

// Every line holding more than white space lies in a chunk whose lines include it and whose text
// holds it.
void expect_every_line_held(const std::vector<Chunk>& chunks, const Fixture& f) {
  const std::vector<std::string> lines = text::splitlines(f.source);
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::string code = text::strip(lines[k]);
    if (code.empty()) continue;
    const auto line = static_cast<int64_t>(k) + 1;
    const bool held = std::any_of(chunks.begin(), chunks.end(), [&](const Chunk& c) {
      return c.start_line <= line && line <= c.end_line && c.content.find(code) != std::string::npos;
    });
    EXPECT_TRUE(held) << f.path << ": line " << line << " is in no chunk: " << lines[k];
  }
}

std::string code_of(const Chunk& chunk) { return chunk.content.substr(chunk.content.find("\n\n") + 2); }

// No chunk lies inside another by its lines, except a slice of a line that had to be cut, which
// shares that line's number with the rest of the line.
void expect_no_chunk_inside_another(const std::vector<Chunk>& chunks, const std::string& source,
                                    const std::string& what) {
  const std::vector<std::string> lines = text::splitlines(source);
  for (size_t a = 0; a < chunks.size(); ++a) {
    const Chunk& inner = chunks[a];
    const bool slice = inner.start_line == inner.end_line && code_of(inner) != lines.at(inner.start_line - 1);
    if (slice) continue;
    for (size_t b = 0; b < chunks.size(); ++b) {
      const Chunk& outer = chunks[b];
      EXPECT_FALSE(a != b && outer.start_line <= inner.start_line && inner.end_line <= outer.end_line)
          << what << ": chunk " << a << " (" << inner.start_line << "-" << inner.end_line << ") lies inside chunk "
          << b << " (" << outer.start_line << "-" << outer.end_line << ")";
    }
  }
}

TEST(Coverage, EveryLineWithCodeIsInAChunk) {
  syntax::ParserPool pool;
  for (const Fixture& f : fixtures()) {
    const std::vector<Chunk> chunks = chunk_file(f.path, f.source, "fh", f.language, {.pool = &pool});
    expect_every_line_held(chunks, f);
    expect_no_chunk_inside_another(chunks, f.source, f.path);
  }
}

TEST(Coverage, FunctionsBoundToNamesAreDefinitions) {
  struct Case {
    const char* what;
    const char* source;
    std::vector<std::pair<int64_t, int64_t>> lines;
    std::vector<std::optional<std::string>> symbols;
  };
  const std::vector<Case> cases = {
      {"an exported typed arrow function", "export const f: Fn = (a: number) => {\n  return a\n}\n", {{1, 3}}, {"f"}},
      {"a function expression", "const g = function (a) {\n  return a\n}\n", {{1, 3}}, {"g"}},
      {"a constant that is no function: whole-file windows", "export const x = 1\nlet y = x\n", {{1, 2}},
       {std::nullopt}},
      {"two names in one declaration: whole-file windows", "const a = () => 1, b = () => 2\n", {{1, 1}},
       {std::nullopt}},
  };
  syntax::ParserPool pool;
  for (const Case& c : cases) {
    for (const char* language : {"typescript", "tsx"}) {
      const std::vector<Chunk> chunks = chunk_file("m.ts", c.source, "fh", language, {.pool = &pool});
      std::vector<std::pair<int64_t, int64_t>> lines;
      std::vector<std::optional<std::string>> symbols;
      for (const Chunk& chunk : chunks) {
        lines.emplace_back(chunk.start_line, chunk.end_line);
        symbols.push_back(chunk.symbol_name);
      }
      EXPECT_EQ(lines, c.lines) << c.what << " (" << language << ")";
      EXPECT_EQ(symbols, c.symbols) << c.what << " (" << language << ")";
    }
  }
  // A large bound function keeps its name on every window.
  const Fixture module = fixtures()[0];
  const std::vector<Chunk> chunks = chunk_file(module.path, module.source, "fh", module.language, {.pool = &pool});
  const auto named = std::count_if(chunks.begin(), chunks.end(),
                                   [](const Chunk& c) { return c.symbol_name == "transformElement"; });
  EXPECT_GE(named, 2);

}

// The real model's tokenizer as the budget. Skips when the model or the runtime is absent.
class ModelBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TAVRIN_SEMANTIC) GTEST_SKIP() << "this build has no embedding runtime (TAVRIN_SEMANTIC is off)";
    const std::optional<std::filesystem::path> dir = tavrin::testing::test_model_dir();
    if (!dir) GTEST_SKIP() << tavrin::testing::test_model_missing_message();
    model_ = std::make_unique<embeddings::EmbeddingModel>(embeddings::ModelOptions{.model_name = dir->string()});
    budget_ = TokenBudget{.count = [this](std::string_view text) { return model_->count_tokens(text); },
                          .limit = model_->token_limit()};
  }
  std::vector<Chunk> chunk(const std::string& path, const std::string& source, const std::string& language) {
    return chunk_file(path, source, "fh", language, {.pool = &pool_, .budget = &budget_});
  }
  void expect_all_fit(const std::vector<Chunk>& chunks, const std::string& what) {
    for (const Chunk& c : chunks) {
      EXPECT_LE(model_->count_tokens(c.content), budget_.limit) << what << ": " << c.start_line << "-" << c.end_line;
    }
  }
  std::unique_ptr<embeddings::EmbeddingModel> model_;
  TokenBudget budget_;
  syntax::ParserPool pool_;
};

TEST_F(ModelBudget, EveryLineWithCodeIsInAChunkThatFits) {
  for (const Fixture& f : fixtures()) {
    const std::vector<Chunk> chunks = chunk(f.path, f.source, f.language);
    expect_every_line_held(chunks, f);
    expect_no_chunk_inside_another(chunks, f.source, f.path);
    expect_all_fit(chunks, f.path);
  }
}

TEST_F(ModelBudget, WindowsNeitherNestNorRepeatTheirPredecessorsTail) {
  // Ten short lines, then one line the model cannot read whole though it fits the characters of
  // one window: the short lines are one window and the long line is cut at code points.
  std::string long_line = "values = [";
  for (int i = 0; i < 450; ++i) long_line += std::to_string(i % 10) + ", ";
  long_line += "]";
  const std::string ten = numbered("", "step = ", 10) + long_line + "\n";
  std::vector<Chunk> chunks = chunk("ten.go", ten, "go");
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].start_line, 1);
  EXPECT_EQ(chunks[0].end_line, 10);
  std::string slices;
  for (size_t k = 1; k < chunks.size(); ++k) {
    EXPECT_EQ(chunks[k].start_line, 11);
    EXPECT_EQ(chunks[k].end_line, 11);
    slices += code_of(chunks[k]);
  }
  EXPECT_EQ(slices, long_line);
  expect_all_fit(chunks, "ten short lines");

  // Dense text: lines of 39 characters of one letter, each window as long as the model takes it.
  std::string dense;
  for (int i = 0; i < 600; ++i) dense += std::string(39, 'a') + "\n";
  chunks = chunk("dense.txt.go", dense, "go");
  expect_no_chunk_inside_another(chunks, dense, "dense text");
  expect_all_fit(chunks, "dense text");
  for (size_t k = 1; k < chunks.size(); ++k) {
    EXPECT_GT(chunks[k].start_line, chunks[k - 1].start_line);
    EXPECT_GT(chunks[k].end_line, chunks[k - 1].end_line);
    // Each window grew while it fitted: one more line would not have.
    if (chunks[k - 1].end_line - chunks[k - 1].start_line + 1 < 48) {
      const std::string grown = chunks[k - 1].content + "\n" + std::string(39, 'a');
      EXPECT_GT(model_->count_tokens(grown), budget_.limit) << "window " << k - 1;
    }
  }
  EXPECT_EQ(chunks.back().end_line, 600);
}

}  // namespace
}  // namespace tavrin::chunker
