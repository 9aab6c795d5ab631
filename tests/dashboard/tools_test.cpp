// The tool catalog and tool invocation through a real dashboard process, and semanticSearch behind
// the semantic gate in this process's own API.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <string>

#include "dashboard/served_pair.h"
#include "search/search_support.h"
#include "tavrin/dashboard/dashboard.h"
#include "tavrin/dashboard/gate.h"
#include "tavrin/dashboard/tools.h"

namespace tavrin::dashtest {
namespace {

// The whole catalog, byte for byte.
const char* const CATALOG =
    R"({"tools": [)"
    R"({"name": "documentSymbols", "description": "List every symbol (with its range) defined in `path` within `repo`.", )"
    R"("params": [{"name": "repo", "type": "str", "required": true, "default": null}, )"
    R"({"name": "path", "type": "str", "required": true, "default": null}]}, )"
    R"({"name": "goToDefinition", "description": "Resolve `symbol`'s definition location(s) within `repo`. `symbol`", )"
    R"("params": [{"name": "repo", "type": "str", "required": true, "default": null}, )"
    R"({"name": "symbol", "type": "str", "required": true, "default": null}]}, )"
    R"({"name": "findReferences", "description": "Every occurrence of `symbol` within `repo`, definition sites", )"
    R"("params": [{"name": "repo", "type": "str", "required": true, "default": null}, )"
    R"({"name": "symbol", "type": "str", "required": true, "default": null}]}, )"
    R"({"name": "callHierarchy", "description": "Single-level incoming/outgoing call hierarchy for `symbol` within", )"
    R"("params": [{"name": "repo", "type": "str", "required": true, "default": null}, )"
    R"({"name": "symbol", "type": "str", "required": true, "default": null}]}, )"
    R"({"name": "typeHierarchy", "description": "Single-level super/subtypes for `symbol` within `repo`. `symbol` may", )"
    R"("params": [{"name": "repo", "type": "str", "required": true, "default": null}, )"
    R"({"name": "symbol", "type": "str", "required": true, "default": null}]}, )"
    R"({"name": "getIndexStatus", "description": "Whether `repo` has a published index, and its freshness. Pass", )"
    R"("params": [{"name": "repo", "type": "str", "required": true, "default": null}, )"
    R"({"name": "repo_path", "type": "str", "required": false, "default": null}]}, )"
    R"({"name": "searchCode", "description": "Lexical code search via an embedded Zoekt index (lazy-started on", )"
    R"("params": [{"name": "query", "type": "str", "required": true, "default": null}, )"
    R"({"name": "repo", "type": "str", "required": false, "default": null}]}, )"
    R"({"name": "semanticSearch", "description": "Natural-language code search over `repo`: embeds `query`, retrieves", )"
    R"("params": [{"name": "repo", "type": "str", "required": true, "default": null}, )"
    R"({"name": "query", "type": "str", "required": true, "default": null}, )"
    R"({"name": "limit", "type": "int", "required": false, "default": 10}]}, )"
    R"({"name": "blastRadius", "description": "2-hop bounded BFS over the package dependency graph: every other", )"
    R"("params": [{"name": "repo", "type": "str", "required": true, "default": null}, )"
    R"({"name": "symbol_or_package", "type": "str", "required": true, "default": null}]}, )"
    R"({"name": "indexRepo", "description": "Build an index for the git repository at `path`, so the other tools", )"
    R"("params": [{"name": "path", "type": "str", "required": true, "default": null}, )"
    R"({"name": "semantic", "type": "bool", "required": false, "default": false}, )"
    R"({"name": "scip", "type": "bool | None", "required": false, "default": null}]}]})";

bool one_decimal(const Json& value) {
  if (!value.is_number()) return false;
  const double tenths = value.get<double>() * 10.0;
  return value.get<double>() >= 0 && std::fabs(tenths - std::round(tenths)) < 1e-6;
}

class Tools : public ServedPairSuite {
 protected:
  static void SetUpTestSuite() { serve("tavrin-dash-tools-", false); }
  static Answer invoke(const std::string& tool, const Json& body) {
    return dashboard().post("/api/tools/" + tool + "/invoke", body);
  }
};

bool semantic_search_tool_built() { return dashboard::detail::find_server_tool("semanticSearch") != nullptr; }

TEST_F(Tools, TheCatalogListsTheTenToolsByteForByte) {
  const Answer a = dashboard().get("/api/tools");
  EXPECT_EQ(a.status, 200);
  std::string expected = CATALOG;
  if (!semantic_search_tool_built()) {
    const size_t from = expected.find(R"({"name": "semanticSearch")");
    const size_t to = expected.find(R"({"name": "blastRadius")");
    expected.erase(from, to - from);
    EXPECT_EQ(a.raw, expected);
    GTEST_SKIP() << "semanticSearch is not in this build's tool table: checked the other nine entries";
  }
  EXPECT_EQ(a.raw, expected);
}

TEST_F(Tools, UnknownToolsAndMissingParametersAreRefusedBeforeAnyToolRuns) {
  struct Case {
    std::string tool;
    Json body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"nope", Json::object(), 404, "no such tool: nope"},
      {"searchcode", {{"query", "x"}}, 404, "no such tool: searchcode"},
      {"documentSymbols", {{"repo", "alpha"}}, 400, "missing required parameter 'path'"},
      {"documentSymbols", Json::object(), 400, "missing required parameter 'repo'"},
      {"blastRadius", {{"repo", "alpha"}, {"symbol", "x"}}, 400, "missing required parameter 'symbol_or_package'"},
      {"indexRepo", {{"semantic", true}}, 400, "missing required parameter 'path'"},
  };
  for (const Case& c : cases) {
    const Answer a = invoke(c.tool, c.body);
    EXPECT_EQ(a.status, c.status) << c.tool << " " << c.body;
    EXPECT_EQ(a.body, (Json{{"error", c.error}})) << c.tool << " " << c.body;
  }
  EXPECT_EQ(dashboard().get("/api/tools/documentSymbols/invoke").status, 405);
}

TEST_F(Tools, ValuesOfTheWrongTypeAreRefusedAsTheClients) {
  for (const Json& body : {Json{{"repo", nullptr}, {"path", "app/greeter.py"}},
                           Json{{"repo", 5}, {"path", "app/greeter.py"}},
                           Json{{"repo", "alpha"}, {"path", Json::array()}}}) {
    const Answer a = invoke("documentSymbols", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(keys_of(a.body), std::vector<std::string>{"error"}) << a.raw;
    EXPECT_TRUE(a.body.value("error", "").starts_with("argument '")) << a.raw;
  }
}

TEST_F(Tools, AToolAnswersUnderResultWithItsDurationAndExtraKeysAreDropped) {
  const Answer symbols = invoke("documentSymbols", {{"repo", "alpha"}, {"path", "app/greeter.py"}, {"extra", 1}});
  ASSERT_EQ(symbols.status, 200) << symbols.raw;
  EXPECT_EQ(keys_of(symbols.body), (std::vector<std::string>{"result", "elapsedMs"}));
  EXPECT_TRUE(one_decimal(symbols.body["elapsedMs"])) << symbols.body["elapsedMs"];
  std::vector<std::string> names;
  for (const Json& s : symbols.body["result"]["symbols"]) names.push_back(s.value("displayName", ""));
  EXPECT_NE(std::find(names.begin(), names.end(), "Greeter"), names.end()) << symbols.raw;

  const Answer status = invoke("getIndexStatus", {{"repo", "beta"}, {"unknown_key", "dropped"}});
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(status.body["result"]["repo"], "beta");
  EXPECT_EQ(status.body["result"]["indexed"], true);
}

TEST_F(Tools, AToolsOwnFailureIsStillA200Answer) {
  const Answer a = invoke("documentSymbols", {{"repo", "ghost"}, {"path", "x.py"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body["result"].contains("error")) << a.raw;
  EXPECT_TRUE(one_decimal(a.body["elapsedMs"]));
}

// In this process: a semantic search holds the gate while semanticSearch is invoked and the
// combined search runs.
TEST(ToolsGate, SemanticSearchWhileTheGateIsTakenIs503AndTheCombinedSearchReportsBusy) {
  if (!semantic_search_tool_built()) GTEST_SKIP() << "semanticSearch is not in this build's tool table";
  // An empty data directory and a zoekt program that does not exist: nothing is started here.
  testing::TempDir data("tavrin-dash-gate-");
  testing::ScopedEnv env;
  env.set("TAVRIN_DATA_DIR", data.path().string());
  env.set("TAVRIN_ZOEKT_BIN", (data.path() / "no-zoekt-webserver").string());
  env.set("TAVRIN_ZOEKT_PORT", std::to_string(testing::free_port()));
  dashboard::DashboardApi api;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto holder = std::async(std::launch::async, [&] {
    return dashboard::guarded_semantic([&] {
      started.set_value();
      released.wait();
      return Json(true);
    });
  });
  started.get_future().wait();

  const dashboard::Reply tool = api.dispatch("POST", "/api/tools/semanticSearch/invoke", {},
                                             {{"repo", "alpha"}, {"query", "greeting"}});
  EXPECT_EQ(tool.status, 503);
  EXPECT_EQ(tool.payload, (Json{{"error", dashboard::SEMANTIC_BUSY_MESSAGE}}));

  dashboard::Query query;
  query.add("q", "greeting");
  query.add("repo", "alpha");
  const dashboard::Reply search = api.dispatch("GET", "/api/search", query, Json::object());
  EXPECT_EQ(search.status, 200);
  EXPECT_EQ(search.payload["semanticError"], dashboard::SEMANTIC_BUSY_MESSAGE) << search.payload;
  EXPECT_TRUE(search.payload["semantic"].is_null());

  release.set_value();
  EXPECT_EQ(holder.get(), Json(true));
}

}  // namespace
}  // namespace tavrin::dashtest
