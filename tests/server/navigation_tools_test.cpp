// The navigation tools through the official MCP client, over snapshots published from real git
// repositories: answers with freshness, per-file gaps, the error payloads, and the key order of
// every answer as its serialised text gives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/mcp_session.h"
#include "support/indexed_repo.h"
#include "support/tools.h"
#include "tavrin/config.h"
#include "tavrin/registry.h"
#include "tavrin/server/navigation_tools.h"

namespace tavrin::servertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Keys = std::vector<std::string>;
using server::DOCUMENT_SYMBOLS_MAX;

// Key names that end a snapshot-backed answer, in their exact order. Tests compare them as
// vectors, so a reordered key fails just as a missing one does.
const Keys FRESHNESS = {"commit", "generated_at", "stale", "freshness", "checked_at", "generation"};

// Takes the tool's own keys by value and appends the freshness block, so {"symbol", "definitions"}
// becomes eight keys with the freshness ones last. Answers that carry no freshness are compared
// with a plain Keys list instead.
Keys with_freshness(Keys keys) {
  keys.insert(keys.end(), FRESHNESS.begin(), FRESHNESS.end());
  return keys;
}

// The tests count on the exact shape of these files: four Python files and one text file give the
// coverage numbers, Greeter exists once, helper twice, and line positions are asserted. Adding a
// file or shifting a line in greet.py changes expected values further down.
void write_sources(testing::GitRepo& repo) {
  repo.write("app/__init__.py", "");
  repo.write("app/greet.py",
             "class Greeter:\n"
             "    def greet(self, name):\n"
             "        return \"hi \" + name\n"
             "\n"
             "\n"
             "def main():\n"
             "    g = Greeter()\n"
             "    return g.greet(\"x\")\n");
  // run() imports and calls main from another file, which gives the SCIP test a cross-file
  // reference and an incoming call. helper is here as well as in other.py so that the bare name is
  // ambiguous.
  repo.write("app/cli.py",
             "from app.greet import main\n"
             "\n"
             "\n"
             "def run():\n"
             "    return main()\n"
             "\n"
             "\n"
             "def helper():\n"
             "    return 1\n");
  repo.write("app/other.py", "def helper():\n    return 2\n");
  repo.write("notes.txt", "plain text\n");
  repo.add_all();
  repo.commit("sources");
}

// One indexed repository, "demo", serves the whole suite, because its snapshot is built only once.
// It is indexed without the scip option, so the answers come from tree-sitter. Some tests add
// further registry rows to the same data directory, so no test may assume that "demo" is the only
// registered repository.
class SyntaxSnapshot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TAVRIN_REQUIRE_INDEX_TOOLS();
    repo_ = new testing::GitRepo();
    data_ = new testing::TempDir("tavrin-nav-data-");
    // The files must be committed before index_into runs, since the snapshot is tied to a commit
    // that expect_fresh later compares.
    write_sources(*repo_);
    published_ = new testing::PublishedSnapshot(testing::index_into(repo_->path(), "demo", data_->path()));
  }
  static void TearDownTestSuite() {
    // Released in the reverse order of creation. Deleting a null pointer does nothing, so this
    // also holds if the suite setup stopped before creating them.
    delete published_;
    delete data_;
    delete repo_;
  }
  // require_client uses ASSERT, and a fatal failure during SetUp keeps gtest from running the test
  // body.
  void SetUp() override { require_client(); }

  // Runs all steps in a single client session and returns the parsed answers, which callers pick
  // out by step position. Passing each result through answer_of also applies its checks on
  // structuredContent and isError to every answer.
  static Json answers(const Json& steps) {
    const Json out = run_session(data_->path(), steps);
    Json list = Json::array();
    for (const Json& r : out.at("results")) list.push_back(answer_of(r));
    return list;
  }
  // Starts a whole session for one call. Use answers() for several independent calls; separate
  // sessions are needed only where a later call depends on an earlier answer.
  static Json answer(const std::string& tool, const Json& args) {
    return answers(Json::array({call_step(tool, args)})).at(0);
  }
  // Ties an answer to the published run by commit and generation. The timestamps vary from run to
  // run, so only their form is checked: generated_at must be a string and checked_at must carry a
  // UTC offset.
  void expect_fresh(const Json& a) {
    EXPECT_EQ(a.at("commit"), published_->outcome.commit_sha);
    EXPECT_EQ(a.at("generation"), published_->outcome.generation);
    EXPECT_EQ(a.at("freshness"), "fresh");
    EXPECT_EQ(a.at("stale"), false);
    EXPECT_TRUE(a.at("generated_at").is_string());
    EXPECT_THAT(a.at("checked_at").get<std::string>(), HasSubstr("+00:00"));
  }

  // Static because SetUpTestSuite has no fixture object, and pointers so that construction waits
  // until the suite starts.
  static testing::GitRepo* repo_;
  static testing::TempDir* data_;
  static testing::PublishedSnapshot* published_;
};
// Static members that are not inline need these definitions outside the class. They stay null
// until SetUpTestSuite fills them.
testing::GitRepo* SyntaxSnapshot::repo_ = nullptr;
testing::TempDir* SyntaxSnapshot::data_ = nullptr;
testing::PublishedSnapshot* SyntaxSnapshot::published_ = nullptr;

