// documentSymbols, goToDefinition and findReferences write their answers straight into both forms:
// those bytes must be exactly what the answer object gives when it is written out (compact
// structuredContent, indented text), for answers from the syntax baseline and from SCIP, and must
// reach a real MCP client (the official TypeScript SDK) unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "server/mcp_session.h"
#include "support/indexed_repo.h"
#include "support/tools.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/config.h"
#include "tavrin/query/query.h"
#include "tavrin/server/navigation_tools.h"

namespace tavrin::servertest {
namespace {

namespace mcp = server::mcp;

// Outlines with non-ASCII names (beyond the BMP too), nested members, a path that needs escaping,
// a parsed file without declarations and one of about a megabyte.
void write_outline_sources(testing::GitRepo& repo) {
  repo.write("pkg/__init__.py", "");
  repo.write("pkg/unicode.py",
             "class Größe:\n"
             "    def maß(self):\n"
             "        return 1\n"
             "\n"
             "    class Innen:\n"
             "        def tief(self):\n"
             "            return 2\n"
             "\n"
             "\n"
             "def 日本語():\n"
             "    return 3\n"
             "\n"
             "\n"
             "def 𝔘nicode():\n"
             "    return 4\n");
  repo.write("pkg/quote \"and\" back\\slash.py", "def odd():\n    return 5\n");
  std::string large;
  for (int i = 0; i < 2500; ++i) {
    large += "class Shape" + std::to_string(i) + ":\n    def area(self):\n        return " + std::to_string(i) + "\n\n";
  }
  repo.write("pkg/large.py", large);
  repo.add_all();
  repo.commit("outline sources");
}

const std::vector<std::string> PATHS = {"pkg/unicode.py", "pkg/quote \"and\" back\\slash.py", "pkg/__init__.py",
                                        "pkg/large.py"};

// Both forms of the answer as the object path writes them.
mcp::PreparedAnswer written_object(const std::string& path, const query::DocumentSymbolsResult& result) {
  const Json object = server::document_symbols_object(path, result);
  return mcp::PreparedAnswer{json::dumps_compact(object), json::dumps_indent(object, 2, false)};
}

// Empty when the texts are equal, else where they first differ with a little of each around it
// (an outline of a megabyte would drown the report).
std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  const auto at = static_cast<size_t>(std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()),
                                                    want.begin()).first - got.begin());
  const size_t from = at < 80 ? 0 : at - 80;
  return "byte " + std::to_string(at) + " of " + std::to_string(got.size()) + "/" + std::to_string(want.size()) +
         ": got ..." + got.substr(from, 160) + " want ..." + want.substr(from, 160);
}

void expect_same_bytes(const mcp::PreparedAnswer& prepared, const Json& object) {
  EXPECT_EQ(first_difference(prepared.structured, json::dumps_compact(object)), "");
  EXPECT_EQ(first_difference(prepared.text, json::dumps_indent(object, 2, false)), "");
}

// Definitions and references of `names` (names that resolve to another symbol text carry
// resolvedSymbol); a name without references is written as well.
void expect_same_location_bytes(const fs::path& data, const std::string& slug, const std::vector<std::string>& names,
                                bool references) {
  const query::QueryService service(config::new_connection_cache(data));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const query::DefinitionAnswer definitions = service.resolve_definition(slug, name);
    EXPECT_FALSE(definitions.definitions.empty());
    expect_same_bytes(server::prepared_definitions(name, definitions), server::definitions_object(name, definitions));
    if (!references) continue;
    const query::ReferencesAnswer found = service.find_references(slug, name);
    expect_same_bytes(server::prepared_references(name, found), server::references_object(name, found));
  }
}

void expect_same_bytes(const fs::path& data, const std::string& slug, const std::vector<std::string>& paths) {
  const query::QueryService service(config::new_connection_cache(data));
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const query::DocumentSymbolsResult result = service.get_document_symbols(slug, path);
    ASSERT_FALSE(result.error) << *result.error;
    const mcp::PreparedAnswer prepared = server::prepared_document_symbols(path, result);
    const mcp::PreparedAnswer expected = written_object(path, result);
    EXPECT_EQ(first_difference(prepared.structured, expected.structured), "");
    EXPECT_EQ(first_difference(prepared.text, expected.text), "");
  }
}

