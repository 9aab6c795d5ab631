// callHierarchy writes its answer straight into both forms: those bytes must be exactly what the
// answer object gives when written out (compact structuredContent, indented text), for every
// symbol of a real scip-typescript index (non-ASCII names, empty lists, resolved and exact
// symbols), and must reach a real MCP client (the official TypeScript
// SDK) unchanged; a refused request stays an error object, flagged as one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/calling_project.h"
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

const std::string SLUG = "calls";

// The calling project indexed with SCIP into `data` (skipped when a tool is missing).
class CallHierarchyAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_INDEX_TOOLS();
    TAVRIN_REQUIRE_TOOL(scip_typescript, "scip-typescript");
    TAVRIN_REQUIRE_TOOL(scip, "scip");
    querytest::write_calling_project(repo);
    const testing::PublishedSnapshot published = testing::index_into(repo.path(), SLUG, data.path(), {.scip = true});
    ASSERT_EQ(published.outcome.snapshot_scip_state, "available");
  }

  testing::GitRepo repo;
  testing::TempDir data{"tavrin-calls-data-"};
};

TEST_F(CallHierarchyAnswers, AreWrittenAsTheObjectWouldBe) {
  const query::QueryService service(config::new_connection_cache(data.path()));
  std::vector<std::string> symbols;
  {
    const sqlite::ConnectionPtr conn = service.connection(SLUG);
    sqlite::Statement stmt = conn->prepare("SELECT symbol FROM global_symbols ORDER BY id");
    while (stmt.step()) symbols.push_back(stmt.column_text(0));
  }
  bool non_ascii = false;
  bool empty_list = false;
  // Every symbol asked by its full text, and a few by name (resolvedSymbol then appears).
  std::vector<std::string> asked = symbols;
  asked.insert(asked.end(), {"twice", "größe", "f2_0", "bump"});
  for (const std::string& symbol : asked) {
    SCOPED_TRACE(symbol);
    const query::CallHierarchyAnswer result = service.call_hierarchy(SLUG, symbol);
    const mcp::PreparedAnswer prepared = server::prepared_call_hierarchy(symbol, result);
    const Json object = server::call_hierarchy_object(symbol, result);
    EXPECT_EQ(prepared.structured, json::dumps_compact(object));
    EXPECT_EQ(prepared.text, json::dumps_indent(object, 2, false));
    // Written as UTF-8, never as \u escapes.
    non_ascii = non_ascii || prepared.text.find("größe") != std::string::npos;
    empty_list = empty_list || result.incomingCalls.empty() || result.outgoingCalls.empty();
  }
  EXPECT_TRUE(non_ascii);
  EXPECT_TRUE(empty_list);
  EXPECT_NE(service.call_hierarchy(SLUG, "twice").resolved, "twice");
}

TEST_F(CallHierarchyAnswers, TheClientReceivesTheObjectsBytes) {
  require_client();
  const std::vector<std::string> names = {"twice", "größe", "f2_0", "outer"};
  Json steps = Json::array();
  for (const std::string& name : names) steps.push_back(call_step("callHierarchy", {{"repo", SLUG}, {"symbol", name}}));
  steps.push_back(call_step("callHierarchy", {{"repo", SLUG}, {"symbol", "syntax:src/shapes.ts#twice"}}));
  const Json out = run_session(data.path(), steps);
  ASSERT_EQ(out.at("results").size(), names.size() + 1) << out.dump().substr(0, 2000);

  const query::QueryService service(config::new_connection_cache(data.path()));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const Json& result = out.at("results").at(i).at("result");
    query::CallHierarchyAnswer expected = service.call_hierarchy(SLUG, names[i]);
    EXPECT_FALSE(expected.incomingCalls.empty() && expected.outgoingCalls.empty());
    // The one member that differs between two calls: when the answer was made.
    expected.freshness.checked_at =
        timeutil::parse_iso(result.at("structuredContent").at("checked_at").get<std::string>()).value();
    const Json object = server::call_hierarchy_object(names[i], expected);
    EXPECT_EQ(result.at("isError"), false);
    // The text is compared byte for byte; structuredContent went through the client's parser, so it
    // is compared as a value, key order included.
    EXPECT_EQ(result.at("content").at(0).at("text").get<std::string>(), json::dumps_indent(object, 2, false));
    EXPECT_TRUE(result.at("structuredContent") == object);
    EXPECT_TRUE(answer_of(out.at("results").at(i)) == object);
  }
  const Json& refused = out.at("results").at(names.size()).at("result");
  EXPECT_EQ(refused.at("isError"), true);
  EXPECT_TRUE(refused.at("structuredContent").contains("error"));
}

}  // namespace
}  // namespace tavrin::servertest