TEST_F(SyntaxSnapshot, DocumentSymbolsFromTheSyntaxBaseline) {
  const Json a = answer("documentSymbols", {{"repo", "demo"}, {"path", "app/greet.py"}});
  EXPECT_EQ(keys_of(a), with_freshness({"path", "symbols", "totalSymbols", "returned", "truncated", "coverage"}));
  EXPECT_EQ(a.at("path"), "app/greet.py");
  // Nested declarations count too: the class Greeter, its method greet and the function main make
  // three.
  EXPECT_EQ(a.at("totalSymbols"), 3);
  EXPECT_EQ(a.at("returned"), 3);
  EXPECT_EQ(a.at("truncated"), false);
  std::vector<std::string> names;
  for (const Json& s : a.at("symbols")) {
    // Each symbol must carry the full key list, so the top-level Greeter and main have a
    // parentSymbol key as well.
    EXPECT_EQ(keys_of(s), (Keys{"symbol", "displayName", "kind", "range", "source", "selectionRange",
                                "positionEncoding", "qualifiedName", "parentSymbol"}));
    EXPECT_THAT(s.at("symbol").get<std::string>(), StartsWith("syntax:"));
    EXPECT_EQ(s.at("source"), "tree-sitter");
    EXPECT_EQ(s.at("positionEncoding"), "utf-8");
    names.push_back(s.at("displayName"));
  }
  // Outline order follows the source, with a class ahead of its own method.
  EXPECT_THAT(names, ElementsAre("Greeter", "greet", "main"));
  EXPECT_EQ(a.at("symbols").at(0).at("range"),
            json::parse(R"({"start": {"line": 0, "character": 0}, "end": {"line": 2, "character": 27}})"));
  EXPECT_EQ(keys_of(a.at("coverage")), (Keys{"state", "reason", "parsed", "partial", "failed", "skipped", "unsupported"}));
  EXPECT_EQ(a.at("coverage").at("state"), "complete");
  // Coverage describes the whole snapshot and not just the requested file: the four Python files,
  // including the empty __init__.py, are parsed and notes.txt is the unsupported one.
  EXPECT_EQ(a.at("coverage").at("parsed"), 4);
  EXPECT_EQ(a.at("coverage").at("unsupported"), 1);
  expect_fresh(a);
}

