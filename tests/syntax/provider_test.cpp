// Grammar provider: suffix table, grammar selection, identity, parser pool and its failure paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>

#include "tavrin/common/hash.h"
#include "tavrin/syntax/syntax.h"

namespace tavrin::syntax {
namespace {

using ::testing::HasSubstr;

// The names are in alphabetical order, unlike FACTORIES, which has its own order. The
// unknown-language test compares the whole error text with this list, so a new language must be
// inserted at its sorted place: "tsx" comes before "typescript".
const char* const ALL_NAMES =
    "bash, c, cpp, csharp, go, java, javascript, kotlin, php, python, ruby, rust, scala, sql, swift, tsx, "
    "typescript";

// A registry in front of the compiled-in one whose answers a test can change.
class FakeRegistry : public GrammarRegistry {
 public:
  // With these defaults the fake answers like the static registry, so a test sets just the fields
  // for the failure it wants.
  bool runtime_loads = true;
  std::set<std::string> missing;            // distributions reported as not installed
  std::map<std::string, std::string> versions;  // version overrides
  std::set<std::string> broken_modules;     // modules that fail to load
  bool factory_returns_null = false;
  // Mutable because find_factory is const. The count goes up before any failure is thrown, so
  // failed lookups are included.
  mutable int factory_lookups = 0;

  // The missing set is checked before the overrides, so a distribution listed in both is reported
  // as not installed. A name in neither gets the compiled-in version text.
  std::string installed_version(std::string_view distribution) const override {
    std::string d(distribution);
    if (missing.count(d)) throw PackageNotFoundError(d);
    if (auto it = versions.find(d); it != versions.end()) return it->second;
    return static_registry()->installed_version(distribution);
  }
  void load_runtime() const override {
    if (!runtime_loads) throw GrammarLoadFailure(GrammarLoadFailure::Kind::load, "no runtime library");
  }
  LanguageFunction find_factory(std::string_view module, std::string_view factory) const override {
    ++factory_lookups;
    if (broken_modules.count(std::string(module))) {
      throw GrammarLoadFailure(GrammarLoadFailure::Kind::load, "cannot open shared object file");
    }
    // Here the lookup itself succeeds and the null appears when the returned function is called,
    // which is a different failure path from a module that cannot be loaded. The cast gives the
    // lambda the return type const TSLanguage* instead of nullptr_t.
    if (factory_returns_null) return [] { return static_cast<const TSLanguage*>(nullptr); };
    return static_registry()->find_factory(module, factory);
  }
};

TEST(LanguageForPath, SuffixTable) {
  // The text from the last dot of the file name decides: "src/app.test.ts" counts as ".ts" and
  // "archive.tar.gz" as ".gz", which has no entry. A dot in a directory name gives no language, as
  // in "a.b/Makefile". A name that is nothing but a suffix, such as ".py", still matches.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"src/app.test.ts", "typescript"},
      {"types/index.d.ts", "typescript"},
      {"lib/x.hpp", "cpp"},
      {"include/x.h", "c"},
      {"main.PY", std::nullopt},
      {"Makefile", std::nullopt},
      {"a.b/Makefile", std::nullopt},
      {"archive.tar.gz", std::nullopt},
      {"name.", std::nullopt},
      {"a.b\\file", std::nullopt},
      {".py", "python"},
      {"deep/dir/.py", "python"},
      {".bashrc", std::nullopt},
      {"x.jsx", "javascript"},
      {"x.mjs", "javascript"},
      {"x.cjs", "javascript"},
      {"x.mts", "typescript"},
      {"x.cts", "typescript"},
      {"x.tsx", "tsx"},
      {"x.kts", "kotlin"},
      {"x.cc", "cpp"},
      {"x.hh", "cpp"},
      {"x.cs", "csharp"},
      {"x.sc", "scala"},
      {"x.bash", "bash"},
      {"x.sql", "sql"},
      {"win\\dir\\x.go", "go"},
      {"", std::nullopt},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(language_for_path(path), want) << path;
  }
}

TEST(LanguageForPath, WholeTable) {
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {".py", "python"},      {".js", "javascript"}, {".jsx", "javascript"}, {".mjs", "javascript"},
      {".cjs", "javascript"}, {".ts", "typescript"}, {".mts", "typescript"}, {".cts", "typescript"},
      {".tsx", "tsx"},        {".java", "java"},     {".kt", "kotlin"},      {".kts", "kotlin"},
      {".swift", "swift"},    {".go", "go"},         {".rb", "ruby"},        {".rs", "rust"},
      {".c", "c"},            {".h", "c"},           {".cpp", "cpp"},        {".cc", "cpp"},
      {".cxx", "cpp"},        {".hpp", "cpp"},       {".hh", "cpp"},         {".hxx", "cpp"},
      {".cs", "csharp"},      {".php", "php"},       {".scala", "scala"},    {".sc", "scala"},
      {".sh", "bash"},        {".bash", "bash"},     {".sql", "sql"},
  };
  // Equal sizes plus a successful lookup of each distinct suffix below mean that
  // LANGUAGE_EXTENSIONS has neither extra nor duplicate entries. A suffix added there must be
  // added to this table too.
  ASSERT_EQ(LANGUAGE_EXTENSIONS.size(), table.size());
  std::map<std::string_view, std::string_view> have(LANGUAGE_EXTENSIONS.begin(), LANGUAGE_EXTENSIONS.end());
  for (const auto& [suffix, language] : table) {
    // Indexing inserts an empty value for an absent suffix, so a missing entry shows up as a
    // mismatch with "" and the loop goes on.
    EXPECT_EQ(have[suffix], language) << suffix;
    EXPECT_EQ(language_for_path("dir/file" + std::string(suffix)), std::string(language)) << suffix;
    // Case counts: an upper-case suffix is not in the table.
    std::string upper(suffix);
    // std::toupper is undefined for negative values other than EOF, hence the detour through
    // unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(language_for_path("file" + upper), std::nullopt) << upper;
  }
}