TEST(PreparedAnswers, SyntaxOutlinesAreWrittenAsTheObjectWouldBe) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  testing::GitRepo repo;
  testing::TempDir data("tavrin-outline-data-");
  write_outline_sources(repo);
  testing::index_into(repo.path(), "outline", data.path());

  const query::QueryService service(config::new_connection_cache(data.path()));
  const query::DocumentSymbolsResult unicode = service.get_document_symbols("outline", "pkg/unicode.py");
  ASSERT_TRUE(unicode.entries);
  std::vector<std::string> qualified;
  for (const models::DocumentSymbolEntry& e : *unicode.entries) qualified.push_back(e.qualifiedName.value_or(""));
  EXPECT_THAT(qualified, ::testing::ElementsAre("Größe", "Größe.maß", "Größe.Innen", "Größe.Innen.tief", "日本語",
                                                "𝔘nicode"));
  EXPECT_EQ(service.get_document_symbols("outline", "pkg/__init__.py").entries->size(), 0u);
  // An outline beyond the answer's cap: both forms are cut alike.
  EXPECT_EQ(service.get_document_symbols("outline", "pkg/large.py").entries->size(), 5000u);

  expect_same_bytes(data.path(), "outline", PATHS);
  expect_same_location_bytes(data.path(), "outline", {"Größe.maß", "𝔘nicode", "odd", "Shape7.area"}, false);
}

TEST(PreparedAnswers, TheClientReceivesTheObjectsBytes) {
  require_client();
  TAVRIN_REQUIRE_INDEX_TOOLS();
  testing::GitRepo repo;
  testing::TempDir data("tavrin-outline-data-");
  write_outline_sources(repo);
  testing::index_into(repo.path(), "outline", data.path());

  Json steps = Json::array();
  for (const std::string& path : PATHS) steps.push_back(call_step("documentSymbols", {{"repo", "outline"}, {"path", path}}));
  steps.push_back(call_step("goToDefinition", {{"repo", "outline"}, {"symbol", "Größe.maß"}}));
  steps.push_back(call_step("findReferences", {{"repo", "outline"}, {"symbol", "odd"}}));
  const Json out = run_session(data.path(), steps);
  ASSERT_EQ(out.at("results").size(), PATHS.size() + 2) << out.dump().substr(0, 2000);

  const Json& definition = out.at("results").at(PATHS.size()).at("result");
  EXPECT_EQ(definition.at("isError"), false);
  EXPECT_EQ(definition.at("content").at(0).at("text").get<std::string>(),
            json::dumps_indent(definition.at("structuredContent"), 2, false));
  EXPECT_EQ(definition.at("structuredContent").at("definitions").at(0).at("path"), "pkg/unicode.py");
  // Without SCIP there are no references: that answer is an error object, flagged as one.
  const Json& references = out.at("results").at(PATHS.size() + 1).at("result");
  EXPECT_EQ(references.at("isError"), true);
  EXPECT_TRUE(references.at("structuredContent").contains("error"));

  const query::QueryService service(config::new_connection_cache(data.path()));
  for (size_t i = 0; i < PATHS.size(); ++i) {
    SCOPED_TRACE(PATHS[i]);
    const Json& result = out.at("results").at(i).at("result");
    query::DocumentSymbolsResult expected = service.get_document_symbols("outline", PATHS[i]);
    // The one member that differs between two calls: when the answer was made.
    expected.freshness.checked_at =
        timeutil::parse_iso(result.at("structuredContent").at("checked_at").get<std::string>()).value();
    const Json object = server::document_symbols_object(PATHS[i], expected);
    EXPECT_EQ(result.at("isError"), false);
    // The text is compared byte for byte; structuredContent went through the client's parser, so it
    // is compared as a value, key order included.
    EXPECT_EQ(first_difference(result.at("content").at(0).at("text").get<std::string>(),
                               json::dumps_indent(object, 2, false)),
              "");
    EXPECT_TRUE(result.at("structuredContent") == object);
    EXPECT_TRUE(answer_of(out.at("results").at(i)) == object);
  }
}

// SCIP outlines carry nulls where syntax ones carry values (selection range, encoding, names).
TEST(PreparedAnswers, ScipOutlinesAreWrittenAsTheObjectWouldBe) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(scip_python, "scip-python");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  testing::GitRepo repo;
  testing::TempDir data("tavrin-outline-data-");
  write_outline_sources(repo);
  const testing::PublishedSnapshot published =
      testing::index_into(repo.path(), "scipoutline", data.path(), {.scip = true});
  ASSERT_EQ(published.outcome.snapshot_scip_state, "available");

  const query::QueryService service(config::new_connection_cache(data.path()));
  const query::DocumentSymbolsResult unicode = service.get_document_symbols("scipoutline", "pkg/unicode.py");
  ASSERT_TRUE(unicode.entries);
  ASSERT_FALSE(unicode.entries->empty());
  EXPECT_EQ(unicode.entries->front().source, "scip");
  EXPECT_FALSE(unicode.coverage);

  expect_same_bytes(data.path(), "scipoutline", PATHS);
  const query::ReferencesAnswer area = service.find_references("scipoutline", "Shape7.area");
  EXPECT_NE(area.resolved, "Shape7.area");
  EXPECT_FALSE(area.references.empty());
  expect_same_location_bytes(data.path(), "scipoutline", {"Größe.maß", "Größe.Innen", "日本語", "Shape7", area.resolved},
                             true);
}

}  // namespace
}  // namespace tavrin::servertest