// A generated file of one-line functions gives a bounded outline, as searchCode bounds its lines:
// the first symbols in outline order, how many the file has, and how to reach the others.
TEST(DocumentSymbolsBound, AnOutlineBeyondTheCapIsCutWithTheCountsAndANote) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  require_client();
  testing::GitRepo repo;
  testing::TempDir data("tavrin-nav-bound-");
  // Derived from the server's own constant, so the file stays 500 symbols over the cap if the cap
  // changes.
  const size_t functions = DOCUMENT_SYMBOLS_MAX + 500;
  std::string source;
  // One function per line, numbered from zero, makes a symbol's name equal to its position in the
  // outline.
  for (size_t i = 0; i < functions; ++i) source += "def f" + std::to_string(i) + "(): return " + std::to_string(i) + "\n";
  repo.write("gen.py", source);
  repo.add_all();
  repo.commit("generated");
  testing::index_into(repo.path(), "gen", data.path());
  const Json out = run_session(data.path(), Json::array({call_step("documentSymbols", {{"repo", "gen"}, {"path", "gen.py"}})}));
  const Json a = answer_of(out.at("results").at(0));
  // The note key appears between truncated and coverage only here; the uncut outline of greet.py
  // has none.
  EXPECT_EQ(keys_of(a), with_freshness({"path", "symbols", "totalSymbols", "returned", "truncated", "note", "coverage"}));
  ASSERT_EQ(a.at("symbols").size(), DOCUMENT_SYMBOLS_MAX);
  EXPECT_EQ(a.at("symbols").at(0).at("displayName"), "f0");
  // Names start at f0, so the last one kept is numbered one below the cap. This shows that the cut
  // keeps the head of the file.
  EXPECT_EQ(a.at("symbols").back().at("displayName"), "f" + std::to_string(DOCUMENT_SYMBOLS_MAX - 1));
  // totalSymbols still counts the whole file, while returned counts what was sent.
  EXPECT_EQ(a.at("totalSymbols"), functions);
  EXPECT_EQ(a.at("returned"), DOCUMENT_SYMBOLS_MAX);
  EXPECT_EQ(a.at("truncated"), true);
  EXPECT_EQ(a.at("note"), "the first " + std::to_string(DOCUMENT_SYMBOLS_MAX) + " of " + std::to_string(functions) +
                              " symbols of gen.py, in outline order; for another one ask goToDefinition for its name, "
                              "or searchCode for `sym:<name> file:<path>`");
}

// Three different gaps in one session: a path the repository doesn't have, a tracked file without
// a grammar, and a parsed file with nothing in it. Only the first two carry an error.
TEST_F(SyntaxSnapshot, DocumentSymbolsGapsAreAnswersWithCoverage) {
  const Json list = answers(Json::array({call_step("documentSymbols", {{"repo", "demo"}, {"path", "nope.py"}}),
                                         call_step("documentSymbols", {{"repo", "demo"}, {"path", "notes.txt"}}),
                                         call_step("documentSymbols", {{"repo", "demo"}, {"path", "app/__init__.py"}})}));
  const Json& missing = list.at(0);
  // The snapshot itself was found, so even this error ends with the freshness keys, unlike the
  // errors for an unpublished repository.
  EXPECT_EQ(keys_of(missing), with_freshness({"error", "path", "coverage"}));
  EXPECT_EQ(missing.at("error"), "'nope.py' is not tracked in this snapshot");
  EXPECT_EQ(missing.at("path"), "nope.py");
  EXPECT_EQ(missing.at("coverage").at("state"), "not-indexed");
  // The reason key must be present with a null value; at() would not accept its absence.
  EXPECT_EQ(missing.at("coverage").at("reason"), nullptr);
  expect_fresh(missing);
  // Only the start is compared, which leaves the text inside the parentheses free to change.
  EXPECT_THAT(list.at(1).at("error").get<std::string>(), StartsWith("'notes.txt' has no supported syntax grammar ("));
  EXPECT_EQ(list.at(1).at("coverage").at("state"), "unsupported");
  // A parsed file without declarations has an empty list.
  EXPECT_EQ(list.at(2).at("symbols"), Json::array());
}

// Asks for the same class twice, first by name and then by the identifier that the first answer
// returned, so the two calls can't share a session.
TEST_F(SyntaxSnapshot, GoToDefinitionByNameAndBySyntaxIdentifier) {
  const Json by_name = answer("goToDefinition", {{"repo", "demo"}, {"symbol", "Greeter"}});
  EXPECT_EQ(keys_of(by_name), with_freshness({"symbol", "resolvedSymbol", "definitions"}));
  EXPECT_EQ(by_name.at("symbol"), "Greeter");
  const std::string id = by_name.at("resolvedSymbol");
  EXPECT_THAT(id, StartsWith("syntax:"));
  ASSERT_EQ(by_name.at("definitions").size(), 1u);
  const Json& loc = by_name.at("definitions").at(0);
  EXPECT_EQ(keys_of(loc), (Keys{"path", "range", "source", "positionEncoding"}));
  EXPECT_EQ(loc.at("path"), "app/greet.py");
  EXPECT_EQ(loc.at("source"), "tree-sitter");
  EXPECT_EQ(loc.at("positionEncoding"), "utf-8");
  expect_fresh(by_name);

  const Json by_id = answer("goToDefinition", {{"repo", "demo"}, {"symbol", id}});
  // An identifier needs no resolving, so resolvedSymbol is absent, while the definitions must
  // equal those found by name.
  EXPECT_EQ(keys_of(by_id), with_freshness({"symbol", "definitions"}));
  EXPECT_EQ(by_id.at("definitions"), by_name.at("definitions"));

  const Json qualified = answer("goToDefinition", {{"repo", "demo"}, {"symbol", "Greeter.greet"}});
  EXPECT_EQ(qualified.at("definitions").at(0).at("range").at("start").at("line"), 1);
}

