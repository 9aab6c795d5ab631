// Natural-language symbol search: tokens, ranking, definition look-up, the lowered-map cache.
#include "tavrin/name_finder.h"

#include <gtest/gtest.h>


#include "support/converter_db.h"
#include "support/git_repo.h"
#include "tavrin/common/sqlite.h"

namespace tavrin::name_finder {
namespace {

namespace fs = std::filesystem;
using symbols::DescriptorKind;
using testing::ConverterRows;
using testing::TempDir;

using Tokens = std::vector<std::string>;

// Symbol prefix shared by the fixtures. The package name in it becomes the first part of the
// dotted path, so P + "app/UserService#" is reported as mypkg.app.UserService.
const std::string P = "scip-python python mypkg 1.0 ";

// A converter database holding symbols, each with an optional definition range.
struct Def {
  std::string symbol;
  std::optional<std::pair<int64_t, int64_t>> lines = std::nullopt;  // start, end (0-based)
  std::string path = "src/app.py";
};

// Builds a database file with the converter schema and writes the definitions in vector order
// within one transaction. The returned connection stays open, and callers search through it
// directly.
sqlite::ConnectionPtr snapshot(const fs::path& file, const std::vector<Def>& defs) {
  auto db = sqlite::Connection::open(file);
  db->exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY");  // scratch files: no syncs
  testing::create_converter_schema(*db);
  db->transaction([&] {
    ConverterRows rows(*db);
    std::map<std::string, int64_t> docs;
    for (const Def& d : defs) {
      const int64_t symbol_id = rows.symbol_id(d.symbol);
      // Without lines the symbol row still exists, so the search can find it as a candidate, but
      // it has no definition to report.
      if (!d.lines) continue;
      // Each path gets one document row, reused by later definitions in the same file.
      if (!docs.contains(d.path)) docs[d.path] = rows.document(d.path);
      rows.enclosing_range(docs[d.path], symbol_id, d.lines->first, 0, d.lines->second, 1);
    }
  });
  return db;
}

std::vector<std::string> paths_of(const std::vector<SymbolHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.dotted_path);
  return out;
}

class NameFinder : public ::testing::Test {
 protected:
  // The lowered-map cache outlives a single test, so it is emptied first; the checks on cached
  // paths count on starting from nothing.
  void SetUp() override { detail::clear_lower_map_cache(); }
  fs::path db_file(const std::string& name = "snapshot.db") const { return dir_ / name; }
  TempDir dir_;
};

TEST(ExtractTokens, WordsStopWordsAndShortTokens) {
  EXPECT_EQ(extract_tokens("Where is the UserService created?"), (Tokens{"userservice", "created"}));
  EXPECT_EQ(extract_tokens("how does the user service work"), (Tokens{"user", "service", "work"}));
  EXPECT_EQ(extract_tokens("Parse parse PARSE"), (Tokens{"parse"}));
  // Dots at the ends are trimmed while inner dots stay, which keeps dotted names usable as one
  // token.
  EXPECT_EQ(extract_tokens("...Foo.Bar."), (Tokens{"foo.bar"}));
  EXPECT_EQ(extract_tokens("..."), Tokens{});
  // The length limit counts punctuation: "a.b" and "i++" have three characters and stay, "ab" and
  // "id" have two and are dropped.
  EXPECT_EQ(extract_tokens("a.b ab id i++ $ref"), (Tokens{"a.b", "i++", "$ref"}));
  // Bytes outside ASCII split words. The first word leaves "caf", the second leaves "na" and "ve",
  // both too short to keep.
  EXPECT_EQ(extract_tokens("caf\xc3\xa9 na\xc3\xafve"), (Tokens{"caf"}));
  EXPECT_EQ(extract_tokens(""), Tokens{});
  EXPECT_EQ(extract_tokens("  \t "), Tokens{});
  EXPECT_EQ(extract_tokens("the and what which your"), Tokens{});
  // Underscore and hyphen stay inside a token, but a comma and a slash do not; the single letters
  // left around the slash are too short.
  EXPECT_EQ(extract_tokens("snake_case-name, x/y"), (Tokens{"snake_case-name"}));
}

TEST_F(NameFinder, NoTokensTouchNoDatabase) {
  // With no tokens the search returns before it looks at the connection, so even a null one is
  // accepted. Once a token remains, null raises ValueError, as the last check shows.
  EXPECT_TRUE(search_symbols(nullptr, "").empty());
  EXPECT_TRUE(search_symbols(nullptr, "how is it").empty());
  auto empty = sqlite::Connection::open_memory();  // no tables at all
  EXPECT_TRUE(search_symbols(empty.get(), "   ").empty());
  EXPECT_TRUE(search_symbols(empty.get(), "where are the").empty());
  EXPECT_THROW(search_symbols(nullptr, "user service"), ValueError);
}

TEST_F(NameFinder, APairOutranksASingleLeaf) {
  auto db = snapshot(db_file(), {{P + "app/UserService#", std::pair{2, 40}}, {P + "app/user.", std::pair{0, 0}}});
  const auto hits = search_symbols(db.get(), "user service");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (SymbolHit{"src/app.py", 3, 41, "mypkg.app.UserService", DescriptorKind::TYPE}));
  EXPECT_EQ(hits[1], (SymbolHit{"src/app.py", 1, 1, "mypkg.app.user", DescriptorKind::TERM}));
}

