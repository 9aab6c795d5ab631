/*
 * Exercises a SQLite store of packages and the dependency edges between them, filled from the
 * symbol occurrences in converter databases. The tests write small databases, populate the store
 * one repository at a time, then compare the rows read over a second connection or the dependents
 * found by walking edges backwards. A package row carries the repository that defines it, or ""
 * while none does. The order of calls is part of what is tested: indexing a repository later
 * claims the unowned row its dependents already point at, and forgetting it makes the row unowned
 * again.
 */
#include "tavrin/graph.h"

#include <gtest/gtest.h>

#include <tuple>

#include "support/converter_db.h"
#include "support/git_repo.h"
#include "tavrin/common/errors.h"
#include "tavrin/common/sqlite.h"

namespace tavrin::graph {
namespace {

using testing::DocumentSpec;
using testing::IndexSpec;
using testing::OccurrenceSpec;
using testing::TempDir;

// The SCIP role bit for a definition. An occurrence with roles 0 is a reference, and this
// difference decides whether a package counts as the repository's own or as a dependency.
constexpr int32_t DEFINITION = 1;

// Builds scheme, manager, name, version and descriptor, separated by spaces. The scheme stays
// scip-typescript even when a test passes "python", so the expected "python:..." names must come
// from the manager field.
std::string sym(const std::string& manager, const std::string& name, const std::string& descriptor) {
  return "scip-typescript " + manager + " " + name + " 1.0.0 src/`a.ts`/" + descriptor;
}

// A converter database in which the repository defines symbols of `own` and references symbols of
// `refs` (package names as "<manager> <name>").
sqlite::ConnectionPtr scip_db(const TempDir& dir, const std::string& file,
                              const std::vector<std::pair<std::string, std::string>>& own,
                              const std::vector<std::pair<std::string, std::string>>& refs) {
  // One document is enough, because ownership is judged by who defines a symbol and not by the
  // file it is in.
  DocumentSpec doc{.relative_path = "src/a.ts"};
  // Raised after each occurrence, so no two of them share a range.
  int32_t line = 0;
  for (const auto& [manager, name] : own) {
    doc.occurrences.push_back({.range = {line++, 0, 3}, .symbol = sym(manager, name, "f()."), .symbol_roles = DEFINITION});
    // A reference to an own symbol does not make the package a dependency.
    doc.occurrences.push_back({.range = {line++, 0, 3}, .symbol = sym(manager, name, "f()."), .symbol_roles = 0});
  }
  // The referenced symbols use g() where the own ones use f(), and have no definition in this
  // database, which is what makes their packages dependencies.
  for (const auto& [manager, name] : refs) {
    doc.occurrences.push_back({.range = {line++, 0, 3}, .symbol = sym(manager, name, "g()."), .symbol_roles = 0});
  }
  // A local symbol names no package. It is defined here, in each database this helper writes, to
  // show that it adds nothing to the own packages.
  doc.occurrences.push_back({.range = {line++, 0, 3}, .symbol = "local 7", .symbol_roles = DEFINITION});
  testing::write_converter_db(dir / file, IndexSpec{.documents = {doc}});
  return sqlite::Connection::open(dir / file);
}

// A copy of the two tables with ids replaced by names. An edge reads as repository and name of the
// dependent, then repository and name of the package it depends on.
struct Graph {
  std::vector<std::tuple<std::string, std::string>> packages;
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> edges;
};

// Opens its own connection while the store is still open, so it sees what the store has committed
// to the file.
Graph read_graph(const std::filesystem::path& db_path) {
  auto db = sqlite::Connection::open(db_path);
  Graph g;
  // Sorted so that results can be compared with literals whatever order the rows were inserted in.
  for (auto& row : db->query("SELECT repo, name FROM packages ORDER BY repo, name")) {
    g.packages.emplace_back(std::get<std::string>(row[0]), std::get<std::string>(row[1]));
  }
  // The joins turn row ids into names. They are inner joins, so an edge whose package row is gone
  // would be absent from the result rather than appear with empty names.
  for (auto& row : db->query("SELECT f.repo, f.name, t.repo, t.name FROM edges e JOIN packages f ON f.id = "
                             "e.from_package_id JOIN packages t ON t.id = e.to_package_id ORDER BY 1, 2, 3, 4")) {
    g.edges.emplace_back(std::get<std::string>(row[0]), std::get<std::string>(row[1]), std::get<std::string>(row[2]),
                         std::get<std::string>(row[3]));
  }
  return g;
}

// The result is "manager:name", or the bare name when the manager is the placeholder ".". Local
// symbols, an empty string, a missing descriptor and a package name of "." give nullopt.
TEST(PackageOfSymbol, ReadsManagerAndNameWithEscapedSpaces) {
  EXPECT_EQ(package_of_symbol("scip-typescript npm @scope/name 1.0.0 src/`a.ts`/f()."), "npm:@scope/name");
  // Inside a symbol field a doubled space stands for one literal space, so "my  pkg" is a single
  // field and the version is still found after it.
  EXPECT_EQ(package_of_symbol("scip-python python my  pkg 0.1 `m`/f()."), "python:my pkg");
  EXPECT_EQ(package_of_symbol("semanticdb maven . . a/B#"), std::nullopt);  // no package name
  EXPECT_EQ(package_of_symbol("scip-go . github.com/x/y v1 `y`/F()."), "github.com/x/y");
  EXPECT_EQ(package_of_symbol("local 12"), std::nullopt);
  EXPECT_EQ(package_of_symbol("scip-typescript npm name 1.0.0"), std::nullopt);  // no descriptor
  EXPECT_EQ(package_of_symbol(""), std::nullopt);
}

// Two own packages and two dependencies give 2 * 2 = 4 edges, since the index does not tell which
// own package uses which dependency.
TEST(GraphStore, PopulatesOwnPackagesDependenciesAndEdges) {
  TempDir dir;
  auto conn = scip_db(dir, "app.db", {{"npm", "@demo/app"}, {"npm", "@demo/util"}},
                      {{"npm", "typescript"}, {"npm", "left-pad"}});
  RepoPackages pk = packages_of_scip_database(*conn);
  EXPECT_EQ(pk.own, (std::vector<std::string>{"npm:@demo/app", "npm:@demo/util"}));
  // Sorted by name, not in the order of first reference, which was typescript first.
  EXPECT_EQ(pk.dependencies, (std::vector<std::string>{"npm:left-pad", "npm:typescript"}));

  // The "data" directory does not exist yet, so the store has to create it before it can open the
  // file.
  GraphStore store(dir / "data" / "registry.db");
  populate_graph_for_repo(store, "app", *conn);
  Graph g = read_graph(dir / "data" / "registry.db");
  EXPECT_EQ(g.packages.size(), 4u);
  // Every own package depends on every dependency; dependencies nobody indexed have repo "".
  EXPECT_EQ(g.edges, (decltype(g.edges){{"app", "npm:@demo/app", "", "npm:left-pad"},
                                        {"app", "npm:@demo/app", "", "npm:typescript"},
                                        {"app", "npm:@demo/util", "", "npm:left-pad"},
                                        {"app", "npm:@demo/util", "", "npm:typescript"}}));

  // A second population replaces the edges; clearing keeps the packages.
  auto fewer = scip_db(dir, "app2.db", {{"npm", "@demo/app"}}, {{"npm", "typescript"}});
  // This index lacks @demo/util and left-pad, so three of the four earlier edges must go and only
  // app to typescript stays.
  populate_graph_for_repo(store, "app", *fewer);
  g = read_graph(dir / "data" / "registry.db");
  EXPECT_EQ(g.edges, (decltype(g.edges){{"app", "npm:@demo/app", "", "npm:typescript"}}));
  clear_graph_edges_for_repo(store, "app");
  g = read_graph(dir / "data" / "registry.db");
  EXPECT_TRUE(g.edges.empty());
  // All four rows survive, even those of @demo/util and left-pad, to which no edge leads any more.
  // Clearing edges is thus weaker than forgetting a repository.
  EXPECT_EQ(g.packages.size(), 4u);
}

TEST(GraphStore, AnUnnamedOwnPackageTakesTheNameGivenForIt) {
  TempDir dir;
  // scip-python names the project's own package "." when it cannot read the project's name; the
  // TypeScript built-in typings are "." too, and are only ever referenced.
  const std::string own = "scip-python python . 0c1d `src.app.core`/run().";
  DocumentSpec doc{.relative_path = "src/app/core.py"};
  // Python's "." is defined here and so is an own package without a name. The npm "." is only
  // referenced, and click is an ordinary dependency.
  doc.occurrences = {{.range = {0, 0, 3}, .symbol = own, .symbol_roles = DEFINITION},
                     {.range = {1, 0, 3}, .symbol = own, .symbol_roles = 0},
                     {.range = {2, 0, 3}, .symbol = "scip-typescript npm . . lib/`lib.dom.d.ts`/Node#", .symbol_roles = 0},
                     {.range = {3, 0, 3}, .symbol = "scip-python python click 8.1.7 `click.core`/echo().", .symbol_roles = 0}};
  testing::write_converter_db(dir / "app.db", IndexSpec{.documents = {doc}});
  auto conn = sqlite::Connection::open(dir / "app.db");

  // With no name given, neither "." package is reported, neither as own nor as a dependency.
  EXPECT_EQ(packages_of_scip_database(*conn), (RepoPackages{.own = {}, .dependencies = {"python:click"}}));
  // The given name goes only to the "." that the repository defines; npm's "." stays out of both
  // lists.
  EXPECT_EQ(packages_of_scip_database(*conn, {.unnamed_package_name = "my-app"}),
            (RepoPackages{.own = {"python:my-app"}, .dependencies = {"python:click"}}));

  GraphStore store(dir / "registry.db");
  populate_graph_for_repo(store, "app", *conn, {.unnamed_package_name = "my-app"});
  // The name passed to the populate call must reach the stored edges too, not just the list of
  // packages.
  EXPECT_EQ(read_graph(dir / "registry.db").edges, (decltype(Graph::edges){{"app", "python:my-app", "", "python:click"}}));
}

TEST(GraphStore, DependencyEdgesFollowTheRepositoryThatDefinesThePackage) {
  TempDir dir;
  GraphStore store(dir / "registry.db");
  // "web" is indexed first and depends on lib's package before lib is indexed.
  populate_graph_for_repo(store, "web", *scip_db(dir, "web.db", {{"npm", "web"}}, {{"npm", "lib"}}));
  // Nobody defines npm:lib yet, so the edge ends at a row with repo "".
  EXPECT_EQ(read_graph(dir / "registry.db").edges, (decltype(Graph::edges){{"web", "npm:web", "", "npm:lib"}}));
  // Only lib is populated here, yet the edge stored for web must now end at lib's row.
  populate_graph_for_repo(store, "lib", *scip_db(dir, "lib.db", {{"npm", "lib"}}, {}));
  Graph g = read_graph(dir / "registry.db");
  EXPECT_EQ(g.edges, (decltype(g.edges){{"web", "npm:web", "lib", "npm:lib"}}));
  // Two rows, not three: no unowned npm:lib remains beside the owned one, which would split its
  // dependents between two rows.
  EXPECT_EQ(g.packages, (decltype(g.packages){{"lib", "npm:lib"}, {"web", "npm:web"}}));
  // A repository indexed later points straight at lib's row.
  populate_graph_for_repo(store, "cli", *scip_db(dir, "cli.db", {{"npm", "cli"}}, {{"npm", "lib"}}));
  EXPECT_EQ(read_graph(dir / "registry.db").edges,
            (decltype(Graph::edges){{"cli", "npm:cli", "lib", "npm:lib"}, {"web", "npm:web", "lib", "npm:lib"}}));

  // Forgetting lib removes its rows; its dependents keep their edges to an unowned row.
  store.forget_repo("lib");
  g = read_graph(dir / "registry.db");
  EXPECT_EQ(g.edges, (decltype(g.edges){{"cli", "npm:cli", "", "npm:lib"}, {"web", "npm:web", "", "npm:lib"}}));
  // The npm:lib row is back without an owner because cli and web still need a target for their
  // edges.
  EXPECT_EQ(g.packages, (decltype(g.packages){{"", "npm:lib"}, {"cli", "npm:cli"}, {"web", "npm:web"}}));
}

TEST(GraphStore, ForgettingARepositoryTakesTheExternalPackagesOnlyItDependedOn) {
  TempDir dir;
  GraphStore store(dir / "registry.db");
  // The setup shares react between both repositories, leaves left-pad to app alone, and makes app
  // a dependency of web, so each fate a row can have on forgetting is covered.
  populate_graph_for_repo(store, "app",
                          *scip_db(dir, "app.db", {{"npm", "app"}}, {{"npm", "left-pad"}, {"npm", "react"}}));
  populate_graph_for_repo(store, "web",
                          *scip_db(dir, "web.db", {{"npm", "web"}}, {{"npm", "react"}, {"npm", "app"}}));

  store.forget_repo("app");
  const Graph g = read_graph(dir / "registry.db");
  // left-pad was app's alone; react is still web's dependency, and app itself becomes one.
  EXPECT_EQ(g.packages, (decltype(g.packages){{"", "npm:app"}, {"", "npm:react"}, {"web", "npm:web"}}));
  EXPECT_EQ(g.edges, (decltype(g.edges){{"web", "npm:web", "", "npm:app"}, {"web", "npm:web", "", "npm:react"}}));

  store.forget_repo("web");
  // Removing web takes away the last edges to npm:app and npm:react, so these unowned rows must
  // disappear along with web's own.
  EXPECT_TRUE(read_graph(dir / "registry.db").packages.empty());
}

// The edges form the chain top, app, mid, core, with side also depending on core directly. The
// walk runs against them from core and stops after two hops.
TEST(BlastRadius, TwoHopReverseWalkFromTheRepositorysPackage) {
  TempDir dir;
  GraphStore store(dir / "registry.db");
  populate_graph_for_repo(store, "core", *scip_db(dir, "core.db", {{"npm", "@org/core"}}, {}));
  populate_graph_for_repo(store, "mid", *scip_db(dir, "mid.db", {{"npm", "mid"}}, {{"npm", "@org/core"}}));
  populate_graph_for_repo(store, "app", *scip_db(dir, "app.db", {{"npm", "app"}}, {{"npm", "mid"}}));
  populate_graph_for_repo(store, "top", *scip_db(dir, "top.db", {{"npm", "top"}}, {{"npm", "app"}}));
  populate_graph_for_repo(store, "side", *scip_db(dir, "side.db", {{"npm", "side"}}, {{"npm", "@org/core"}}));

  // Ordered by hops first: app comes after side because it is two hops away, although its name
  // sorts earlier.
  const BlastRadius expected{.dependents = {{"mid", "npm:mid", 1}, {"side", "npm:side", 1}, {"app", "npm:app", 2}}};
  EXPECT_EQ(blast_radius(store, "core", "npm:@org/core"), expected);  // "top" is three hops away
  EXPECT_EQ(blast_radius(store, "core", "@org/core"), expected);      // without the manager
  // Only the package part of a symbol counts. "Thing#" occurs in no database written here and the
  // answer is still the same.
  EXPECT_EQ(blast_radius(store, "core", sym("npm", "@org/core", "Thing#")), expected);  // a symbol
  // A package the repository does not have is an error that lists the ones it has.
  for (const auto& [repo, package, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"mid", "npm:@org/core", "no package 'npm:@org/core' is registered for mid \u2014 its packages: npm:mid"},
           {"core", "npm:nothing", "no package 'npm:nothing' is registered for core \u2014 its packages: npm:@org/core"},
           {"nobody", "npm:mid", "no package 'npm:mid' is registered for nobody \u2014 it has no packages in the "
                                 "dependency graph"},
       }) {
    // The first case is the subtle one: mid depends on @org/core but does not define it, and a
    // plain package name is looked up only among the repository's own packages.
    try {
      blast_radius(store, repo, package);
      ADD_FAILURE() << "expected UnknownPackageError for " << package;
    } catch (const UnknownPackageError& e) {
      // Compares the whole text, so both endings are fixed: the list of packages, and the wording
      // for a repository that has none.
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // Compares the dumped text and not a parsed value, so the order of the keys is checked as well.
  EXPECT_EQ(expected.dependents[0].to_json().dump(), R"({"repo":"mid","package":"npm:mid","hops":1})");

  // Without SCIP data a repository's edges are cleared, so it no longer shows up.
  clear_graph_edges_for_repo(store, "side");
  // Only side drops out; the path from core through mid to app does not use its edges.
  EXPECT_EQ(blast_radius(store, "core", "npm:@org/core").dependents,
            (std::vector<Dependent>{{"mid", "npm:mid", 1}, {"app", "npm:app", 2}}));
}

// Python names match as the packaging standard normalises them; other managers' names exactly.
TEST(BlastRadius, PythonPackageNamesMatchAfterNormalisation) {
  struct Case {
    std::string stored;
    std::string query;
    bool matches;
  };
  // For Python, case is ignored and a run of "-", "_" and "." counts as one separator, so
  // "zope-_.interface" equals "zope.interface". A manager given in the query must agree:
  // "pypi:flask" does not find "python:Flask". npm names keep their case, so "react" does not find
  // "React".
  for (const Case& c : std::vector<Case>{
           {"python:Flask", "flask", true},
           {"python:Flask", "FLASK", true},
           {"python:Flask", "python:flask", true},
           {"python:zope.interface", "Zope__Interface", true},
           {"python:zope.interface", "zope-_.interface", true},
           {"python:my_pkg", "my.pkg", true},
           {"python:Flask", "pypi:flask", false},
           {"python:Flask", "flasks", false},
           {"npm:React", "react", false},
           {"npm:@org/core", "@org/core", true},
           {"npm:@org/core", "npm:@org/core", true},
       }) {
    EXPECT_EQ(package_matches(c.stored, c.query), c.matches) << c.stored << " / " << c.query;
  }
  // The same rule seen through the store, where the package is kept under its original spelling
  // "Flask" and must still be found by the other spellings.
  TempDir dir;
  GraphStore store(dir / "registry.db");
  populate_graph_for_repo(store, "flask", *scip_db(dir, "flask.db", {{"python", "Flask"}}, {}));
  populate_graph_for_repo(store, "app", *scip_db(dir, "app.db", {{"python", "app"}}, {{"python", "Flask"}}));
  const std::vector<Dependent> expected = {{"app", "python:app", 1}};
  for (const std::string query : {"Flask", "flask", "python:flask"}) {
    EXPECT_EQ(blast_radius(store, "flask", query).dependents, expected) << query;
  }
}

// The symbols the navigation tools hand out: scip-python names a project indexed in its own virtual
// environment ".", and the distributions installed beside it by their names.
TEST(BlastRadius, SymbolsOfTheUnnamedPackageAndOfDependenciesStartFromTheirPackages) {
  // Builds the chain web, my-app, click, in which my-app is app's unnamed package under the name
  // given for it.
  TempDir dir;
  DocumentSpec doc{.relative_path = "src/app/core.py"};
  doc.occurrences = {
      {.range = {0, 0, 3}, .symbol = "scip-python python . 0c1d `app.core`/run().", .symbol_roles = DEFINITION},
      {.range = {1, 0, 3}, .symbol = "scip-python python click 8.1.7 `click.core`/echo().", .symbol_roles = 0}};
  testing::write_converter_db(dir / "app.db", IndexSpec{.documents = {doc}});
  GraphStore store(dir / "registry.db");
  // The temporary connection lives until the end of this full expression, so it stays open while
  // the store reads from it.
  populate_graph_for_repo(store, "app", *sqlite::Connection::open(dir / "app.db"), {.unnamed_package_name = "my-app"});
  // web refers to the package as my-app, which must be the same row that app's "." was stored
  // under.
  populate_graph_for_repo(store, "web", *scip_db(dir, "web.db", {{"python", "web"}}, {{"python", "my-app"}}));
  populate_graph_for_repo(store, "click", *scip_db(dir, "click.db", {{"python", "click"}}, {}));

  struct Case {
    std::string repo;
    std::string symbol;
    std::vector<Dependent> dependents;
  };
  // From click the walk meets app's package at one hop and web's at two, whichever repository
  // asks. The asking repository is reported when it depends on the starting package, as web does
  // in the third case.
  for (const Case& c : std::vector<Case>{
           // The repository's own symbol, named ".", is its own package's.
           {"app", "scip-python python . 0c1d `app.core`/run().", {{"web", "python:web", 1}}},
           // A dependency's symbol starts from that distribution: the asking repository depends on it.
           {"app", "scip-python python click 8.1.7 `click.core`/echo().", {{"app", "python:my-app", 1}, {"web", "python:web", 2}}},
           {"web", "scip-python python my-app 0.1 `app.core`/run().", {{"web", "python:web", 1}}},
           {"click", "scip-python python click 8.1.7 `click.core`/echo().", {{"app", "python:my-app", 1}, {"web", "python:web", 2}}},
       }) {
    EXPECT_EQ(blast_radius(store, c.repo, c.symbol).dependents, c.dependents) << c.repo << " " << c.symbol;
  }
  // A symbol of a package the repository neither has nor depends on, and one of "." where the
  // repository has no package of that manager, are errors that list the packages it has.
  for (const auto& [repo, symbol, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"web", "scip-python python flask 3.0 `flask.app`/Flask#",
            "no package 'scip-python python flask 3.0 `flask.app`/Flask#' is registered for web \u2014 its packages: "
            "python:web"},
           {"click", "scip-typescript npm . . lib/`lib.dom.d.ts`/Node#",
            "no package 'scip-typescript npm . . lib/`lib.dom.d.ts`/Node#' is registered for click \u2014 its "
            "packages: python:click"},
       }) {
    // The message quotes the symbol as it was passed in, not the package read from it.
    try {
      blast_radius(store, repo, symbol);
      ADD_FAILURE() << "expected UnknownPackageError for " << symbol;
    } catch (const UnknownPackageError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// From a the walk reaches b at one hop and would come back to a at the second. The result must
// hold b once and leave the starting package out.
TEST(BlastRadius, CyclesAndTheQueriedRepositoryAreNotReported) {
  TempDir dir;
  GraphStore store(dir / "registry.db");
  populate_graph_for_repo(store, "a", *scip_db(dir, "a.db", {{"npm", "a"}}, {{"npm", "b"}}));
  populate_graph_for_repo(store, "b", *scip_db(dir, "b.db", {{"npm", "b"}}, {{"npm", "a"}}));
  EXPECT_EQ(blast_radius(store, "a", "npm:a").dependents, (std::vector<Dependent>{{"b", "npm:b", 1}}));
}

// Closing twice is allowed, and work after that raises a DatabaseError.
TEST(GraphStore, ClosedStoreRefusesWork) {
  TempDir dir;
  GraphStore store(dir / "registry.db");
  store.close();
  store.close();
  EXPECT_THROW(clear_graph_edges_for_repo(store, "x"), tavrin::DatabaseError);
}

}  // namespace
}  // namespace tavrin::graph