TEST_F(SyntaxSnapshot, AmbiguousNamesListTheirCandidates) {
  const Json a = answer("goToDefinition", {{"repo", "demo"}, {"symbol", "helper"}});
  // An ambiguous name yields candidates in place of definitions, and this error has no freshness
  // keys.
  EXPECT_EQ(keys_of(a), (Keys{"error", "candidates", "candidateTotal"}));
  EXPECT_EQ(a.at("candidateTotal"), 2);
  ASSERT_EQ(a.at("candidates").size(), 2u);
  const Json& first = a.at("candidates").at(0);
  EXPECT_EQ(keys_of(first), (Keys{"symbol", "dottedPath", "kind", "source", "location"}));
  EXPECT_EQ(first.at("source"), "tree-sitter");
  EXPECT_EQ(keys_of(first.at("location")), (Keys{"path", "range", "source", "positionEncoding"}));
  // Both are top-level functions named helper: the dotted path would be the name asked again, so the
  // candidate's symbol is suggested.
  EXPECT_EQ(first.at("dottedPath"), "helper");
  EXPECT_EQ(a.at("error"), "'helper' is ambiguous in demo (2 matches). Retry with a qualifier, e.g. '" +
                               first.at("symbol").get<std::string>() + "'.");
}

// The snapshot has no SCIP data, so these three tools report what they lack instead of an empty
// result, which could be read as "no references".
TEST_F(SyntaxSnapshot, ScipOnlyToolsAnswerWithTheCapabilityError) {
  const Json list = answers(Json::array({call_step("findReferences", {{"repo", "demo"}, {"symbol", "Greeter"}}),
                                         call_step("callHierarchy", {{"repo", "demo"}, {"symbol", "main"}}),
                                         call_step("typeHierarchy", {{"repo", "demo"}, {"symbol", "Greeter"}})}));
  // Kept in the same order as the steps above, because the loop pairs them by index.
  const char* capabilities[] = {"findReferences", "callHierarchy", "typeHierarchy"};
  for (int i = 0; i < 3; ++i) {
    const Json& a = list.at(i);
    EXPECT_EQ(keys_of(a), with_freshness({"error", "requiredCapability", "reason", "recovery"})) << a.dump();
    EXPECT_EQ(a.at("requiredCapability"), capabilities[i]);
    EXPECT_THAT(a.at("recovery").get<std::string>(), HasSubstr("demo"));
    expect_fresh(a);
  }
}

TEST_F(SyntaxSnapshot, AnUnknownNameIsAPlainError) {
  const Json a = answer("goToDefinition", {{"repo", "demo"}, {"symbol", "NoSuchThing"}});
  // With nothing to suggest, the answer is the error alone: no candidates and no freshness.
  EXPECT_EQ(keys_of(a), (Keys{"error"}));
  EXPECT_THAT(a.at("error").get<std::string>(), HasSubstr("NoSuchThing"));
}

TEST_F(SyntaxSnapshot, NothingPublishedGivesTheNoIndexPayloadForEveryTool) {
  // A repository whose first run has registered it and published nothing yet.
  registry::Registry(config::registry_path(data_->path()))
      .upsert("ghost", "/srv/ghost", "python", std::nullopt, registry::INDEXING_STATUS);
  // Four tools share these arguments; documentSymbols takes a path instead of a symbol and gets
  // its own. The symbol need not exist, as the expected answer depends only on the missing index.
  const Json args = {{"repo", "ghost"}, {"symbol", "x"}};
  const Json list = answers(Json::array({call_step("documentSymbols", {{"repo", "ghost"}, {"path", "a.py"}}),
                                         call_step("goToDefinition", args), call_step("findReferences", args),
                                         call_step("callHierarchy", args), call_step("typeHierarchy", args)}));
  for (const Json& a : list) {
    EXPECT_EQ(keys_of(a), (Keys{"error", "recoveryTool", "recoveryToolArgs"})) << a.dump();
    EXPECT_EQ(a.at("error"), "no published index for local/ghost@default");
    EXPECT_EQ(a.at("recoveryTool"), "indexRepo");
    // The argument is a literal placeholder for the caller to fill in, not the /srv/ghost given to
    // the registry row.
    EXPECT_EQ(a.at("recoveryToolArgs"), (Json{{"path", "<the repo's local git working directory>"}}));
  }
}