TEST(LanguageForPath, EveryLanguageHasASuffix) {
  std::set<std::string_view> covered;
  for (const auto& [ext, language] : LANGUAGE_EXTENSIONS) covered.insert(language);
  std::vector<std::string_view> order;
  for (const auto& entry : FACTORIES) {
    order.push_back(entry.language);
    EXPECT_TRUE(covered.count(entry.language)) << entry.language;
  }
  // The order of FACTORIES is checked as well as its contents, so moving an entry fails here even
  // when no language is lost.
  EXPECT_EQ(order, (std::vector<std::string_view>{"python", "javascript", "typescript", "tsx", "java", "kotlin",
                                                  "swift", "go", "ruby", "rust", "c", "cpp", "csharp", "php",
                                                  "scala", "bash", "sql"}));
}

TEST(Selection, UnknownLanguageIsAValueErrorListingAllNames) {
  const std::string want = std::string("no grammar selection for language 'cobol'; expected one of: ") + ALL_NAMES;
  ParserPool pool;
  // Round 0 asks for an identity and round 1 parses. Both entry points must reject the name with
  // the same text.
  for (int op = 0; op < 2; ++op) {
    try {
      if (op == 0) grammar_identity("cobol");
      else pool.parse("cobol", "x");
      FAIL() << "no error";
    } catch (const SyntaxDependencyError&) {
      // Handlers are tried from top to bottom. With this one first, a SyntaxDependencyError fails
      // the test even if the ValueError handler could also catch it.
      FAIL() << "wrapped in SyntaxDependencyError";
    } catch (const ValueError& e) {
      // This compares contents because want is a std::string. Where both sides are C strings, the
      // tests use EXPECT_STREQ, since EXPECT_EQ would compare the pointers.
      EXPECT_EQ(e.what(), want);
      // The error is raised directly, not as a wrapper around another exception.
      EXPECT_FALSE(e.cause());
    }
  }
  // The rejected parse must not leave an entry in the pool.
  EXPECT_EQ(pool.parser_count(), 0u);
  // The name is quoted as a literal.
  try {
    grammar_identity("it's");
    FAIL();
  } catch (const ValueError& e) {
    // A name containing a single quote is put in double quotes, as Python's repr does, while
    // 'cobol' above gets single quotes.
    EXPECT_THAT(e.what(), HasSubstr("for language \"it's\"; expected"));
  }
}