TEST_F(NameFinder, ALeafAndADottedSuffixAddUp) {
  auto db = snapshot(db_file(), {{P + "app/Parser#parse().", std::pair{5, 9}},
                                 {P + "app/Lexer#", std::pair{1, 2}},
                                 {P + "app/parse.", std::pair{0, 0}}});
  // Ranking is called directly, so no definitions are looked up here. The Lexer symbol matches
  // neither token and is absent from the result.
  const auto ranked = detail::ranked_candidates(*detail::lower_map(*db), extract_tokens("parse parser.parse"));
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].dotted_path, "mypkg.app.Parser.parse");  // 1 (leaf) + 1 (dotted suffix)
  EXPECT_EQ(ranked[1].dotted_path, "mypkg.app.parse");         // 1 (leaf)
}

TEST_F(NameFinder, TiesGoByKindThenLengthThenCodePoints) {
  auto db = snapshot(db_file(), {{P + "app/thing().", std::pair{0, 1}},
                                 {P + "app/b/Thing#", std::pair{0, 1}},
                                 {P + "app/Thing#", std::pair{0, 1}},
                                 {P + "app/thing#", std::pair{0, 1}},
                                 {P + "app/thing:", std::pair{0, 1}},
                                 {P + "app/thing/", std::pair{0, 1}},
                                 {P + "app/thing.", std::pair{0, 1}}});
  // All seven score the same, so kind decides first. Among the types, the two 15-character paths
  // precede the 17-character mypkg.app.b.Thing, and "Thing" precedes "thing" because uppercase T
  // has the lower code point.
  EXPECT_EQ(paths_of(search_symbols(db.get(), "thing")),
            (std::vector<std::string>{"mypkg.app.Thing", "mypkg.app.thing", "mypkg.app.b.Thing", "mypkg.app.thing",
                                      "mypkg.app.thing", "mypkg.app.thing", "mypkg.app.thing"}));
  const auto hits = search_symbols(db.get(), "thing");
  // The last four paths are identical text, so only the kinds can show their order: method, term,
  // namespace, meta.
  std::vector<DescriptorKind> kinds;
  for (const auto& h : hits) kinds.push_back(h.kind);
  EXPECT_EQ(kinds, (std::vector<DescriptorKind>{DescriptorKind::TYPE, DescriptorKind::TYPE, DescriptorKind::TYPE,
                                                DescriptorKind::METHOD, DescriptorKind::TERM,
                                                DescriptorKind::NAMESPACE, DescriptorKind::META}));
}

TEST_F(NameFinder, NamesThatDifferInCaseShareOneSequence) {
  auto db = snapshot(db_file(), {{P + "app/Config#", std::pair{0, 3}}, {P + "app/config.", std::pair{4, 4}}});
  const auto lowered = detail::lower_map(*db);
  const auto* bucket = lowered->find("config");
  ASSERT_NE(bucket, nullptr);
  ASSERT_EQ(bucket->size(), 2u);
  EXPECT_EQ((*bucket)[0].dotted_path, "mypkg.app.Config");
  EXPECT_EQ((*bucket)[1].dotted_path, "mypkg.app.config");
  // Keys are stored in lower case and find() does not fold its argument, so a caller must lower
  // the name first.
  EXPECT_EQ(lowered->find("Config"), nullptr);
  EXPECT_EQ(search_symbols(db.get(), "config").size(), 2u);
}

TEST_F(NameFinder, DefinitionLinesCountFromOneAndTheFirstRangeWins) {
  // One symbol has ranges in two files. The a.py range is written first and is the one reported,
  // with 9 to 14 shown as 10 to 15; the symbol still gives a single hit.
  auto db = snapshot(db_file(), {{P + "app/Widget#", std::pair{9, 14}, "a.py"}, {P + "app/Widget#", std::pair{1, 2}, "b.py"}});
  const auto hits = search_symbols(db.get(), "widget");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0], (SymbolHit{"a.py", 10, 15, "mypkg.app.Widget", DescriptorKind::TYPE}));
}

TEST_F(NameFinder, CandidatesWithoutADefinitionAreSkipped) {
  // Gadget is a type and would rank ahead of the term, but it has no range, so the search moves on
  // to the next candidate.
  auto db = snapshot(db_file(), {{P + "app/Gadget#"}, {P + "app/gadget.", std::pair{3, 3}}});
  EXPECT_EQ(paths_of(search_symbols(db.get(), "gadget")), (std::vector<std::string>{"mypkg.app.gadget"}));
}