TEST_F(SyntaxSnapshot, AnUnregisteredRepositoryIsNamedWithTheRegisteredOnesForEveryTool) {
  const Json args = {{"repo", "nobody"}, {"symbol", "x"}};
  const Json list = answers(Json::array({call_step("documentSymbols", {{"repo", "nobody"}, {"path", "a.py"}}),
                                         call_step("goToDefinition", args), call_step("findReferences", args),
                                         call_step("callHierarchy", args), call_step("typeHierarchy", args)}));
  for (const Json& a : list) {
    EXPECT_EQ(keys_of(a), (Keys{"error", "registeredRepos", "recoveryTool", "recoveryToolArgs"})) << a.dump();
    EXPECT_THAT(a.at("error").get<std::string>(), StartsWith("no repository named 'nobody' is registered"));
    // Contains rather than an exact list, since other tests in this suite leave "ghost" and
    // "broken" in the same registry.
    EXPECT_THAT(a.at("registeredRepos"), ::testing::Contains("demo"));
  }
}

TEST_F(SyntaxSnapshot, TheNoIndexPayloadExplainsAFailedRegistryRow) {
  // A first run that fails (no zoekt-git-index) publishes nothing and records the failure.
  testing::GitRepo other;
  write_sources(other);
  // The run must throw and still leave a row behind, which the next lines read back from the
  // registry.
  EXPECT_ANY_THROW(testing::index_into(other.path(), "broken", data_->path(), {.zoekt_tools = false}));
  const std::optional<registry::RegisteredRepo> row = registry::Registry(config::registry_path(data_->path())).get("broken");
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(row->status_stderr.has_value());
  const Json a = answer("goToDefinition", {{"repo", "broken"}, {"symbol", "x"}});
  // Compared with the "ghost" payload, a recorded failure adds state, cause and recovery ahead of
  // the recovery tool.
  EXPECT_EQ(keys_of(a), (Keys{"error", "state", "cause", "recovery", "recoveryTool", "recoveryToolArgs"}));
  EXPECT_EQ(a.at("state"), "failed_hard");
  // Cause and recovery are compared with the registry row and recovery_for, so the payload must
  // repeat the recorded failure word for word without this test fixing the wording.
  EXPECT_EQ(a.at("cause"), *row->status_reason);
  EXPECT_EQ(a.at("recovery"), *registry::recovery_for(*row));
  EXPECT_THAT(a.at("recovery").get<std::string>(), HasSubstr("tavrin"));
}

TEST(NavigationTools, ASnapshotWithoutMetadataHasUnknownFreshness) {
  require_client();
  TAVRIN_REQUIRE_INDEX_TOOLS();
  testing::GitRepo repo;
  testing::TempDir data("tavrin-nav-data-");
  write_sources(repo);
  // Uses its own data directory, so dropping the metadata leaves the suite's shared snapshot
  // alone.
  testing::index_into(repo.path(), "nometa", data.path(), {.drop_metadata = true});
  const Json out =
      run_session(data.path(), Json::array({call_step("goToDefinition", {{"repo", "nometa"}, {"symbol", "main"}})}));
  const Json a = answer_of(out.at("results").at(0));
  EXPECT_EQ(a.at("freshness"), "unknown");
  // Without metadata the keys remain and hold null. stale is false here too, so a reader has to
  // look at freshness to tell "unknown" from "fresh".
  EXPECT_EQ(a.at("commit"), nullptr);
  EXPECT_EQ(a.at("generated_at"), nullptr);
  EXPECT_EQ(a.at("generation"), nullptr);
  EXPECT_EQ(a.at("stale"), false);
  EXPECT_TRUE(a.at("checked_at").is_string());
}