TEST(GrammarIdentity, PayloadText) {
  FakeRegistry reg;
  // Fixed overrides keep the expected payloads independent of the compiled-in versions.
  reg.versions = {{"tree-sitter", "0.25.1"}, {"tree-sitter-typescript", "0.23.2"}};
  // The identity is the SHA-256 of this exact JSON text: keys in alphabetical order, a space after
  // each colon and comma, and extractor_version as a bare number. A change in spacing or key order
  // alone would change every identity, and a new extractor version means editing each payload
  // written out in these tests.
  EXPECT_EQ(grammar_identity("tsx", reg),
            hash::sha256_hex("{\"distribution\": \"tree-sitter-typescript\", \"distribution_version\": \"0.23.2\", "
                             "\"extractor_version\": 3, \"parser_selection\": "
                             "\"tree_sitter_typescript.language_tsx\", \"runtime_version\": \"0.25.1\"}"));
  // Both languages come from the same distribution at the same version, so parser_selection is the
  // one field that keeps their identities apart.
  EXPECT_EQ(grammar_identity("typescript", reg),
            hash::sha256_hex("{\"distribution\": \"tree-sitter-typescript\", \"distribution_version\": \"0.23.2\", "
                             "\"extractor_version\": 3, \"parser_selection\": "
                             "\"tree_sitter_typescript.language_typescript\", \"runtime_version\": \"0.25.1\"}"));
  // Escapes: a quote, a backslash, a tab and non-ASCII (beyond the BMP as a surrogate pair).
  reg.versions["tree-sitter-typescript"] = "1\"\\\t\xc3\xa9\xf0\x9f\x98\x80";
  EXPECT_EQ(grammar_identity("tsx", reg),
            hash::sha256_hex("{\"distribution\": \"tree-sitter-typescript\", \"distribution_version\": "
                             "\"1\\\"\\\\\\t\\u00e9\\ud83d\\ude00\", \"extractor_version\": 3, \"parser_selection\": "
                             "\"tree_sitter_typescript.language_tsx\", \"runtime_version\": \"0.25.1\"}"));
}

TEST(GrammarIdentity, CompiledInVersionsAndStability) {
  // The compiled-in registration carries the pinned version texts.
  const auto reg = static_registry();
  EXPECT_EQ(reg->installed_version("tree-sitter"), "0.25.1");
  // Changing a pin can mean edits elsewhere: the Python version is repeated in the payload below,
  // and the PHP and TypeScript versions appear in the messages of FailureMessagesAndRetry.
  const std::vector<std::pair<std::string, std::string>> pins = {
      {"tree-sitter-python", "0.25.0"}, {"tree-sitter-javascript", "0.25.0"}, {"tree-sitter-typescript", "0.23.2"},
      {"tree-sitter-java", "0.23.5"},   {"tree-sitter-kotlin", "1.1.0"},      {"tree-sitter-swift", "0.7.1"},
      {"tree-sitter-go", "0.25.0"},     {"tree-sitter-ruby", "0.23.1"},       {"tree-sitter-rust", "0.24.0"},
      {"tree-sitter-c", "0.24.1"},      {"tree-sitter-cpp", "0.23.4"},        {"tree-sitter-c-sharp", "0.23.5"},
      {"tree-sitter-php", "0.24.2"},    {"tree-sitter-scala", "0.24.0"},      {"tree-sitter-bash", "0.25.1"},
      {"tree-sitter-sql", "0.3.11"}};
  for (const auto& [dist, version] : pins) EXPECT_EQ(reg->installed_version(dist), version) << dist;
  // An unknown distribution throws instead of yielding an empty version, which would otherwise end
  // up inside an identity.
  EXPECT_THROW(reg->installed_version("tree-sitter-cobol"), PackageNotFoundError);

  EXPECT_EQ(grammar_identity("python"),
            hash::sha256_hex("{\"distribution\": \"tree-sitter-python\", \"distribution_version\": \"0.25.0\", "
                             "\"extractor_version\": 3, \"parser_selection\": \"tree_sitter_python.language\", "
                             "\"runtime_version\": \"0.25.1\"}"));
  EXPECT_EQ(grammar_identity("python"), grammar_identity("python"));
  EXPECT_NE(grammar_identity("typescript"), grammar_identity("tsx"));

  std::set<std::string> all;
  for (const auto& entry : FACTORIES) all.insert(grammar_identity(entry.language));
  // A set drops duplicates, so equal sizes mean that no two languages share an identity.
  EXPECT_EQ(all.size(), FACTORIES.size());

  // A new runtime or grammar version text gives a new identity.
  FakeRegistry fake;
  const std::string base = grammar_identity("go", fake);
  // Without overrides the fake passes through to the static registry, so this also shows that the
  // one-argument call uses the compiled-in versions.
  EXPECT_EQ(base, grammar_identity("go"));
  fake.versions["tree-sitter"] = "0.25.2";
  EXPECT_NE(grammar_identity("go", fake), base);
  // Assigning the whole map also drops the runtime override, so the grammar version is now the
  // single difference from base: 0.25.1 instead of 0.25.0.
  fake.versions = {{"tree-sitter-go", "0.25.1"}};
  EXPECT_NE(grammar_identity("go", fake), base);
}

