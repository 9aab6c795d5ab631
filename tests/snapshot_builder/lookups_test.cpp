/*
 * Checks the read-only lookups over the syntax tables: the symbols of a file, a symbol by
 * identifier, a search by dotted name suffix, and the coverage of a file. Each test starts with an
 * empty in-memory database holding only the syntax schema, adds file and symbol rows through the
 * fixture, and compares the results including their order. Name searches join both kinds of row,
 * because by default they leave out files that already have SCIP definitions.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrin/common/sqlite.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace sb = tavrin::snapshot_builder;
using tavrin::sqlite::Connection;
using tavrin::syntax::Span;
using tavrin::syntax::SyntaxSymbol;
using tavrin::symbols::DescriptorKind;

namespace {

class Lookups : public ::testing::Test {
 protected:
  void SetUp() override {
    db = Connection::open_memory();
    db->exec(sb::detail::SYNTAX_SCHEMA);
  }

  // By default the file is parsed and has no SCIP coverage, so its symbols are visible to the
  // default search. An absent reason is bound as SQL NULL, not as empty text.
  void file(const std::string& path, int64_t scip_outline = 0, int64_t scip_definition = 0,
            const std::string& state = "parsed", std::optional<std::string> reason = std::nullopt) {
    db->execute(
        "INSERT INTO syntax_files (file_path, language, file_hash, parser_identity, in_scope, state, reason, "
        "scip_outline, scip_definition) VALUES (?, 'python', 'h', 'i', 1, ?, ?, ?, ?)",
        {path, state, reason ? tavrin::sqlite::Value(*reason) : tavrin::sqlite::Value(nullptr), scip_outline,
         scip_definition});
  }

  // Returns the very symbol it stored, so a test can compare a whole lookup result with it. The
  // line and character numbers run from 1 to 8 without repeats, so two swapped columns would break
  // the comparison.
  SyntaxSymbol decl(const std::string& id, const std::string& path, const std::string& name, const std::string& qualified,
                    int64_t decl_start, int64_t sel_start, std::optional<std::string> parent = std::nullopt,
                    DescriptorKind kind = DescriptorKind::METHOD) {
    SyntaxSymbol s{.symbol = id,
                   .file_path = path,
                   .name = name,
                   .qualified_name = qualified,
                   .kind = kind,
                   .parent_symbol = parent,
                   .declaration = Span{decl_start, decl_start + 50, 1, 2, 3, 4},
                   .selection = Span{sel_start, sel_start + 3, 5, 6, 7, 8}};
    insert(s);
    return s;
  }

  // The values must follow the order of SYNTAX_SYMBOL_COLUMNS: five texts, the parent, then six
  // numbers each for the declaration and the selection, 18 in all. The number of placeholders has
  // to change with that list.
  void insert(const SyntaxSymbol& s) {
    std::string sql = "INSERT INTO syntax_symbols (";
    sql += sb::detail::SYNTAX_SYMBOL_COLUMNS;
    sql += ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    const Span& d = s.declaration;
    const Span& n = s.selection;
    db->execute(sql, {s.symbol, s.file_path, s.name, s.qualified_name, std::string(tavrin::symbols::to_string(s.kind)),
                      s.parent_symbol ? tavrin::sqlite::Value(*s.parent_symbol) : tavrin::sqlite::Value(nullptr),
                      d.start_byte, d.end_byte, d.start_line, d.start_character, d.end_line, d.end_character,
                      n.start_byte, n.end_byte, n.start_line, n.start_character, n.end_line, n.end_character});
  }

  // Keeps the order of the search results, so the expectations below check ordering as well as
  // membership.
  std::vector<std::string> found(std::string_view query, bool uncovered_only = true) {
    std::vector<std::string> ids;
    for (const auto& s : sb::find_syntax_symbols(*db, query, {.uncovered_only = uncovered_only})) ids.push_back(s.symbol);
    return ids;
  }

  std::shared_ptr<Connection> db;
};

}  // namespace

TEST_F(Lookups, FileSymbolsInSelectionOrder) {
  file("a.py");
  // Decorated function: its declaration starts first, its name comes after the class's methods.
  const SyntaxSymbol decorated = decl("syntax:d", "a.py", "late", "late", 0, 300);
  const SyntaxSymbol cls = decl("syntax:c", "a.py", "C", "C", 100, 106, std::nullopt, DescriptorKind::TYPE);
  const SyntaxSymbol method = decl("syntax:m", "a.py", "m", "C.m", 120, 124, "syntax:c");
  // The selections start at 106, 124 and 300. Sorting by declaration start (0, 100, 120) would
  // wrongly put the decorated function first.
  const std::vector<SyntaxSymbol> expected = {cls, method, decorated};
  EXPECT_EQ(sb::file_symbols(*db, "a.py"), expected);
  // A file without a row and a file without symbols both give an empty list;
  // file_provider_coverage is what tells them apart.
  EXPECT_TRUE(sb::file_symbols(*db, "never.py").empty());
  file("empty.py");
  EXPECT_TRUE(sb::file_symbols(*db, "empty.py").empty());
}

TEST_F(Lookups, SymbolByIdentifier) {
  file("a.py");
  const SyntaxSymbol top = decl("syntax:top", "a.py", "f", "f", 0, 4);
  EXPECT_EQ(sb::get_syntax_symbol(*db, "syntax:top"), top);
  // A NULL parent comes back as no value, not as an empty string.
  EXPECT_EQ(sb::get_syntax_symbol(*db, "syntax:top")->parent_symbol, std::nullopt);
  EXPECT_EQ(sb::get_syntax_symbol(*db, "syntax:none"), std::nullopt);
  EXPECT_EQ(sb::get_syntax_symbol(*db, "scip-python python pkg 1.0 a/f()."), std::nullopt);
}

TEST_F(Lookups, DottedSuffixMatching) {
  file("a.py");
  decl("syntax:b", "a.py", "b", "b", 0, 1);
  decl("syntax:ab", "a.py", "b", "a.b", 0, 2);
  decl("syntax:xab", "a.py", "b", "x.a.b", 0, 3);
  decl("syntax:xa_b", "a.py", "b", "xa.b", 0, 4);
  decl("syntax:abc", "a.py", "c", "a.b.c", 0, 5);
  decl("syntax:ab2", "a.py", "ab", "ab", 0, 6);
  decl("syntax:a_b", "a.py", "a_b", "a_b", 0, 7);
  decl("syntax:Foo", "a.py", "Foo", "Foo", 0, 8);
  // A single name matches the last dotted part of a qualified name at any depth, as well as the
  // whole name.
  EXPECT_EQ(found("b"), (std::vector<std::string>{"syntax:b", "syntax:ab", "syntax:xab", "syntax:xa_b"}));
  // The suffix has to start at a dot or at the beginning: "x.a.b" matches, "xa.b" does not, and
  // "a.b.c" ends in something else.
  EXPECT_EQ(found("a.b"), (std::vector<std::string>{"syntax:ab", "syntax:xab"}));
  // Matching is case sensitive, so "foo" does not find "Foo".
  EXPECT_TRUE(found("foo").empty());
  EXPECT_EQ(found("Foo"), (std::vector<std::string>{"syntax:Foo"}));
  EXPECT_TRUE(found("nothing").empty());
}

TEST_F(Lookups, BucketFirstThenWholeMap) {
  file("a.py");
  // The name column says "alias" while the qualified name ends in "target". The bucket is picked
  // by the name column, but the suffix is compared with the qualified name.
  decl("syntax:alias", "a.py", "alias", "pkg.target", 0, 1);
  // No bucket named "target": the whole map is searched.
  EXPECT_EQ(found("target"), (std::vector<std::string>{"syntax:alias"}));
  // Once the bucket matches, declarations outside it are not consulted.
  decl("syntax:real", "a.py", "target", "x.target", 0, 2);
  // The alias still ends in ".target" but is no longer returned, because the bucket now holds a
  // match of its own.
  EXPECT_EQ(found("target"), (std::vector<std::string>{"syntax:real"}));
}

TEST_F(Lookups, UncoveredOnlyLeavesOutFilesWithScipDefinitions) {
  // Only the definition bit makes a file covered. An outline without definitions leaves the file's
  // symbols in the default search.
  file("covered.py", 1, 1);
  file("outline_only.py", 1, 0);
  decl("syntax:covered", "covered.py", "f", "f", 0, 1);
  decl("syntax:outline", "outline_only.py", "f", "mod.f", 0, 2);
  EXPECT_EQ(found("f"), (std::vector<std::string>{"syntax:outline"}));
  EXPECT_EQ(found("f", false), (std::vector<std::string>{"syntax:covered", "syntax:outline"}));
  EXPECT_TRUE(found("covered.f").empty());
}

TEST_F(Lookups, ManyCandidatesStayWithinTheParameterLimit) {
  file("a.py");
  // 40000 is more than the 32766 bound parameters SQLite normally allows in one statement, so a
  // lookup that bound every candidate at once would fail here.
  const int n = 40000;
  // One transaction spares a separate commit for each of the 40000 inserts.
  db->transaction([&] {
    for (int i = 0; i < n; ++i) {
      decl("syntax:" + std::to_string(i), "a.py", "dup", "m" + std::to_string(i) + ".dup", i, i);
    }
  });
  const auto result = sb::find_syntax_symbols(*db, "dup");
  // This has to stop the test on a mismatch, since front() and back() need a result that is not
  // empty.
  ASSERT_EQ(result.size(), static_cast<size_t>(n));
  EXPECT_EQ(result.front().symbol, "syntax:0");
  EXPECT_EQ(result.back().symbol, "syntax:" + std::to_string(n - 1));
}

TEST_F(Lookups, FileCoverage) {
  file("a.py", 1, 0);
  file("big.py", 0, 0, "skipped", "file exceeds 1 MiB syntax limit");
  EXPECT_EQ(sb::file_provider_coverage(*db, "a.py"), (sb::FileProviderCoverage{"parsed", std::nullopt, true, false}));
  EXPECT_EQ(sb::file_provider_coverage(*db, "big.py"),
            (sb::FileProviderCoverage{"skipped", "file exceeds 1 MiB syntax limit", false, false}));
  // An unknown file gives no value here, whereas file_coverage reports it as the state "unknown"
  // without a reason.
  EXPECT_EQ(sb::file_provider_coverage(*db, "none.py"), std::nullopt);
  EXPECT_EQ(sb::file_coverage(*db, "big.py"),
            (std::pair<std::string, std::optional<std::string>>{"skipped", "file exceeds 1 MiB syntax limit"}));
  EXPECT_EQ(sb::file_coverage(*db, "none.py"), (std::pair<std::string, std::optional<std::string>>{"unknown", std::nullopt}));
}

TEST_F(Lookups, BadStoredKindAndMissingTablesFail) {
  file("a.py");
  // Stored kinds must match their exact spelling. 'Method' differs from the upper-case form only
  // in case and is still rejected, both by the identifier lookup and by the search.
  db->exec("INSERT INTO syntax_symbols VALUES ('syntax:x', 'a.py', 'x', 'x', 'Method', NULL, 0,1,0,0,0,1, 0,1,0,0,0,1)");
  EXPECT_THROW(sb::get_syntax_symbol(*db, "syntax:x"), tavrin::ValueError);
  EXPECT_THROW(sb::find_syntax_symbols(*db, "x"), tavrin::ValueError);

  // Without the syntax tables the lookups throw, so a caller cannot mistake a legacy database for
  // one that has no matches.
  auto legacy = Connection::open_memory();
  EXPECT_THROW(sb::file_symbols(*legacy, "a.py"), tavrin::DatabaseError);
  EXPECT_THROW(sb::find_syntax_symbols(*legacy, "a"), tavrin::DatabaseError);
  EXPECT_THROW(sb::file_provider_coverage(*legacy, "a.py"), tavrin::DatabaseError);
}