// A snapshot enriched with SCIP data by the index run (scip-python and `scip expt-convert`).
TEST(NavigationTools, ScipServedAnswers) {
  require_client();
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(scip_python, "scip-python");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  testing::GitRepo repo;
  testing::TempDir data("tavrin-nav-data-");
  write_sources(repo);
  const testing::PublishedSnapshot published = testing::index_into(repo.path(), "scipdemo", data.path(), {.scip = true});
  // ASSERT, because the navigation checks below mean nothing unless the run really produced SCIP
  // data with references.
  ASSERT_EQ(published.outcome.snapshot_scip_state, "available");
  ASSERT_TRUE(published.facts.scip_references);

  const Json first = run_session(
      data.path(), Json::array({call_step("goToDefinition", {{"repo", "scipdemo"}, {"symbol", "Greeter"}}),
                                call_step("documentSymbols", {{"repo", "scipdemo"}, {"path", "app/greet.py"}}),
                                call_step("findReferences", {{"repo", "scipdemo"}, {"symbol", "main"}}),
                                call_step("callHierarchy", {{"repo", "scipdemo"}, {"symbol", "main"}}),
                                call_step("typeHierarchy", {{"repo", "scipdemo"}, {"symbol", "Greeter"}})}));
  const Json def = answer_of(first.at("results").at(0));
  EXPECT_EQ(keys_of(def), with_freshness({"symbol", "resolvedSymbol", "definitions"}));
  const std::string scip_symbol = def.at("resolvedSymbol");
  // Only the scheme at the start and the descriptor at the end are fixed; the part between them is
  // left open.
  EXPECT_THAT(scip_symbol, StartsWith("scip-python python "));
  EXPECT_THAT(scip_symbol, ::testing::EndsWith("`app.greet`/Greeter#"));
  EXPECT_EQ(def.at("definitions").at(0).at("source"), "scip");
  // SCIP locations give a null encoding, where tree-sitter ones say utf-8.
  EXPECT_EQ(def.at("definitions").at(0).at("positionEncoding"), nullptr);
  EXPECT_EQ(def.at("definitions").at(0).at("path"), "app/greet.py");

  const Json outline = answer_of(first.at("results").at(1));
  // An outline served from SCIP has no coverage key, unlike the syntax one.
  EXPECT_EQ(keys_of(outline), with_freshness({"path", "symbols", "totalSymbols", "returned", "truncated"}));
  EXPECT_FALSE(outline.at("symbols").empty());
  EXPECT_EQ(outline.at("symbols").at(0).at("source"), "scip");

  const Json refs = answer_of(first.at("results").at(2));
  EXPECT_EQ(keys_of(refs), with_freshness({"symbol", "resolvedSymbol", "references"}));
  // A set folds repeated hits in one file together. main occurs in greet.py only at its own
  // definition, so expecting that path means the definition is listed among the references.
  std::set<std::string> paths;
  for (const Json& r : refs.at("references")) paths.insert(r.at("path"));
  EXPECT_EQ(paths, (std::set<std::string>{"app/cli.py", "app/greet.py"}));

  const Json calls = answer_of(first.at("results").at(3));
  EXPECT_EQ(keys_of(calls), with_freshness({"symbol", "resolvedSymbol", "incomingCalls", "outgoingCalls"}));
  // The incoming call comes from run() in cli.py. It is asserted non-empty before the first
  // element is read.
  ASSERT_FALSE(calls.at("incomingCalls").empty());
  EXPECT_EQ(keys_of(calls.at("incomingCalls").at(0)), (Keys{"symbol", "location"}));
  EXPECT_EQ(keys_of(calls.at("incomingCalls").at(0).at("symbol")), (Keys{"symbol", "displayName", "kind"}));

  const Json types = answer_of(first.at("results").at(4));
  // Type data may be missing even when references are available, so the published facts decide
  // which of the two answer shapes is expected.
  if (published.facts.scip_types) {
    EXPECT_EQ(keys_of(types), with_freshness({"symbol", "resolvedSymbol", "supertypes", "subtypes"}));
  } else {
    EXPECT_EQ(types.at("requiredCapability"), "typeHierarchy");
  }

  // A full SCIP symbol answers for itself: no resolvedSymbol.
  const Json exact =
      run_session(data.path(), Json::array({call_step("goToDefinition", {{"repo", "scipdemo"}, {"symbol", scip_symbol}})}));
  const Json exact_def = answer_of(exact.at("results").at(0));
  EXPECT_EQ(keys_of(exact_def), with_freshness({"symbol", "definitions"}));
  EXPECT_EQ(exact_def.at("definitions"), def.at("definitions"));
}

}  // namespace
}  // namespace tavrin::servertest