TEST(GrammarIdentity, MissingDistributionsNameTheGrammar) {
  FakeRegistry reg;
  reg.missing = {"tree-sitter"};
  try {
    grammar_identity("rust", reg);
    FAIL();
  } catch (const SyntaxDependencyError& e) {
    // The distribution missing here is the runtime's, yet the message names the grammar being
    // asked for. The cause keeps the original lookup error.
    EXPECT_STREQ(e.what(), "grammar distribution 'tree-sitter-rust' (language 'rust') is not installed");
    // This has to be an ASSERT, because rethrowing a null exception_ptr is undefined behaviour.
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), PackageNotFoundError);
  }
  reg.missing = {"tree-sitter-c-sharp"};
  try {
    grammar_identity("csharp", reg);
    FAIL();
  } catch (const SyntaxDependencyError& e) {
    // The distribution is spelled "c-sharp" and the language "csharp", so the message must take
    // each from its own field.
    EXPECT_STREQ(e.what(), "grammar distribution 'tree-sitter-c-sharp' (language 'csharp') is not installed");
  }
  // A broken module does not matter to the identity: it is never loaded.
  reg.missing.clear();
  reg.broken_modules = {"tree_sitter_c_sharp"};
  EXPECT_EQ(grammar_identity("csharp", reg), grammar_identity("csharp"));
  EXPECT_EQ(reg.factory_lookups, 0);
}

TEST(ParserPool, EveryLanguageParses) {
  const std::vector<std::pair<std::string, std::string>> samples = {
      {"python", "def f():\n    return 1\n"},
      {"javascript", "function f() { return 1; }\n"},
      {"typescript", "function f(x: number): number { return x; }\n"},
      {"tsx", "const A = () => <div>hi</div>;\n"},
      {"java", "class A { void m() {} }\n"},
      {"kotlin", "fun main() {\n    println(1)\n}\n"},
      {"swift", "func f() -> Int { return 1 }\n"},
      {"go", "package main\n\nfunc main() {}\n"},
      {"ruby", "class A\n  def m; end\nend\n"},
      {"rust", "fn main() {}\n"},
      {"c", "int main(void) { return 0; }\n"},
      {"cpp", "namespace n { int f() { return 0; } }\n"},
      {"csharp", "class A { void M() {} }\n"},
      {"php", "<?php\nfunction f() { return 1; }\n"},
      {"scala", "object Main { def main(args: Array[String]): Unit = {} }\n"},
      {"bash", "f() { echo hi; }\n"},
      {"sql", "CREATE TABLE t (id INT);\n"},
  };
  // Together with the parser count at the end, this shows that the samples cover every entry of
  // FACTORIES: a repeated language would leave the pool one parser short.
  ASSERT_EQ(samples.size(), FACTORIES.size());
  ParserPool pool;
  for (const auto& [language, source] : samples) {
    TreePtr tree = pool.parse(language, source);
    ASSERT_TRUE(tree) << language;
    Node root = tree->root_node();
    EXPECT_FALSE(root.has_error()) << language << ": " << root.to_sexp();
    // The root must reach the end of the source, including the final newline.
    EXPECT_EQ(root.end_byte(), source.size()) << language;
    EXPECT_GT(root.child_count(), 0u) << language;
  }
  EXPECT_EQ(pool.parser_count(), FACTORIES.size());
}