TEST_F(NameFinder, OnlyTheFirst200CandidatesAreProbed) {
  std::vector<Def> defs;
  char name[32];
  for (int i = 0; i < 201; ++i) {
    // Zero padding gives all paths the same length, so the code point tie-break follows the number
    // and m200 is certain to rank last.
    std::snprintf(name, sizeof name, "m%03d/needle.", i);
    defs.push_back({P + name});
  }
  defs[200].lines = std::pair{0, 0};  // only the 201st candidate has a definition
  auto db = snapshot(db_file(), defs);
  EXPECT_TRUE(search_symbols(db.get(), "needle").empty());

  // Index 199 is the 200th candidate, the last one probed, so it is found. Index 200 keeps its
  // definition and still stays out of the result.
  defs[199].lines = std::pair{7, 8};
  auto db2 = snapshot(db_file("second.db"), defs);
  EXPECT_EQ(paths_of(search_symbols(db2.get(), "needle")), (std::vector<std::string>{"mypkg.m199.needle"}));
}

TEST_F(NameFinder, TheLimitStopsTheSearch) {
  std::vector<Def> defs;
  // Starting at 10 keeps every number at two digits, so path lengths match and the names differ
  // only in their digits.
  for (int i = 0; i < 30; ++i) defs.push_back({P + "m" + std::to_string(10 + i) + "/needle.", std::pair{i, i}});
  auto db = snapshot(db_file(), defs);
  EXPECT_EQ(search_symbols(db.get(), "needle").size(), SYMBOL_TOP_K);
  EXPECT_EQ(search_symbols(db.get(), "needle", 3).size(), 3u);
  // A limit above the number of matches returns all 30.
  EXPECT_EQ(search_symbols(db.get(), "needle", 100).size(), 30u);
}

TEST_F(NameFinder, MissingTablesRaiseAndCacheNothing) {
  auto db = sqlite::Connection::open(db_file());
  db->exec("CREATE TABLE documents (id INTEGER PRIMARY KEY, relative_path TEXT)");
  // There is no symbol table to read, so building the lowered map fails, and a failed build must
  // leave no cache entry behind.
  EXPECT_THROW(search_symbols(db.get(), "widget"), DatabaseError);
  EXPECT_TRUE(detail::lower_map_cache_paths().empty());

  auto partial = sqlite::Connection::open(db_file("partial.db"));
  partial->exec("CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT, display_name TEXT, kind INTEGER, "
                "relationships BLOB)");
  partial->execute("INSERT INTO global_symbols (symbol) VALUES (?)", {P + "app/Widget#"});
  EXPECT_TRUE(search_symbols(partial.get(), "nothing here").empty());  // no candidate, no definition query
  // Here the map can be built and yields a candidate, so the error comes from the definition
  // query, whose tables do not exist.
  EXPECT_THROW(search_symbols(partial.get(), "widget"), DatabaseError);
}

TEST_F(NameFinder, LoweredMapsAreCachedPerFileWithLeastRecentlyUsedEviction) {
  auto memory = sqlite::Connection::open_memory();
  testing::create_converter_schema(*memory);
  EXPECT_TRUE(search_symbols(memory.get(), "widget").empty());
  EXPECT_TRUE(detail::lower_map_cache_paths().empty());  // in-memory databases are never cached

  std::vector<sqlite::ConnectionPtr> dbs;
  // Snapshots of 65 repositories, one directory each.
  for (int i = 0; i < 65; ++i) {
    // SQLite creates a missing database file but not its parent directory.
    fs::create_directories(db_file("repo" + std::to_string(i)));
    dbs.push_back(snapshot(db_file("repo" + std::to_string(i) + "/s.db"), {{P + "app/Widget#", std::pair{0, 1}}}));
    ASSERT_EQ(search_symbols(dbs.back().get(), "widget").size(), 1u);
    if (i == 10) search_symbols(dbs[0].get(), "widget");  // a hit makes s0 the most recent
  }
  const auto paths = detail::lower_map_cache_paths();
  // The cache holds 64 maps, so the 65th insertion evicts one. Repository 0 was searched again at
  // step 10, which leaves repository 1 as the oldest entry.
  ASSERT_EQ(paths.size(), 64u);
  auto cached = [&](int i) {
    const std::string want = dbs[i]->filename();
    return std::find(paths.begin(), paths.end(), want) != paths.end();
  };
  EXPECT_TRUE(cached(0));
  EXPECT_FALSE(cached(1));  // the least recently used one left
  EXPECT_TRUE(cached(2));
  // Paths are listed from least to most recently used, so the newest snapshot is last.
  EXPECT_EQ(paths.back(), dbs[64]->filename());
  // A cached map is reused as it is.
  EXPECT_EQ(detail::lower_map(*dbs[64]), detail::lower_map(*dbs[64]));
}

}  // namespace
}  // namespace tavrin::name_finder
