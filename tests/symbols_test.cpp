#include "tavrin/symbols.h"

#include <stdlib.h>

#include <filesystem>
#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/converter_db.h"
#include "tavrin/common/sqlite.h"

namespace tavrin::symbols {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

const std::string BT = "`";

using testing::TempDir;

// A database file whose global_symbols table holds `symbols` in this order.
sqlite::ConnectionPtr symbol_db(const fs::path& path, const std::vector<std::string>& symbols) {
  auto db = sqlite::Connection::open(path);
  db->exec("PRAGMA synchronous=OFF");  // scratch files: no need to wait for the disk
  db->transaction([&] {
    testing::create_converter_schema(*db);
    testing::ConverterRows rows(*db);
    for (const auto& s : symbols) rows.symbol({.symbol = s});
  });
  return db;
}

// A global_symbols table without the converter's unique index, so that the scan returns rows in
// insertion order: for tests about the order of rows.
sqlite::ConnectionPtr plain_symbol_db(const fs::path& path, const std::vector<std::string>& symbols) {
  auto db = sqlite::Connection::open(path);
  db->exec("CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT NOT NULL)");
  for (const auto& s : symbols) db->execute("INSERT INTO global_symbols (symbol) VALUES (?)", {s});
  return db;
}

// ---------------------------------------------------------------------------------------------
// Grammar

struct ParseCase {
  std::string symbol;
  // Expected: absent when kind is empty.
  std::string package = {};
  std::string name = {};
  std::string kind = {};
  std::vector<std::string> parents = {};
  std::string dotted = {};
};

TEST(ParseSymbol, GrammarTable) {
  const std::string p = "scip-python python mypkg 1.0 ";
  const std::vector<ParseCase> cases = {
      {p + "app/Greeter#greet().", "mypkg", "greet", "METHOD", {"app", "Greeter"}, "mypkg.app.Greeter.greet"},
      {p + "(x)", "mypkg", "x", "PARAMETER", {}, "mypkg.x"},
      {p + "Greeter#count:", "mypkg", "count", "META", {"Greeter"}, "mypkg.Greeter.count"},
      {p + "greet(+1).", "mypkg", "greet", "METHOD", {}, "mypkg.greet"},
      {p + "Greeter#greet().(x)", "mypkg", "x", "PARAMETER", {"Greeter", "greet"}, "mypkg.Greeter.greet.x"},
      {p + "Box#[T]", "mypkg", "T", "TYPE_PARAMETER", {"Box"}, "mypkg.Box.T"},
      {p + "(``)", "mypkg", "", "PARAMETER", {}, "mypkg."},
      {p + "`a``b`#", "mypkg", "a`b", "TYPE", {}, "mypkg.a`b"},
      {p + "`greeter.ts`/Greeter#", "mypkg", "Greeter", "TYPE", {"greeter.ts"}, "mypkg.greeter.ts.Greeter"},
      {p + "`greeter.ts`/", "mypkg", "greeter.ts", "NAMESPACE", {}, "mypkg.greeter.ts"},
      {p + "`héllo wörld`.", "mypkg", "héllo wörld", "TERM", {}, "mypkg.héllo wörld"},
      {p + "a_+-$9/x.", "mypkg", "x", "TERM", {"a_+-$9"}, "mypkg.a_+-$9.x"},
      {p + "f(a b).", "mypkg", "f", "METHOD", {}, "mypkg.f"},  // disambiguator is not examined
      // The unnamed package "." is no part of the path: it never starts with "..".
      {"s m . v Greeter#", ".", "Greeter", "TYPE", {}, "Greeter"},
      {"scip-python python . . `src.app.ctx`/Context#push().", ".", "push", "METHOD", {"src.app.ctx", "Context"},
       "src.app.ctx.Context.push"},
      {"s m  v Greeter#", "", "Greeter", "TYPE", {}, ".Greeter"},  // doubled space: empty package
      {"s  m n x.", "m", "x", "TERM", {}, "m.x"},                   // fields split at single spaces
      {"s m n v `a b`/c.", "n", "c", "TERM", {"a b"}, "n.a b.c"},
      // Absent shapes.
      {"local 42"},
      {"s m n v"},
      {"s m n v "},                    // empty chain
      {p + "Greeter#greet"},           // name without suffix
      {p + "Greeter#greet()"},         // no "." after ")"
      {p + "greet(x"},                 // method without ")"
      {p + "()"},                      // parameter without a name
      {p + "(x"},                      // parameter without closer
      {p + "[T"},                      // type parameter without closer
      {p + "(x]"},                     // wrong closer
      {p + "`unterminated/"},          // escaped name never closed
      {p + "héllo."},                  // non-ASCII simple name
      {p + "Greeter!"},                // unknown suffix
      {p + "Greeter# x."},             // space outside an escaped name
      {p + "Greeter#]"},
      {p + ".x."},                     // a name must start at a suffix position
      {""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_symbol(c.symbol);
    if (c.kind.empty()) {
      EXPECT_FALSE(parsed.has_value()) << c.symbol;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.symbol;
    EXPECT_EQ(parsed->package, c.package) << c.symbol;
    EXPECT_EQ(parsed->name, c.name) << c.symbol;
    EXPECT_EQ(to_string(parsed->kind), c.kind) << c.symbol;
    EXPECT_EQ(parsed->parents, c.parents) << c.symbol;
    EXPECT_EQ(parsed->dotted_path(), c.dotted) << c.symbol;
  }
  // The leaf alone: absent exactly when the whole parse is, else its name and kind.
  for (const auto& c : cases) {
    const auto parsed = parse_symbol(c.symbol);
    const auto leaf = parse_symbol_leaf(c.symbol);
    ASSERT_EQ(leaf.has_value(), parsed.has_value()) << c.symbol;
    if (leaf) {
      EXPECT_EQ(*leaf, (SymbolLeaf{parsed->name, parsed->kind})) << c.symbol;
    }
  }
}

TEST(ParseSymbol, EqualityAndHashCoverEveryField) {
  const auto a = parse_symbol("s m n v a/B#c().");
  const auto b = parse_symbol("t q n w a/B#c(+1).");  // scheme, manager, version, disambiguator dropped
  const auto c = parse_symbol("s m n v a/B#c.");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(std::hash<ParsedSymbol>{}(*a), std::hash<ParsedSymbol>{}(*b));
  EXPECT_NE(*a, *c);
  EXPECT_EQ((ParsedSymbol{"n", "c", DescriptorKind::METHOD, {"a", "B"}}), *a);
}

TEST(DescriptorKind, TextForm) {
  const std::vector<std::string> texts = {"NAMESPACE", "TYPE", "TERM", "METHOD", "PARAMETER", "TYPE_PARAMETER", "META"};
  ASSERT_EQ(std::size(ALL_DESCRIPTOR_KINDS), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(to_string(ALL_DESCRIPTOR_KINDS[i]), texts[i]);
    EXPECT_EQ(descriptor_kind_from_text(texts[i]), ALL_DESCRIPTOR_KINDS[i]);
    EXPECT_TRUE(ALL_DESCRIPTOR_KINDS[i] == texts[i]);
  }
  EXPECT_EQ(to_string(DescriptorKind::TYPE_PARAMETER), "TYPE_PARAMETER");
  EXPECT_EQ(descriptor_kind_from_text("METHOD"), DescriptorKind::METHOD);
  for (const char* bad : {"Method", "method", "DescriptorKind.METHOD", "", " METHOD"}) {
    EXPECT_THROW(descriptor_kind_from_text(bad), ValueError) << bad;
  }
  try {
    descriptor_kind_from_text("Method");
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "'Method' is not a valid DescriptorKind");
  }
}

// ---------------------------------------------------------------------------------------------
// Name resolution

class Resolve : public ::testing::Test {
 protected:
  void SetUp() override { detail::clear_name_map_cache(); }
  void TearDown() override { detail::clear_name_map_cache(); }

  sqlite::ConnectionPtr db(const std::vector<std::string>& symbols, const std::string& name = "index.db") {
    return symbol_db(dir_.path() / name, symbols);
  }

  // The message of the SymbolNotFoundError that resolving `query` raises.
  static std::string not_found(sqlite::Connection& conn, std::string_view query) {
    try {
      const std::string got = resolve(conn, query);
      ADD_FAILURE() << "resolved to " << got;
    } catch (const SymbolNotFoundError& e) {
      return e.what();
    }
    return "";
  }

  TempDir dir_;
};

const std::string GREET = "scip-python python mypkg 1.0 app/Greeter#greet().";
const std::string GREETER = "scip-python python mypkg 1.0 app/Greeter#";
const std::string MY_GREET = "scip-python python mypkg 1.0 app/MyGreeter#greet().";
const std::string PARAM = "scip-python python mypkg 1.0 app/Greeter#greet().(name)";
const std::string TPARAM = "scip-python python mypkg 1.0 app/Box#[T]";
const std::string TS_MODULE = "scip-typescript npm web 2.0 app/`greeter.ts`/";
const std::string TS_LEAF = "scip-typescript npm web 2.0 other/ts.";

TEST_F(Resolve, StoredSymbolResolvesToItselfWithoutTouchingTheCache) {
  auto conn = db({GREET, PARAM, "local 1"});
  EXPECT_EQ(resolve(*conn, GREET), GREET);
  EXPECT_EQ(resolve(*conn, resolve(*conn, GREET)), GREET);
  EXPECT_EQ(resolve(*conn, PARAM), PARAM);  // kinds are not looked at for a stored symbol
  EXPECT_EQ(resolve(*conn, "local 1"), "local 1");
  EXPECT_TRUE(detail::name_map_cache_paths().empty());
}

TEST_F(Resolve, NamesMatchWholeTrailingSegments) {
  auto conn = db({GREET, GREETER, TS_MODULE, TS_LEAF});
  EXPECT_EQ(resolve(*conn, "greet"), GREET);
  EXPECT_EQ(resolve(*conn, "Greeter.greet"), GREET);
  EXPECT_EQ(resolve(*conn, "app.Greeter.greet"), GREET);
  EXPECT_EQ(resolve(*conn, "mypkg.app.Greeter.greet"), GREET);  // whole dotted path, package included
  EXPECT_EQ(resolve(*conn, "Greeter"), GREETER);
  EXPECT_EQ(not_found(*conn, "eter.greet"), "no symbol named 'eter.greet' in this index");
  EXPECT_EQ(not_found(*conn, "greeter.greet"), "no symbol named 'greeter.greet' in this index");  // case-sensitive
  // The escaped leaf "greeter.ts" is keyed as a whole; the bucket "ts" holds only other/ts., which
  // does not match, so the full scan finds the module.
  EXPECT_EQ(resolve(*conn, "greeter.ts"), TS_MODULE);
  EXPECT_EQ(resolve(*conn, "other.ts"), TS_LEAF);
  EXPECT_EQ(detail::name_map_cache_paths().size(), 1u);
}

TEST_F(Resolve, AmbiguityCarriesTenSortedCandidatesAndTheTotal) {
  // Twelve symbols named greet, inserted in reverse path order; two share one dotted path (they
  // differ only in version) and must keep their table order.
  std::vector<std::string> symbols;
  for (int i = 11; i >= 2; --i) symbols.push_back("s m pkg 1 mod" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "/greet().");
  symbols.push_back("s m pkg 2 mod01/greet().");
  symbols.push_back("s m pkg 1 mod01/greet().");
  auto conn = plain_symbol_db(dir_.path() / "plain.db", symbols);
  try {
    resolve(*conn, "greet");
    FAIL() << "expected AmbiguousSymbolError";
  } catch (const AmbiguousSymbolError& e) {
    EXPECT_STREQ(e.what(), "'greet' is ambiguous (12 matches)");
    EXPECT_EQ(e.query(), "greet");
    EXPECT_EQ(e.total(), 12);
    ASSERT_EQ(e.candidates().size(), CANDIDATE_LIMIT);
    EXPECT_EQ(e.candidates()[0].symbol, "s m pkg 2 mod01/greet().");
    EXPECT_EQ(e.candidates()[1].symbol, "s m pkg 1 mod01/greet().");
    std::vector<std::string> paths;
    for (const auto& c : e.candidates()) paths.push_back(c.dotted_path);
    EXPECT_THAT(paths, ElementsAre("pkg.mod01.greet", "pkg.mod01.greet", "pkg.mod02.greet", "pkg.mod03.greet",
                                   "pkg.mod04.greet", "pkg.mod05.greet", "pkg.mod06.greet", "pkg.mod07.greet",
                                   "pkg.mod08.greet", "pkg.mod09.greet"));
    for (const auto& c : e.candidates()) {
      EXPECT_EQ(c.kind, DescriptorKind::METHOD);
      EXPECT_EQ(c.source, "scip");
      EXPECT_FALSE(c.location.has_value());
    }
    // The first dotted path names two symbols (overloads): retrying with it would fail again, so the
    // suggestion is the first candidate's symbol.
    EXPECT_EQ(e.hint(), "s m pkg 2 mod01/greet().");
  }
}

TEST_F(Resolve, TheSuggestedQualifierResolvesToExactlyOneCandidate) {
  struct Case {
    std::string label;
    std::vector<std::string> symbols;
    std::string hint;
  };
  std::vector<std::string> many = {"s m p 1 a/greet()."};
  for (int i = 1; i <= 9; ++i) many.push_back("s m p 1 m0" + std::to_string(i) + "/greet().");
  // Sorted last, beyond the ten candidates reported, and still matched by the first one's path.
  many.push_back("s m p 1 z/p/a/greet().");
  for (const Case& c : std::vector<Case>{
           {"a unique first path", {"s m p 1 a/greet().", "s m p 1 b/greet()."}, "p.a.greet"},
           {"overloads share the path", {"s m p 1 a/greet(+1).", "s m p 1 a/greet().", "s m p 1 b/greet()."},
            "s m p 1 a/greet(+1)."},
           {"a path that is a suffix of an unreported one", many, "s m p 1 a/greet()."},
       }) {
    auto conn = plain_symbol_db(dir_.path() / ("hint" + std::to_string(c.symbols.size()) + ".db"), c.symbols);
    try {
      resolve(*conn, "greet");
      ADD_FAILURE() << "expected AmbiguousSymbolError: " << c.label;
    } catch (const AmbiguousSymbolError& e) {
      EXPECT_EQ(e.hint(), c.hint) << c.label;
      // The suggestion resolves.
      EXPECT_NO_THROW(resolve(*conn, e.hint())) << c.label;
    }
  }
}

TEST_F(Resolve, TwoMatchesAreAmbiguousToo) {
  auto conn = db({GREET, MY_GREET});
  try {
    resolve(*conn, "greet");
    FAIL() << "expected AmbiguousSymbolError";
  } catch (const AmbiguousSymbolError& e) {
    EXPECT_STREQ(e.what(), "'greet' is ambiguous (2 matches)");
    EXPECT_EQ(e.total(), 2);
    ASSERT_EQ(e.candidates().size(), 2u);
    EXPECT_EQ(e.candidates()[0].symbol, GREET);  // mypkg.app.Greeter.greet < mypkg.app.MyGreeter.greet
  }
  EXPECT_EQ(resolve(*conn, "MyGreeter.greet"), MY_GREET);
}

TEST_F(Resolve, NotFoundMessages) {
  auto conn = db({GREET, PARAM, TPARAM, "local 7", "not a symbol", "s m n v broken"});
  const std::string stale = "scip-python python mypkg 0.9 app/Greeter#greet().";
  EXPECT_EQ(not_found(*conn, stale),
            "'scip-python python mypkg 0.9 app/Greeter#greet().' looks like a full SCIP symbol string but does not "
            "match anything in this index. SCIP symbols embed the package version, so this is likely stale or from a "
            "different package version -- retry with the bare name 'greet' instead.");
  const std::string only_params =
      " matches only parameters or type parameters, which are not resolution targets; pass the full SCIP symbol "
      "string to navigate to one";
  EXPECT_EQ(not_found(*conn, "name"), "'name'" + only_params);
  EXPECT_EQ(not_found(*conn, "greet.name"), "'greet.name'" + only_params);
  EXPECT_EQ(not_found(*conn, "Box.T"), "'Box.T'" + only_params);
  EXPECT_EQ(not_found(*conn, "nothing"), "no symbol named 'nothing' in this index");
  EXPECT_EQ(not_found(*conn, "it's"), "no symbol named \"it's\" in this index");
  EXPECT_EQ(not_found(*conn, ""), "no symbol named '' in this index");
  EXPECT_EQ(not_found(*conn, "local 8"), "no symbol named 'local 8' in this index");
}

TEST_F(Resolve, EmptyQueryMatchesPathsEndingInADot) {
  auto conn = db({GREET, "s m pkg v ``."});
  EXPECT_EQ(resolve(*conn, ""), "s m pkg v ``.");
}

TEST_F(Resolve, DatabaseErrorsPassThroughAndCacheNothing) {
  auto conn = sqlite::Connection::open(dir_.path() / "empty.db");
  conn->exec("CREATE TABLE unrelated (x)");
  EXPECT_THROW(resolve(*conn, "greet"), DatabaseError);
  EXPECT_THROW(name_map(*conn), DatabaseError);
  EXPECT_TRUE(detail::name_map_cache_paths().empty());
}

TEST_F(Resolve, NameMapKeepsFirstAppearanceOrderAndSkipsUnusableRows) {
  auto conn = plain_symbol_db(dir_.path() / "plain.db",
                              {GREET, "local 3", GREETER, "garbage", PARAM, TPARAM, MY_GREET, TS_MODULE});
  const NameMapPtr map = name_map(*conn);
  std::vector<std::string> keys;
  for (const auto& [key, bucket] : map->entries()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("greet", "Greeter", "greeter.ts"));
  const auto* greet = map->find("greet");
  ASSERT_NE(greet, nullptr);
  ASSERT_EQ(greet->size(), 2u);
  EXPECT_EQ((*greet)[0], (Candidate{GREET, "mypkg.app.Greeter.greet", DescriptorKind::METHOD}));
  EXPECT_EQ((*greet)[1].symbol, MY_GREET);
  EXPECT_EQ(map->find("name"), nullptr);
  EXPECT_EQ(map->find("T"), nullptr);
}

// Every candidate of the map checked against the rule, in map order: what a lookup must return.
std::vector<Candidate> scan_all(const NameMap& map, std::string_view query) {
  std::vector<Candidate> out;
  for (const auto& [key, bucket] : map.entries()) {
    for (const Candidate& c : bucket) {
      const std::string_view d = c.dotted_path;
      if (d == query || (d.size() > query.size() && d.ends_with(query) && d[d.size() - query.size() - 1] == '.')) {
        out.push_back(c);
      }
    }
  }
  return out;
}

TEST(DottedSuffixMatches, CandidatesFiledUnderAnotherKeyAreFoundInMapOrderWithoutAScan) {
  // Keys are names; paths need not end in them (a name holding '.', a path spelled otherwise, an
  // empty name), and such candidates are added out of map order.
  NameMap map;
  auto add = [&](std::string key, std::string path) {
    map.add(key, Candidate{"s:" + key + ":" + path, path, DescriptorKind::TERM, "tree-sitter"});
  };
  add("x", "q.x");
  add("a.b", "p.a.b");
  add("c", "p.c");
  add("x", "q.a.b");
  add("op", "K.operator bool");
  add("b", "s.b");
  add("a.b", "r.a.b");
  add("", "p.");
  add("bool", "K.operator bool");
  add("w", "w");
  const std::vector<std::string> queries = {"b", "a.b", "p.a.b", "r.a.b", "operator bool", "K.operator bool", "x",
                                            "q.x", "", ".", "p.", "w", "c", "absent", "a", "q.a.b", "bool", "B"};
  for (const std::string& q : queries) {
    SCOPED_TRACE("query '" + q + "'");
    const std::vector<Candidate> want = [&] {
      // The leaf's own bucket answers when it holds a hit.
      const size_t dot = q.rfind('.');
      const std::string leaf = dot == std::string::npos ? q : q.substr(dot + 1);
      std::vector<Candidate> own;
      if (const auto* bucket = map.find(leaf)) {
        for (const Candidate& c : *bucket) {
          for (const Candidate& h : scan_all(map, q)) {
            if (h == c) own.push_back(c);
          }
        }
      }
      return own.empty() ? scan_all(map, q) : own;
    }();
    EXPECT_EQ(dotted_suffix_matches(map, q), want);
  }
  // The candidates filed under another key, ordered as the map holds them.
  std::vector<std::string> b_paths;
  for (const Candidate& c : dotted_suffix_matches(map, "a.b")) b_paths.push_back(c.symbol);
  EXPECT_THAT(b_paths, ElementsAre("s:x:q.a.b", "s:a.b:p.a.b", "s:a.b:r.a.b"));
  EXPECT_EQ(dotted_suffix_matches(map, "K.operator bool").size(), 2u);
  EXPECT_TRUE(dotted_suffix_matches(map, "absent").empty());
}

TEST_F(Resolve, DottedSuffixMatchesCaseInsensitively) {
  auto conn = db({GREET, GREETER});
  const NameMapPtr map = name_map(*conn);
  EXPECT_EQ(dotted_suffix_matches(*map, "greeter.greet", {.case_sensitive = false}).size(), 1u);
  EXPECT_TRUE(dotted_suffix_matches(*map, "Greeter.greet", {.case_sensitive = false}).empty());
  EXPECT_TRUE(dotted_suffix_matches(*map, "greeter.greet").empty());
  EXPECT_EQ(dotted_suffix_matches(*map, "Greeter.greet").size(), 1u);
  EXPECT_TRUE(dotted_suffix_matches(*map, "absent").empty());

  // A map of the caller's own (syntax declarations keyed by name).
  NameMap syntax;
  syntax.add("Straße", Candidate{"python:a.py:TYPE:Straße", "a.Straße", DescriptorKind::TYPE, "tree-sitter"});
  EXPECT_EQ(dotted_suffix_matches(syntax, "a.straße", {.case_sensitive = false}).size(), 1u);
  EXPECT_EQ(dotted_suffix_matches(syntax, "Straße").front().source, "tree-sitter");
}

TEST(Candidate, EqualityHashAndJson) {
  const models::Location loc{.path = "a.py", .range = {{1, 2}, {1, 5}}};
  const Candidate a{"s", "p.s", DescriptorKind::TERM};
  const Candidate b{"s", "p.s", DescriptorKind::TERM, "scip", loc};
  EXPECT_NE(a, b);
  EXPECT_EQ(b, (Candidate{"s", "p.s", DescriptorKind::TERM, "scip", loc}));
  std::unordered_set<Candidate> set{a, b, b};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(a.to_json().dump(), R"({"symbol":"s","dotted_path":"p.s","kind":"TERM","source":"scip","location":null})");
  EXPECT_EQ(b.to_json()["location"]["path"], "a.py");
}

// ---------------------------------------------------------------------------------------------
// Name-map cache

TEST_F(Resolve, InMemoryDatabasesAreNeverCached) {
  auto mem = sqlite::Connection::open_memory();
  testing::create_converter_schema(*mem);
  testing::ConverterRows(*mem).symbol({.symbol = GREET});
  EXPECT_EQ(detail::db_path(*mem), "");
  const NameMapPtr first = name_map(*mem);
  const NameMapPtr second = name_map(*mem);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(resolve(*mem, "greet"), GREET);
  EXPECT_TRUE(detail::name_map_cache_paths().empty());
}

TEST_F(Resolve, OneMapIsSharedByConnectionsToOneFile) {
  auto first = db({GREET});
  auto second = sqlite::Connection::open(dir_.path() / "index.db");
  auto read_only = sqlite::Connection::open_immutable(dir_.path() / "index.db");
  const NameMapPtr a = name_map(*first);
  EXPECT_EQ(a.get(), name_map(*second).get());
  EXPECT_EQ(a.get(), name_map(*read_only).get());
  EXPECT_EQ(detail::name_map_cache_paths(), std::vector<std::string>{detail::db_path(*first)});
  EXPECT_TRUE(fs::path(detail::db_path(*first)).is_absolute());
}

// Snapshots in one directory are snapshots of one repository: opening a newer one retires the maps
// of the others, which nobody asks for again.
TEST_F(Resolve, ANewerSnapshotOfARepositoryRetiresTheMapsOfItsOlderOnes) {
  fs::create_directories(dir_.path() / "other");
  auto other = db({GREET}, "other/index.db");
  auto older = db({GREET, PARAM}, "index-a-1.db");
  auto newer = db({GREET, MY_GREET}, "index-b-2.db");
  const NameMapPtr kept = name_map(*other);
  const NameMapPtr old_map = name_map(*older);
  EXPECT_EQ(not_found(*older, "name"), "'name' matches only parameters or type parameters, which are not resolution "
                                       "targets; pass the full SCIP symbol string to navigate to one");
  name_map(*newer);
  EXPECT_EQ(detail::name_map_cache_paths(), (std::vector<std::string>{detail::db_path(*other), detail::db_path(*newer)}));
  EXPECT_EQ(name_map(*other).get(), kept.get());
  EXPECT_EQ(old_map->find("greet")->size(), 1u);  // still valid for its holder
}

TEST_F(Resolve, LeastRecentlyUsedOfSixtyFourIsEvicted) {
  std::vector<sqlite::ConnectionPtr> conns;
  std::vector<NameMapPtr> maps;
  // Snapshots of 65 repositories: one directory each.
  for (int i = 0; i < 65; ++i) {
    fs::create_directories(dir_.path() / ("repo" + std::to_string(i)));
    conns.push_back(db({GREET}, "repo" + std::to_string(i) + "/index.db"));
  }
  for (int i = 0; i < 64; ++i) maps.push_back(name_map(*conns[i]));
  ASSERT_EQ(detail::name_map_cache_paths().size(), 64u);

  // Asking for db0 again makes it the most recent; the 65th database then evicts db1.
  EXPECT_EQ(name_map(*conns[0]).get(), maps[0].get());
  const NameMapPtr last = name_map(*conns[64]);
  auto paths = detail::name_map_cache_paths();
  ASSERT_EQ(paths.size(), 64u);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), detail::db_path(*conns[1])), 0);
  EXPECT_EQ(paths[62], detail::db_path(*conns[0]));
  EXPECT_EQ(paths[63], detail::db_path(*conns[64]));
  EXPECT_EQ(paths[0], detail::db_path(*conns[2]));

  EXPECT_EQ(name_map(*conns[0]).get(), maps[0].get());  // survived
  const NameMapPtr rebuilt = name_map(*conns[1]);       // evicted: built anew
  EXPECT_NE(rebuilt.get(), maps[1].get());
  EXPECT_EQ(*rebuilt, *maps[1]);  // and the evicted map stays valid for its holder
  EXPECT_EQ(maps[1]->find("greet")->front().symbol, GREET);
}

}  // namespace
}  // namespace tavrin::symbols