TEST(ParserPool, ParsesBytesUnchanged) {
  ParserPool pool;
  // A byte-order mark and CRLF line endings are not treated specially: offsets are byte offsets.
  const std::string source = "\xef\xbb\xbf" "def f():\r\n    pass\r\n";
  TreePtr tree = pool.parse("python", source);
  // The source is 23 bytes: 3 for the mark and 10 for each line with its CRLF. Dropping the mark
  // would give 20, and folding each CRLF to one byte would give 21.
  EXPECT_EQ(tree->root_node().end_byte(), source.size());
  // Empty input still yields a tree, with a root node that ends at byte 0.
  TreePtr empty = pool.parse("python", "");
  EXPECT_EQ(empty->root_node().type(), "module");
  EXPECT_EQ(empty->root_node().end_byte(), 0u);
}

TEST(ParserPool, BuildsOneParserPerLanguage) {
  auto reg = std::make_shared<FakeRegistry>();
  ParserPool pool(reg);
  pool.parse("python", "x = 1\n");
  pool.parse("python", "y = 2\n");
  // The second parse reuses the stored parser, so the factory is not looked up again.
  EXPECT_EQ(reg->factory_lookups, 1);
  EXPECT_EQ(pool.parser_count(), 1u);
  ParserPool other(reg);
  other.parse("python", "x = 1\n");
  // Parsers belong to a pool, not to the registry: a second pool on the same registry does its own
  // lookup.
  EXPECT_EQ(reg->factory_lookups, 2);
  pool.parse("go", "package p\n");
  EXPECT_EQ(pool.parser_count(), 2u);
}

TEST(ParserPool, FailureMessagesAndRetry) {
  auto reg = std::make_shared<FakeRegistry>();
  ParserPool pool(reg);
  // Returns the error text, or "no error" when the parse succeeds. It also checks that each
  // dependency error carries a cause. Other exception types pass through and fail the test.
  auto message = [&](std::string_view language) -> std::string {
    try {
      pool.parse(language, "x");
    } catch (const SyntaxDependencyError& e) {
      EXPECT_TRUE(e.cause());
      return e.what();
    }
    return "no error";
  };

  // Runtime missing (reported before a missing distribution).
  reg->runtime_loads = false;
  reg->missing = {"tree-sitter-python"};
  // Both faults are active at once, which fixes the order of the checks: runtime first, then
  // distribution.
  EXPECT_EQ(message("python"), "tree-sitter runtime is not installed (required for language 'python')");

  // Distribution missing.
  reg->runtime_loads = true;
  EXPECT_EQ(message("python"), "grammar distribution 'tree-sitter-python' (language 'python') is not installed");
  // The runtime's version is not looked up when building a parser.
  reg->missing = {"tree-sitter"};
  // This parse succeeds and leaves a Bash parser in the pool, which the counts below include.
  // grammar_identity, by contrast, fails when the runtime's distribution is missing.
  EXPECT_EQ(message("bash"), "no error");
  reg->missing.clear();

  // Module load failure.
  reg->broken_modules = {"tree_sitter_php"};
  // The message gives distribution and version, then module and factory, then the text of the
  // underlying error after the colon.
  EXPECT_EQ(message("php"),
            "grammar tree-sitter-php==0.24.2 for language 'php' failed to load via "
            "tree_sitter_php.language_php(): cannot open shared object file");

  // The factory's result is not a language handle.
  reg->broken_modules.clear();
  reg->factory_returns_null = true;
  EXPECT_EQ(message("tsx"),
            "grammar tree-sitter-typescript==0.23.2 for language 'tsx' failed to load via "
            "tree_sitter_typescript.language_tsx(): the factory returned no language handle");
  EXPECT_EQ(pool.parser_count(), 1u);  // bash only

  // Nothing was stored for the failed builds: the next parse tries again and succeeds.
  reg->factory_returns_null = false;
  EXPECT_FALSE(pool.parse("tsx", "let x = 1;\n")->root_node().has_error());
  EXPECT_FALSE(pool.parse("python", "x = 1\n")->root_node().has_error());
  // Bash from before plus tsx and Python, which both failed earlier. PHP is not retried, so it
  // adds nothing.
  EXPECT_EQ(pool.parser_count(), 3u);
}

TEST(ParserPool, MissingFactoryIsNotConverted) {
  // A module without the table's factory name reaches the caller as a LookupError.
  class NoFactory : public FakeRegistry {
   public:
    // Asks the real registry for a name the module lacks, so the error under test is the one the
    // static registry itself throws.
    LanguageFunction find_factory(std::string_view module, std::string_view) const override {
      return static_registry()->find_factory(module, "language_missing");
    }
  };
  ParserPool pool(std::make_shared<NoFactory>());
  try {
    pool.parse("python", "x");
    FAIL();
  } catch (const SyntaxDependencyError&) {
    FAIL() << "converted";
  } catch (const LookupError& e) {
    EXPECT_THAT(e.what(), HasSubstr("language_missing"));
  }
  // The static registry reports an unknown module as a load failure.
  try {
    // An unknown module gives a GrammarLoadFailure, while an unknown factory in a known module
    // gives a LookupError. The pool converts the first kind and lets the second through.
    static_registry()->find_factory("tree_sitter_cobol", "language");
    FAIL();
  } catch (const GrammarLoadFailure& e) {
    EXPECT_EQ(e.kind(), GrammarLoadFailure::Kind::load);
  }
}

TEST(SliceText, SliceRulesAndStrictDecoding) {
  // Split for the same reason as the byte-order mark literal: c and d are hex digits and would
  // extend the \xa9 escape.
  const std::string src = "ab\xc3\xa9" "cd";  // a b é c d: 6 bytes
  EXPECT_EQ(slice_text(src, 0, 2), "ab");
  EXPECT_EQ(slice_text(src, 2, 4), "\xc3\xa9");
  EXPECT_EQ(slice_text(src, 3, 3), "");
  // A start beyond the end gives an empty string, not an error.
  EXPECT_EQ(slice_text(src, 5, 2), "");
  // Offsets follow Python's slice rules: a negative one counts from the end, and the result is
  // clamped to the source. Here -2 becomes 4 and 100 becomes 6, leaving "cd". In the next line
  // -100 becomes -94 and then 0.
  EXPECT_EQ(slice_text(src, -2, 100), "cd");
  EXPECT_EQ(slice_text(src, -100, 2), "ab");
  EXPECT_EQ(slice_text(src, 0, -2), "ab\xc3\xa9");
  EXPECT_EQ(slice_text("", 0, 10), "");
  try {
    slice_text(src, 1, 3);  // cuts é after its first byte
    FAIL();
  } catch (const ValueError& e) {
    // The slice holds "b" and 0xc3. The reported position counts from the start of the slice, so
    // it is 1 although the byte sits at offset 2 of the source.
    EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xc3 in position 1: unexpected end of data");
  }
  try {
    slice_text(src, 3, 6);  // starts inside é
    FAIL();
  } catch (const ValueError& e) {
    // Again relative to the slice: the stray continuation byte is at source offset 3 but is
    // reported at position 0.
    EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xa9 in position 0: invalid start byte");
  }
}

}  // namespace
}  // namespace tavrin::syntax
